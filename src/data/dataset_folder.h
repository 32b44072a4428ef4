#pragma once

// Dashboard data folders as tasks, scans and transfers address them: a folder id plus a
// subfolder relative to it.

#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnix::data {

// The data folder with this id (the last one when several match), or null.
const DataFolder* dataFolderWithId(const std::vector<DataFolder>& folders, int id);

// The folder that holds a dataset: the data folder with this id (the last one when several
// match) joined with the subfolder, in lexically normal form. Empty, with `error` set to the
// sentence to show, when the id is not listed, writing is wanted in a read-only folder, or the
// subfolder is absolute or contains ".", ".." or a NUL byte.
std::string resolveDatasetFolder(const std::vector<DataFolder>& folders, int id, const std::string& subfolder,
                                 bool writingWanted, std::string& error);

// Whether a relative path has a part "." or "..", as a path component or between two "/".
bool hasDotPart(const std::string& path);

}  // namespace tarnix::data

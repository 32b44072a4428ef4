#pragma once

// What a folder tree holds, measured without ever following a link: a link inside is neither
// counted nor entered, also when a folder is swapped for a link while it is being walked.

#include <cstdint>
#include <string>

namespace tarnix::platform {

struct FolderUsage {
  std::uint64_t bytes = 0;  // sizes of the regular files below the folder
  // Newest last-write time among the folder and everything inside it (seconds since the
  // epoch); valid when newestKnown.
  std::int64_t newestSeconds = 0;
  bool newestKnown = false;
};

// Zero when the path is not a folder (a link to a folder included). Folders that cannot be
// opened are skipped, and so are folders nested more than 512 deep.
FolderUsage folderUsage(const std::string& path);

}  // namespace tarnix::platform

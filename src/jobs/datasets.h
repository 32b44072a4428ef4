#pragma once

// Datasets of a task: a dataset downloaded from the server file by file, a dataset or a
// delivered file in a shared folder of this machine, and the shared folder that a
// dataset-writing block writes into (the dataset target).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "jobs/job_document.h"

namespace tarnix {

namespace platform {
class FolderBeneath;
}

class ApiClient;
class RunContext;

// Files of a downloaded dataset between two progress notes.
inline constexpr int kDatasetProgressEvery = 50;

// Downloads the files of a dataset input into the task folder's "inputs/ds-<node>" and sets
// its resolvedPath; error text or empty. Files already there with the right size are kept.
[[nodiscard]] std::string downloadDataset(const JobSpec& spec, TaskInput& input, const std::string& taskFolder,
                            RunContext& context, const ApiClient& api);

// A dataset in a shared folder of this machine: sets resolvedPath to its folder; error or empty.
[[nodiscard]] std::string useSharedDataset(const JobSpec& spec, TaskInput& input);

// A file that another task delivered into a shared folder: sets resolvedPath; error or empty.
[[nodiscard]] std::string useDeliveredFile(const JobSpec& spec, TaskInput& input);

// Prepares the shared folder that a dataset-writing block writes into (the block's "target")
// and names it in the task's TARNIX_DATASET_TARGET; error text or empty.
[[nodiscard]] std::string prepareDatasetTarget(JobSpec& spec, RunContext& context);

// Whether a path of a dataset file list stays inside the dataset: not empty, not rooted, no
// "\" or ":", and no part empty, "." or "..".
bool isDatasetFilePath(const std::string& path);

// The path of the shared folder with this id (the last one listed), or empty.
std::string sharedFolderPath(const std::vector<DataFolder>& folders, int id);

// Creates the folders of `relative` below an open folder one at a time, never through a
// link. Empty on success, else the text that says which part is in the way.
[[nodiscard]] std::string makeFolderBeneath(const platform::FolderBeneath& root, const std::string& relative);

// Downloads source into relative below folder: one temporary file beside it (relative +
// ".part", created exclusively, never through a link) renamed over it when whole. With
// maxBytes, a longer answer fails at once. Empty on success, else why not.
[[nodiscard]] std::string downloadInto(const ApiClient& api, const std::string& source, const platform::FolderBeneath& folder,
                         const std::string& relative, std::optional<std::uint64_t> maxBytes);

// A path in lexically normal form without a separator at its end.
std::filesystem::path withoutTrailingSeparator(const std::string& path);

}  // namespace tarnix

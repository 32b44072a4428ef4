#pragma once

// The upload step of a task: its result files go to the server or stay on this machine,
// by the job's results policy ("all", "small" or "none").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobs/job_document.h"
#include "runners/runner.h"

namespace tarnix {

class ApiClient;
class RunContext;

inline constexpr std::uint64_t kSmallUploadFileBytes = 5242880;
inline constexpr std::uint64_t kSmallUploadTotalBytes = 26214400;
inline constexpr std::size_t kSmallUploadFiles = 200;

// ".json", ".txt", ".csv", ... (lower-case extension with the dot).
bool isReadableKind(const std::string& extension);
bool isSmallUploadKind(const std::string& extension);
// The lower-cased extension of a path's last component, with the dot ("" when none).
std::string lowerExtension(const std::string& path);

// The outputs with readable kinds first, otherwise in their order.
std::vector<OutputFile> uploadOrder(const std::vector<OutputFile>& outputs);

// Sends or keeps the result files of a run by the job's policy; no file is tried once stopped()
// says so. A file that could not be sent is told in the task log. Returns how many result files
// stayed on this machine because they could not be sent under the policy "all" (0 for the other
// policies).
int uploadResults(const JobSpec& spec, const std::string& taskFolder, const RunResult& run,
                  const std::function<bool()>& stopped, RunContext& context, const ApiClient& api);

}  // namespace tarnix

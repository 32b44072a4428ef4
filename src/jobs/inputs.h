#pragma once

// The inputs step of a task: every input file or dataset it names becomes a local file or folder
// (the datasets themselves: datasets.h).

#include <string>

#include "jobs/job_document.h"

namespace tarnix {

class ApiClient;
class RunContext;

// Finds or downloads every input of the task and sets its resolvedPath. Returns the task's
// error text (empty when all inputs are ready); the first failing input ends the step.
// baseFolder is the data folder whose "jobs" folder holds the task folders of this machine.
[[nodiscard]] std::string bringInputs(JobSpec& spec, const std::string& baseFolder, const std::string& taskFolder,
                        RunContext& context, const ApiClient& api);

// Where a downloaded file input goes, relative to the task folder ("inputs/..."), or empty
// when a part of it could lead out of the task's "inputs" folder.
std::string inputTargetPath(const TaskInput& input);

// Whether a relative path from the server stays below the folder it is joined to: not empty,
// not rooted, and no part is "..".
bool isContainedPath(const std::string& path);

}  // namespace tarnix

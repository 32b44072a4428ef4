#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnix {

// One input file or dataset of a task.
struct TaskInput {
  std::int32_t id = 0;
  std::string path;
  std::int32_t taskIndex = 0;
  std::uint64_t sizeBytes = 0;
  std::string port;
  std::string fromNode;
  std::string fromPort;
  std::int32_t part = 0;
  std::int32_t datasetFolder = 0;
  std::string datasetRoot;
  std::string datasetManifest;
  std::string datasetName;
  bool datasetDownload = false;
  std::int32_t destFolder = 0;
  std::string destPath;
  std::string localFolder;
  std::string resolvedPath;
  bool isDataset = false;
};

// What becomes of a task's result files: only small readable ones are sent, all are sent, or
// all stay on this machine.
enum class UploadPolicy { Small, All, None };
// The policy a job's "upload" text names: "all" or "none" when it is exactly that, else Small.
UploadPolicy uploadPolicyFrom(const std::string& text);
// "small", "all" or "none".
const char* uploadPolicyName(UploadPolicy policy);

// One claimed task of a job, as the server described it and the worker completed it.
struct JobSpec {
  std::int32_t jobId = 0;
  std::string name;
  std::string presetCode;
  std::string presetVersion;
  Json::Value params{Json::objectValue};
  std::int32_t gpus = 0;
  std::int32_t gpusNeeded = -1;
  std::int32_t maxRuntimeMin = 120;
  std::int32_t taskId = 0;
  std::int32_t index = 0;
  std::int32_t count = 1;
  std::string kind = "run";
  std::int32_t attempt = 1;
  std::vector<TaskInput> inputs;
  std::string workerName;
  std::map<std::string, std::string> env;
  Json::Value accelerators{Json::arrayValue};
  std::string dataRoot;
  Json::Value block;  // null unless the task runs a blueprint block
  std::vector<std::string> pythonCommand;
  std::string taskFolderName;
  std::vector<DataFolder> dataFolders;
  std::string blockRunner = "python";
  UploadPolicy upload = UploadPolicy::Small;
  std::uint64_t maxFile = 0;
  std::uint64_t chunk = 0;
  bool keepFolders = false;
  std::string dockerImage;
};

// Characters allowed in names used in paths and container arguments.
bool isNameText(const std::string& text);
// The name characters plus ".".
bool isManifestText(const std::string& text);

// Reads a claimed task document. False when it is not a task this worker can
// run (no job or task object, no integer ids, neither a preset nor a block,
// or a value of a type that cannot be converted).
bool parseJobSpec(const Json::Value& document, JobSpec& spec);

// "task 3 of 8", "combine step", "block \"Title\" task 1 of 2", ...
std::string taskLabel(const JobSpec& spec);

}  // namespace tarnix

#pragma once

// The block runner: prepares a task folder for a blueprint block (the block's files, "task.json")
// and builds the command that runs it, with the machine's Python or in a Docker container.

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "jobs/job_document.h"

namespace tarnix {

class RunContext;

// What runs a block: either an error (nothing to run) or a program with its arguments and
// environment, and for Docker the container's name.
struct BlockCommand {
  std::string error;
  std::string program;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::string containerName;  // Docker only
};

// What the block runner needs to know of the host.
struct BlockHost {
  std::string selfExecutable;  // TARNIX_WORKER_EXE of a direct-Python block
  std::string dockerProgram = "docker";
  bool deviceNodes = false;  // host device files can be passed into containers
  bool hugePages = false;    // "/dev/hugepages-1G" exists
};

// The host as it is: this program, "docker", and the device facts of this system.
BlockHost currentBlockHost();

// The default image of Docker blocks.
inline const char* const kDefaultDockerImage = "python:3.12-slim";

// Writes the block's files and "task.json" into the task folder and builds the command.
// `taskEnvironment` is the environment every task gets (the runner's).
BlockCommand blockCommand(const JobSpec& spec, const std::string& taskFolder,
                          const std::map<std::string, std::string>& taskEnvironment, const BlockHost& host,
                          RunContext& context);

// A host path as the block sees it: unchanged when it runs directly; in Docker, inside the
// job folder ("/job/...") or a shared folder ("/data/ID/...") when it lies there.
std::string mapToContainer(const JobSpec& spec, const std::string& jobFolder, const std::string& hostPath);

// The Docker arguments that give a container the task's accelerators.
std::vector<std::string> dockerDeviceArguments(const Json::Value& accelerators, bool deviceNodes, bool hugePages);

// Names of the block's files that are written into the task folder: the three support files
// and the file lists of the task's datasets. A name with a path separator never is.
bool isBlockFileName(const JobSpec& spec, const std::string& name);

// The task description "task.json" of a block.
Json::Value taskDescription(const JobSpec& spec, const std::string& jobFolder);

// The environment the block adds to the task's (Python settings, the block's own "TARNIX_"
// variables, the dataset target). TEMP/TMP/TMPDIR only when `withTemp`.
std::map<std::string, std::string> blockEnvironment(const JobSpec& spec, const std::string& jobFolder, bool withTemp);

// "tarnix-task-<task id>-<attempt>".
std::string containerName(const JobSpec& spec);

}  // namespace tarnix

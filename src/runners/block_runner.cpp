/*
 * Prepares a task folder for a block and builds the command that runs it, either with the
 * machine's Python or through the Docker client. blockCommand is the entry point. It refuses the
 * task when Python or a usable image name is missing, writes the block's support files and
 * task.json beneath the task folder, and merges the block's environment. It then assembles either
 * a docker run command, with mounts, device arguments and variables, or a direct Python command.
 * For Docker, mapToContainer rewrites host paths the way the container sees them: the job folder
 * (the task folder's parent) at /job and each shared folder at /data/ID.
 */
#include "runners/block_runner.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "config/json.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "runners/run_context.h"
#include "tarnix/build_constants.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

// These runtime files are accepted by isBlockFileName whatever the task's inputs are.
const char* const kSupportFiles[] = {"block.py", "tarnix_runtime.py", "tarnix_llm.py"};

// A member's value as text when it is a text, number or bool; otherwise the fallback.
std::string textOf(const Json::Value& value, const std::string& fallback = "") {
  return scalarText(value).value_or(fallback);
}

// rfind from position 0 compares only at the start, so this is a prefix test that does not scan
// the whole text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Lexically normal, "/" separators, no trailing separator (but "/" stays "/").
std::string normalForm(const std::string& path) {
  // The generic form uses "/" even on Windows, so paths written with either separator compare
  // alike in restBelow; on Windows, for example, "C:\jobs\7\" becomes "C:/jobs/7".
  std::string text = platform::utf8FromPath(platform::pathFromUtf8(path).lexically_normal(), true);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The rest of `path` below `folder`, or nullopt-like false when it is not below it.
bool restBelow(const std::string& path, const std::string& folder, std::string& rest) {
  // Without this check, an empty folder would give the prefix "/" and every absolute path would
  // count as below it.
  if (folder.empty()) return false;
  // The added "/" stops a sibling with the same start from matching: "/jobs/7/" is not a prefix of
  // "/jobs/70/x". The root "/" already ends in the separator.
  const std::string prefix = folder == "/" ? folder : folder + "/";
  if (!startsWith(path, prefix)) return false;
  rest = path.substr(prefix.size());
  return true;
}

bool isDocker(const JobSpec& spec) { return spec.blockRunner == "docker"; }

// An image name that the Docker client cannot read as one of its own options.
bool isImageName(const std::string& image) {
  // A name starting with "-" would be read by docker run as an option; spaces, control characters
  // and DEL are refused as well.
  if (image.empty() || image[0] == '-') return false;
  for (unsigned char c : image) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Writes the block's support files and dataset file lists into the open task folder, each
// replacing whatever the name holds (a link there is replaced, never written through).
void writeBlockFiles(const JobSpec& spec, const platform::FolderBeneath& taskFolder, RunContext& context) {
  const Json::Value& files = jsonMember(spec.block, "files");
  if (!files.isObject()) return;
  // Only names accepted by isBlockFileName are written, so a block cannot put files outside the
  // task folder or under any other name.
  for (const std::string& name : files.getMemberNames()) {
    if (!isBlockFileName(spec, name)) continue;
    const Json::Value& content = files[name];
    // Non-text content is skipped with a log line rather than failing the task, and the remaining
    // files are still written.
    if (!content.isString()) {
      context.log("system", "The block file " + name + " did not come as text; it was not written.");
      continue;
    }
    const char* bytes = nullptr;
    const char* end = nullptr;
    // The begin and end pointers keep the full length even when the text holds NUL bytes.
    content.getString(&bytes, &end);
    // A write error is only logged; the task goes on with whatever files were written.
    if (const std::error_code error = platform::replaceFileBeneath(
            taskFolder, name, std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
        error) {
      context.log("system", "Could not write the block file " + name + " into " + taskFolder.path() + ": " +
                                error.message());
    }
  }
}

// One input of "task.json".
Json::Value inputItem(const JobSpec& spec, const std::string& jobFolder, const TaskInput& input) {
  Json::Value item(Json::objectValue);
  // This is the path as the block sees it: unchanged for direct Python, or under /job or /data/ID
  // in Docker.
  const std::string containerPath = mapToContainer(spec, jobFolder, input.resolvedPath);
  if (input.isDataset) {
    Json::Value dataset(Json::objectValue);
    dataset["root"] = containerPath;
    dataset["manifest"] = input.datasetManifest;
    dataset["name"] = input.datasetName;
    item["dataset"] = dataset;
  } else {
    item["path"] = containerPath;
    const std::size_t slash = input.path.find_last_of('/');
    // The name is the last segment of the input's own path, for example "out/part-3.csv" gives
    // "part-3.csv"; a path without "/" is its own name.
    item["name"] = slash == std::string::npos ? input.path : input.path.substr(slash + 1);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(input.resolvedPath, error);
    // An unreadable size is reported as the largest 64-bit value rather than leaving the member
    // out.
    item["size"] = Json::UInt64(error ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size));
    // Only a positive part number is written; 0 or less leaves "task" out.
    if (input.part > 0) item["task"] = input.part;
  }
  item["from_node"] = input.fromNode;
  item["from_port"] = input.fromPort;
  return item;
}

// Whether a task variable goes into the container.
bool passedToContainer(const std::string& name) {
  // Only TARNIX_ variables and the device-selection variables reach the container; the rest of the
  // runner's environment, for example PATH, goes only to the docker client process.
  return startsWith(name, "TARNIX_") || name.find("VISIBLE_DEVICES") != std::string::npos ||
         name == "ZE_AFFINITY_MASK" || name == "CUDA_DEVICE_ORDER";
}

// The shared folders a container gets: each only while its path still leads to the folder that
// was listed (else the text that refuses the task). A missing one is left out and said so, as
// Docker would make an empty folder by that name.
std::string sharedMounts(const JobSpec& spec, RunContext& context, std::vector<const DataFolder*>& mounts) {
  for (const DataFolder& folder : spec.dataFolders) {
    // Opening the folder checks that it exists now; a missing folder is skipped because mounting a
    // missing host path would create an empty folder.
    const platform::FolderBeneath root(folder.path);
    if (root.error()) {
      context.log("system", "The shared folder \"" + folder.name + "\" is not on this machine (" + folder.path +
                                "): the container runs without it");
      continue;
    }
    // A non-empty text means the folder's path no longer leads to the folder that was listed; it
    // refuses the whole task instead of mounting something else.
    std::string changed = sharedRootChanged(folder, root);
    if (!changed.empty()) return changed;
    // The pointer refers into spec.dataFolders, so the spec must outlive the mounts list.
    mounts.push_back(&folder);
  }
  return "";
}

// Arguments go in a fixed order: container options, the job-folder and shared-folder mounts,
// device arguments, environment variables, then the image. Everything after the image is the
// container's own command.
void buildDockerCommand(const JobSpec& spec, const fs::path& taskFolder, const std::string& jobFolder,
                        const std::map<std::string, std::string>& taskEnv,
                        const std::map<std::string, std::string>& blockEnv, const BlockHost& host,
                        const std::vector<const DataFolder*>& mounts, BlockCommand& command) {
  command.containerName = containerName(spec);
  command.program = host.dockerProgram;
  std::vector<std::string>& args = command.arguments;
  // --rm removes the container after the run, and --init gives it an init process. The job folder
  // is mounted at /job and the working folder is the task folder inside it, so a task folder
  // "jobs/7/task-3" runs in "/job/task-3".
  args = {"run", "--rm", "--name", command.containerName, "--init",
          "-w", "/job/" + platform::utf8FromPath(taskFolder.filename()), "-v", jobFolder + ":/job"};
  for (const DataFolder* folder : mounts) {
    args.push_back("-v");
    // Shared folder 5 mounted read-only gives "host/path:/data/5:ro"; a writable folder leaves out
    // ":ro".
    args.push_back(folder->path + ":/data/" + std::to_string(folder->id) + (folder->writable ? "" : ":ro"));
  }
  for (const std::string& a : dockerDeviceArguments(spec.accelerators, host.deviceNodes, host.hugePages)) {
    args.push_back(a);
  }
  for (const auto& [name, value] : taskEnv) {
    if (!passedToContainer(name)) continue;
    args.push_back("-e");
    // Values are mapped too, so a variable naming a path in the job folder points under /job
    // inside the container.
    args.push_back(name + "=" + mapToContainer(spec, jobFolder, value));
  }
  for (const auto& [name, value] : blockEnv) {
    args.push_back("-e");
    // The block's variables pass whatever their value; the only path among them,
    // TARNIX_DATASET_TARGET, was already mapped in blockEnvironment.
    args.push_back(name + "=" + value);
  }
  const std::string image = spec.dockerImage.empty() ? kDefaultDockerImage : spec.dockerImage;
  args.push_back(image);
  // The container runs unbuffered Python on the runtime file found in its working folder.
  args.push_back("python");
  args.push_back("-u");
  args.push_back("tarnix_runtime.py");
  // The docker client process itself gets the full task environment; only the -e variables reach
  // the block.
  command.environment = taskEnv;
}

}  // namespace

BlockHost currentBlockHost() {
  BlockHost host;
  host.selfExecutable = WorkerPaths::selfExecutable();
  // Device files are passed only on Linux hosts; elsewhere dockerDeviceArguments keeps just the
  // --gpus option.
  host.deviceNodes = platform::osName() == "linux";
  std::error_code ignored;
  // An error while checking counts as the folder being absent.
  host.hugePages = fs::exists("/dev/hugepages-1G", ignored);
  return host;
}

std::string containerName(const JobSpec& spec) {
  // Task 12, attempt 2 gives "tarnix-task-12-2"; including the attempt keeps a retry's container
  // name apart from the earlier one.
  return "tarnix-task-" + std::to_string(spec.taskId) + "-" + std::to_string(spec.attempt);
}

bool isBlockFileName(const JobSpec& spec, const std::string& name) {
  // A separator or NUL could make the name reach outside the task folder or cut it short, so such
  // a name never counts.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    return false;
  }
  for (const char* support : kSupportFiles) {
    if (name == support) return true;
  }
  for (const TaskInput& input : spec.inputs) {
    // A manifest name counts only for dataset inputs with a positive datasetFolder or with
    // datasetDownload set.
    if (input.isDataset && (input.datasetFolder > 0 || input.datasetDownload) && name == input.datasetManifest) {
      return true;
    }
  }
  return false;
}

std::string mapToContainer(const JobSpec& spec, const std::string& jobFolder, const std::string& hostPath) {
  if (!isDocker(spec)) return hostPath;
  // Both sides go through normalForm, so differences in separators or ".." segments do not prevent
  // a match.
  const std::string path = normalForm(hostPath);
  std::string rest;
  // The job folder is checked before the shared folders, so a path that lies in both maps to /job.
  if (restBelow(path, normalForm(jobFolder), rest)) return "/job/" + rest;
  for (const DataFolder& folder : spec.dataFolders) {
    if (folder.path.empty()) continue;
    const std::string shared = normalForm(folder.path);
    const std::string mount = "/data/" + std::to_string(folder.id);
    // A shared folder maps to its mount point and paths below it follow: with folder 3 at
    // "/srv/data", "/srv/data/a/b" becomes "/data/3/a/b".
    if (path == shared) return mount;
    if (restBelow(path, shared, rest)) return mount + "/" + rest;
  }
  // A path outside every mount is returned as the host path unchanged.
  return hostPath;
}

std::vector<std::string> dockerDeviceArguments(const Json::Value& accelerators, bool deviceNodes, bool hugePages) {
  std::vector<std::string> args;
  std::string nvidia;
  bool amd = false, intel = false, huawei = false, tenstorrent = false;
  if (accelerators.isArray()) {
    for (const Json::Value& record : accelerators) {
      const std::string vendor = textOf(jsonMember(record, "vendor"));
      const Json::Value& indexValue = jsonMember(record, "vendor_index");
      // A missing or non-integer vendor_index counts as 0.
      const std::string index = std::to_string(indexValue.isInt() ? indexValue.asInt() : 0);
      if (vendor == "nvidia") {
        // NVIDIA indexes are collected into one list, for example "0,2", because --gpus takes a
        // single device list.
        nvidia += (nvidia.empty() ? "" : ",") + index;
      } else if (vendor == "huawei") {
        huawei = true;
        if (deviceNodes) args.push_back("--device=/dev/davinci" + index);
      } else if (vendor == "tenstorrent") {
        tenstorrent = true;
        if (deviceNodes) args.push_back("--device=/dev/tenstorrent/" + index);
      } else if (vendor == "amd") {
        amd = true;
      } else if (vendor == "intel") {
        intel = true;
      }
    }
  }
  if (!nvidia.empty()) {
    args.push_back("--gpus");
    // The inner quotes keep the comma inside one device list, so the argument reads "device=0,2"
    // in quotes.
    args.push_back("\"device=" + nvidia + "\"");
  }
  // Without device nodes, only the NVIDIA devices, given through --gpus, are passed on.
  if (!deviceNodes) return args;
  // AMD and Intel both use /dev/dri, so when both are present only the AMD set is added, and it
  // already includes /dev/dri.
  if (amd) {
    args.insert(args.end(), {"--device=/dev/kfd", "--device=/dev/dri", "--group-add", "video"});
  } else if (intel) {
    args.push_back("--device=/dev/dri");
  }
  if (huawei) {
    args.insert(args.end(), {"--device=/dev/davinci_manager", "--device=/dev/devmm_svm", "--device=/dev/hisi_hdc",
                             "-v", "/usr/local/Ascend/driver:/usr/local/Ascend/driver:ro"});
  }
  // The 1G hugepages folder is mounted only when the host has it.
  if (tenstorrent && hugePages) args.insert(args.end(), {"-v", "/dev/hugepages-1G:/dev/hugepages-1G"});
  return args;
}

Json::Value taskDescription(const JobSpec& spec, const std::string& jobFolder) {
  const Json::Value& blockTask = jsonMember(spec.block, "task");
  // The block's own task document is the base; its members other than "task" and "inputs" pass
  // through unchanged.
  Json::Value doc = blockTask.isObject() ? blockTask : Json::Value(Json::objectValue);
  Json::Value task = doc["task"].isObject() ? doc["task"] : Json::Value(Json::objectValue);
  // index, count and kind always override whatever the block set for them.
  task["index"] = spec.index;
  task["count"] = spec.count;
  task["kind"] = spec.kind;
  doc["task"] = task;
  Json::Value inputs = doc["inputs"].isObject() ? doc["inputs"] : Json::Value(Json::objectValue);
  std::set<std::string> ports;
  for (const TaskInput& input : spec.inputs) {
    // Inputs without a resolved path or a port are left out.
    if (input.resolvedPath.empty() || input.port.empty()) continue;
    // The first input for a port replaces whatever the block had under that port with an empty
    // list; later inputs for the same port append to it.
    if (ports.insert(input.port).second) inputs[input.port] = Json::Value(Json::arrayValue);
    inputs[input.port].append(inputItem(spec, jobFolder, input));
  }
  doc["inputs"] = inputs;
  return doc;
}

std::map<std::string, std::string> blockEnvironment(const JobSpec& spec, const std::string& jobFolder, bool withTemp) {
  std::map<std::string, std::string> env;
  // UTF-8 I/O makes text decode the same way on every host, unbuffered output delivers lines as
  // they are printed, and no .pyc files are written into the task folder.
  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONUNBUFFERED"] = "1";
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  // The temp folder is dataRoot/tmp, created on demand and used only when it exists as a folder
  // afterwards.
  if (withTemp && !spec.dataRoot.empty()) {
    const fs::path temp = platform::pathFromUtf8(spec.dataRoot) / "tmp";
    std::error_code error;
    fs::create_directories(temp, error);
    if (!error && fs::is_directory(temp, error)) {
      env["TEMP"] = platform::utf8FromPath(temp);
      env["TMP"] = env["TEMP"];
      // TEMP and TMP are set on every system, and TMPDIR everywhere except Windows.
      if (platform::osName() != "windows") env["TMPDIR"] = env["TEMP"];
    }
  }
  const Json::Value& blockEnv = jsonMember(spec.block, "env");
  if (blockEnv.isObject()) {
    // Only the block's TARNIX_ variables are taken, so a block cannot set PATH or other host
    // variables.
    for (const std::string& name : blockEnv.getMemberNames()) {
      // A name with "=" or a NUL cannot be a variable's name.
      if (!startsWith(name, "TARNIX_") || name.find_first_of(std::string("=\0", 2)) != std::string::npos) continue;
      const Json::Value& value = blockEnv[name];
      // Only scalar values are taken; numbers and bools become text through asString, for example
      // true gives "true".
      if (!value.isString() && !value.isNumeric() && !value.isBool()) continue;
      env[name] = value.asString();
    }
  }
  const auto target = spec.env.find("TARNIX_DATASET_TARGET");
  // The task's TARNIX_DATASET_TARGET overrides a block value of the same name, and in Docker it is
  // mapped to the container's path.
  if (target != spec.env.end()) env["TARNIX_DATASET_TARGET"] = mapToContainer(spec, jobFolder, target->second);
  return env;
}

BlockCommand blockCommand(const JobSpec& spec, const std::string& taskFolder,
                          const std::map<std::string, std::string>& taskEnvironment, const BlockHost& host,
                          RunContext& context) {
  BlockCommand command;
  const bool docker = isDocker(spec);
  // 1. Python is needed unless the block runs in Docker.
  if (!docker && spec.pythonCommand.empty()) {
    command.error = std::string("Python 3 is not installed on this machine (or not on the PATH). Install it from ") +
                    build::kPythonDownload + ", then restart the Tarnix worker.";
    return command;
  }
  const std::string image = spec.dockerImage.empty() ? kDefaultDockerImage : spec.dockerImage;
  // Both refusals happen before anything is written, so a refused task leaves the folder
  // untouched.
  if (docker && !isImageName(image)) {
    command.error = "The Docker image \"" + image + "\" is not an image name; set another one in Worker settings.";
    return command;
  }
  // 2. to 4. The job folder, the block's files and the task description.
  const fs::path folder = platform::pathFromUtf8(taskFolder);
  // The job folder is the task folder's parent, and it is what Docker mounts at /job.
  const std::string jobFolder = platform::utf8FromPath(folder.parent_path());
  const platform::FolderBeneath opened(taskFolder, false);
  // Write failures are only logged; the command is still built.
  writeBlockFiles(spec, opened, context);
  if (const std::error_code error =
          platform::replaceFileBeneath(opened, "task.json", toPrettyJson(taskDescription(spec, jobFolder)));
      error) {
    context.log("system", "Could not write task.json into " + taskFolder + ": " + error.message());
  }
  // 5. The block's environment.
  const std::map<std::string, std::string> blockEnv = blockEnvironment(spec, jobFolder, !docker);
  if (docker) {
    // 6. The Docker client runs the block in a container, with the shared folders that are still
    // the ones that were listed.
    std::vector<const DataFolder*> mounts;
    // A shared folder whose path has changed refuses the task: the returned text becomes the
    // command's error and nothing runs.
    command.error = sharedMounts(spec, context, mounts);
    if (!command.error.empty()) return command;
    buildDockerCommand(spec, folder, jobFolder, taskEnvironment, blockEnv, host, mounts, command);
    context.log("system", "Running the block in Docker (" + image + ")");
    return command;
  }
  // 7. Python runs the block directly.
  command.program = spec.pythonCommand.front();
  command.arguments.assign(spec.pythonCommand.begin() + 1, spec.pythonCommand.end());
  command.arguments.push_back("-u");
  command.arguments.push_back("tarnix_runtime.py");
  // A direct block gets the whole task environment plus the worker's executable, with the block's
  // variables set last so they win on a repeated name.
  command.environment = taskEnvironment;
  command.environment["TARNIX_WORKER_EXE"] = host.selfExecutable;
  for (const auto& [name, value] : blockEnv) command.environment[name] = value;
  return command;
}

}  // namespace tarnix

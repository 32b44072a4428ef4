#include "data/transfers.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "config/json.h"
#include "config/paths.h"
#include "config/text.h"
#include "data/dataset_folder.h"
#include "data/folder_size.h"
#include "log/log.h"
#include "net/api_client.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix::data {

namespace {

constexpr int kDownloadSeconds = 3600;
constexpr int kMaxEmptiedLevels = 32;
constexpr std::size_t kMaxTaskFolderName = 80;
constexpr std::uint64_t kBytesPerMb = 1'000'000;

// How a transfer ended.
struct Outcome {
  bool ok = false;
  std::string error;
  std::uint64_t size = 0;
};

Outcome failed(std::string error, std::uint64_t size = 0) { return {false, std::move(error), size}; }

// The file a transfer works on: a path below a folder that is opened without following a
// link below base (the folder itself may be reached through one).
struct LocalTarget {
  std::string path;      // the file's full path, for messages
  std::string base;      // opened as it is named
  std::string folderRel; // the transfer's folder below base ("" for base itself)
  std::string folderPath;  // that folder's full path, for messages
  std::string relative;  // the file below the transfer's folder, "/"-joined
  const DataFolder* shared = nullptr;  // the shared folder that base is, if it is one
};

std::string transferPath(const TransferRequest& request, const std::string& endpoint) {
  return "/data/transfers/" + std::to_string(request.id) + "/" + endpoint;
}

// ---- Reading the request ----

// ---- Local path ----

std::string fileNameError(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return "Not a file name: " + platform::printable(name);
  }
  return {};
}

bool validTaskFolderName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTaskFolderName) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string taskFolderPath(const std::string& dataFolder, std::int64_t jobId, const std::string& taskFolder) {
  return platform::utf8FromPath((DataLayout::jobFolder(platform::pathFromUtf8(dataFolder), jobId) / platform::pathFromUtf8(taskFolder)).lexically_normal());
}

std::string jobsFolderPath(const std::string& dataFolder) {
  return platform::utf8FromPath(DataLayout::jobsFolder(platform::pathFromUtf8(dataFolder)).lexically_normal());
}

// Splits the path at its last "/": the folder part (a leading "/" stays, so that an absolute
// path is refused as one) and the file name.
void splitAtLastSlash(const std::string& path, std::string& folderPart, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folderPart.clear();
    name = path;
    return;
  }
  folderPart = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

bool localTarget(const TransferContext& context, const TransferRequest& request,
                 const std::vector<DataFolder>& folders, LocalTarget& target, std::string& error) {
  std::string folderPart, name;
  splitAtLastSlash(request.path, folderPart, name);
  // A name this system would rewrite (Windows: a dot or space at the end, a device name) would
  // land on another file than the one the request names.
  error = platform::nameProblem(request.path);
  if (!error.empty()) return false;
  if (request.taskFolder) {
    target.path = resolveTaskFile(context.dataFolder, request.job, *request.taskFolder, request.path, error);
    if (target.path.empty()) return false;
    error = fileNameError(name);
    if (!error.empty()) return false;
    target.base = jobsFolderPath(context.dataFolder);
    target.folderRel = std::to_string(request.job) + "/" + *request.taskFolder;
    target.folderPath = taskFolderPath(context.dataFolder, request.job, *request.taskFolder);
    target.relative = platform::utf8FromPath(platform::pathFromUtf8(request.path).lexically_normal(), true);
  } else {
    error = fileNameError(name);
    if (!error.empty()) return false;
    const std::string folder = resolveDatasetFolder(folders, request.folder, folderPart, request.op != "get", error);
    if (!error.empty()) return false;
    const DataFolder& shared = *dataFolderWithId(folders, request.folder);
    target.shared = &shared;
    target.path = platform::utf8FromPath(platform::pathFromUtf8(folder) / platform::pathFromUtf8(name));
    target.base = shared.path;
    target.folderPath = shared.path;
    const std::string sub = trimSpace(folderPart);
    target.relative = sub.empty() ? name : platform::utf8FromPath((platform::pathFromUtf8(sub) / platform::pathFromUtf8(name)).lexically_normal(), true);
  }
  if (!platform::isBeneathPath(target.relative) || target.relative.empty()) {
    error = "Not a file name: " + platform::printable(request.path);
    return false;
  }
  return true;
}

// ---- Staying inside the folder ----

std::string leavesFolder(const TransferRequest& request) {
  return "The path " + platform::printable(request.path) + " leaves its folder through a symbolic link.";
}

// Whether an error of the folder interface means that a link (or something else that is not a
// folder of its own) stood on the way.
bool metALink(std::error_code error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::cross_device_link ||
         error == std::errc::not_a_directory;
}

std::string parentOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// ---- get ----

Outcome runGet(const TransferContext& context, const TransferRequest& request, const LocalTarget& target,
               const platform::FolderBeneath& folder) {
  platform::FileBeneath file(folder, target.relative);
  if (metALink(file.error())) return failed(leavesFolder(request));
  if (file.error()) return failed("The file is not on this machine any more: " + platform::printable(target.path));
  // The size and the bytes sent are those of the one file opened here.
  const std::uint64_t size = file.size();
  const std::string error = context.client.uploadOpenFile(transferPath(request, "content"), file, target.path,
                                                          [&] { return context.stop.load(); });
  return {error.empty(), error, size};
}

// ---- put ----

// The "folder is full" text when the file would take the folder over its limit.
std::string folderFullError(const TransferContext& context, const TransferRequest& request,
                            const std::vector<DataFolder>& folders) {
  for (const auto& folder : folders) {
    if (folder.id != request.folder || folder.max_bytes == 0) continue;
    const std::uint64_t used = context.sizes.size(folder.path, 60, &context.stop);
    if (used > folder.max_bytes || request.size > folder.max_bytes - used) {
      return "The folder " + folder.name + " is full: " + std::to_string(used / kBytesPerMb) + " MB of the " +
             std::to_string(folder.max_bytes / kBytesPerMb) + " MB allowed on this machine.";
    }
  }
  return {};
}

// Steps 3 to 5: the download into the one temporary file, bounded by the announced size (more
// ends it at once) and by the free-space margin; a failed download leaves no file.
Outcome download(const TransferContext& context, const TransferRequest& request,
                 const platform::FolderBeneath& folder, const std::string& temporary) {
  ApiClient client = context.client;
  client.keepFreeBytes = net::kKeepFreeBytes;
  ApiResult result;
  bool longer = false;
  if (!client.downloadBeneath(transferPath(request, "content"), folder, temporary, kDownloadSeconds, &result,
                              request.size, &longer)) {
    if (longer) return failed("The file did not arrive whole.");
    return failed("Download from Tarnix failed: " + result.failureText());
  }
  platform::EntryInfo arrived;
  if (folder.describe(temporary, arrived) || arrived.kind != platform::EntryKind::File || arrived.size != request.size) {
    (void)folder.removeFile(temporary);
    return failed("The file did not arrive whole.");
  }
  return {true, "", request.size};
}

// The first folder of relative's folders that is not there yet ("" when all are): the one a put
// makes first.
std::string firstMissingFolder(const platform::FolderBeneath& folder, const std::string& relative) {
  for (std::size_t end = 0; end != std::string::npos;) {
    end = relative.find('/', end + 1);
    const std::string prefix = relative.substr(0, end);
    platform::EntryInfo info;
    if (folder.describe(prefix, info)) return {};
    if (info.kind == platform::EntryKind::Missing) return prefix;
  }
  return {};
}

// Removes the folders a failed put made, from the file's folder up to the first one it made,
// as long as they are empty (another transfer may have put a file there meanwhile).
void removeMadeFolders(const platform::FolderBeneath& folder, const std::string& parent, const std::string& firstMade) {
  if (firstMade.empty()) return;
  for (std::string current = parent; current.size() >= firstMade.size(); current = parentOf(current)) {
    if (folder.removeFolder(current)) return;
    if (current == firstMade) return;
  }
}

// A put once its folder is there: the download beside the target and the rename over it.
Outcome putInto(const TransferContext& context, const TransferRequest& request, const LocalTarget& target,
                const platform::FolderBeneath& folder, const std::vector<DataFolder>& folders) {
  const std::string parent = parentOf(target.relative);
  // A link in the target's place is refused (the rename below would only replace the link).
  platform::EntryInfo existing;
  const std::error_code looked = folder.describe(target.relative, existing);
  if (metALink(looked) || existing.kind == platform::EntryKind::Link) return failed(leavesFolder(request));
  // A temporary file left by an interrupted put with this id (or a link put in its place) goes.
  const std::string temporary = (parent.empty() ? "" : parent + "/") + ".tarnix-part-" + std::to_string(request.id);
  if (const std::error_code gone = folder.removeFile(temporary); metALink(gone)) return failed(leavesFolder(request));
  Outcome outcome = download(context, request, folder, temporary);
  if (!outcome.ok) return outcome;
  if (const std::error_code renamed = folder.rename(temporary, target.relative)) {
    (void)folder.removeFile(temporary);
    if (metALink(renamed)) return failed(leavesFolder(request));
    return failed("Cannot write " + platform::printable(target.path) + ": " + renamed.message());
  }
  for (const auto& shared : folders) {
    if (shared.id == request.folder) context.sizes.add(shared.path, request.size);
  }
  return outcome;
}

Outcome runPut(const TransferContext& context, const TransferRequest& request, const LocalTarget& target,
               const platform::FolderBeneath& folder, const std::vector<DataFolder>& folders) {
  const std::string full = folderFullError(context, request, folders);
  if (!full.empty()) return failed(full);

  const std::string parent = parentOf(target.relative);
  const std::string firstMade = parent.empty() ? std::string() : firstMissingFolder(folder, parent);
  if (!parent.empty()) {
    if (const std::error_code made = folder.makeFolders(parent)) {
      removeMadeFolders(folder, parent, firstMade);
      if (metALink(made)) return failed(leavesFolder(request));
      return failed("Cannot create " + platform::printable(platform::utf8FromPath(platform::pathFromUtf8(target.path).parent_path())) + ": " + made.message());
    }
  }
  Outcome outcome = putInto(context, request, target, folder, folders);
  if (!outcome.ok) removeMadeFolders(folder, parent, firstMade);
  return outcome;
}

// ---- delete ----

fs::path normalFolder(const std::string& path) {
  fs::path normal = platform::pathFromUtf8(path).lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// Removes the folders that the deletion emptied, from the file's folder upwards: only folders
// below the transfer's folder, reached without a link, never a listed data folder.
void removeEmptiedFolders(const LocalTarget& target, const platform::FolderBeneath& folder,
                          const std::vector<DataFolder>& folders) {
  std::set<fs::path> kept;
  for (const auto& shared : folders) kept.insert(normalFolder(shared.path));
  std::string current = parentOf(target.relative);
  for (int levels = 0; !current.empty() && levels < kMaxEmptiedLevels; ++levels) {
    if (kept.count(normalFolder(platform::utf8FromPath(platform::pathFromUtf8(target.folderPath) / platform::pathFromUtf8(current)))) > 0) return;
    if (folder.removeFolder(current)) return;  // not empty, a link, or gone
    current = parentOf(current);
  }
}

Outcome runDelete(const TransferRequest& request, const LocalTarget& target, const platform::FolderBeneath& folder,
                  const std::vector<DataFolder>& folders) {
  platform::EntryInfo info;
  const std::error_code looked = folder.describe(target.relative, info);
  if (metALink(looked) || info.kind == platform::EntryKind::Link) return failed(leavesFolder(request));
  if (info.kind == platform::EntryKind::File) {
    const std::error_code removed = folder.removeFile(target.relative);
    if (metALink(removed)) return failed(leavesFolder(request));
    if (removed && removed != std::errc::no_such_file_or_directory) {
      return failed("Cannot delete " + platform::printable(target.path) + ": " + removed.message());
    }
  }
  removeEmptiedFolders(target, folder, folders);
  return {true, "", 0};
}

// ---- One transfer ----

// The transfer's folder, opened: base as it is named, the task folder below it without a link.
// NoFolder when it is not there; Link when a link stands in its place; Changed when a shared
// folder's path leads to another folder than the one that was shared.
enum class Opened { Open, NoFolder, Link, Changed };

Opened openFolder(const LocalTarget& target, platform::FolderBeneath& folder, std::string& changed) {
  platform::FolderBeneath base(target.base);
  if (base.error()) return Opened::NoFolder;
  if (target.shared != nullptr) changed = sharedRootChanged(*target.shared, base);
  if (!changed.empty()) return Opened::Changed;
  if (target.folderRel.empty()) {
    folder = std::move(base);
    return Opened::Open;
  }
  platform::FolderBeneath inner(base, target.folderRel);
  if (metALink(inner.error())) return Opened::Link;
  if (inner.error()) return Opened::NoFolder;
  folder = std::move(inner);
  return Opened::Open;
}

Outcome perform(const TransferContext& context, const TransferRequest& request,
                const std::vector<DataFolder>& folders) {
  if (request.op != "get" && request.op != "put" && request.op != "delete") {
    return failed("Unknown transfer " + platform::printable(request.op));
  }
  LocalTarget target;
  std::string error;
  if (!localTarget(context, request, folders, target, error)) return failed(error);

  platform::FolderBeneath folder(target.base);
  std::string changed;
  switch (openFolder(target, folder, changed)) {
    case Opened::Link:
      return failed(leavesFolder(request));
    case Opened::Changed:
      return failed(changed);
    case Opened::NoFolder:
      // Nothing can be read or deleted in a folder that is gone; nothing is written where it was.
      if (request.op == "get") return failed("The file is not on this machine any more: " + platform::printable(target.path));
      if (request.op == "delete") return {true, "", 0};
      return failed("Not found on this machine: " + platform::printable(target.folderPath));
    case Opened::Open:
      break;
  }
  if (request.op == "get") return runGet(context, request, target, folder);
  if (request.op == "put") return runPut(context, request, target, folder, folders);
  return runDelete(request, target, folder, folders);
}

void finish(const TransferContext& context, const TransferRequest& request, const Outcome& outcome) {
  Json::Value body(Json::objectValue);
  body["ok"] = outcome.ok;
  body["size"] = Json::UInt64(outcome.size);
  if (!outcome.error.empty()) body["error"] = outcome.error;
  context.client.postJson(transferPath(request, "finish"), body);
  const std::string what = "Transfer " + platform::printable(request.op) + " " + platform::printable(request.path);
  if (outcome.ok) {
    Log::debug(what + " done");
  } else {
    Log::warn(what + ": " + outcome.error);
  }
}

}  // namespace

TransferRequest readTransferRequest(const Json::Value& request) {
  TransferRequest out;
  if (!request.isObject()) return out;
  out.id = jsonInt64(request, "id", 0);
  out.op = jsonText(request, "op");
  out.path = jsonText(request, "path");
  const Json::Value& folder = request["folder"];
  out.folder = folder.isIntegral() && folder.isInt() ? folder.asInt() : 0;
  if (request.isMember("task_folder")) out.taskFolder = jsonText(request, "task_folder");
  out.job = jsonInt64(request, "job", 0);
  const Json::Value& size = request["size"];
  out.size = size.isIntegral() && size.isUInt64() ? size.asUInt64() : 0;
  return out;
}

void runTransfer(const TransferContext& context, const Json::Value& request, const std::vector<DataFolder>& folders) {
  const TransferRequest parsed = readTransferRequest(request);
  Outcome outcome;
  try {
    outcome = perform(context, parsed, folders);
  } catch (const std::exception& e) {
    outcome = failed(e.what());
  }
  try {
    finish(context, parsed, outcome);
  } catch (const std::exception& e) {
    Log::warn("Transfer " + platform::printable(parsed.op) + " " + platform::printable(parsed.path) + ": " + e.what());
  }
}

std::string resolveTaskFile(const std::string& dataFolder, std::int64_t jobId, const std::string& taskFolder,
                            const std::string& relativePath, std::string& error) {
  error.clear();
  if (jobId <= 0 || !validTaskFolderName(taskFolder)) {
    error = "Not a task folder of this machine.";
    return {};
  }
  const fs::path relative = platform::pathFromUtf8(relativePath);
  if (relativePath.empty() || relative.has_root_name() || relative.has_root_directory() || relativePath[0] == '/' ||
      relativePath[0] == '\\') {
    error = "The path must be relative to the task folder.";
    return {};
  }
  if (hasDotPart(relativePath)) {
    error = "The path cannot contain \"..\".";
    return {};
  }
  if (relativePath.find('\0') != std::string::npos) {
    error = "The path cannot contain a NUL character.";
    return {};
  }
  return platform::utf8FromPath((platform::pathFromUtf8(taskFolderPath(dataFolder, jobId, taskFolder)) / relative).lexically_normal());
}

}  // namespace tarnix::data

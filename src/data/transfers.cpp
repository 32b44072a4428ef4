#include "data/transfers.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "data/dataset_folder.h"
#include "data/folder_size.h"
#include "log/log.h"
#include "net/api_client.h"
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

// The file a transfer works on and the folder it must stay in.
struct LocalTarget {
  std::string path;
  std::string folder;
};

// Text from the server as it may appear in a message or a log line: control bytes spelled out.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string transferPath(const TransferRequest& request, const std::string& endpoint) {
  return "/data/transfers/" + std::to_string(request.id) + "/" + endpoint;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// ---- Reading the request ----

std::string textMember(const Json::Value& request, const char* key) {
  const Json::Value& value = request[key];
  return value.isString() ? value.asString() : std::string();
}

std::int64_t integerMember(const Json::Value& request, const char* key) {
  const Json::Value& value = request[key];
  return value.isIntegral() && value.isInt64() ? value.asInt64() : 0;
}

// ---- Local path ----

std::string fileNameError(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return "Not a file name: " + printable(name);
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
  return platform::utf8FromPath((platform::pathFromUtf8(dataFolder) / "jobs" / std::to_string(jobId) / platform::pathFromUtf8(taskFolder)).lexically_normal());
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

const DataFolder* folderWithId(const std::vector<DataFolder>& folders, int id) {
  const DataFolder* found = nullptr;
  for (const auto& folder : folders) {
    if (folder.id == id) found = &folder;
  }
  return found;
}

bool localTarget(const TransferContext& context, const TransferRequest& request,
                 const std::vector<DataFolder>& folders, LocalTarget& target, std::string& error) {
  std::string folderPart, name;
  splitAtLastSlash(request.path, folderPart, name);
  if (request.taskFolder) {
    target.path = resolveTaskFile(context.dataFolder, request.job, *request.taskFolder, request.path, error);
    if (target.path.empty()) return false;
    error = fileNameError(name);
    if (!error.empty()) return false;
    target.folder = taskFolderPath(context.dataFolder, request.job, *request.taskFolder);
    return true;
  }
  error = fileNameError(name);
  if (!error.empty()) return false;
  const std::string folder = resolveDatasetFolder(folders, request.folder, folderPart, request.op != "get", error);
  if (!error.empty()) return false;
  target.path = platform::utf8FromPath(platform::pathFromUtf8(folder) / platform::pathFromUtf8(name));
  target.folder = folderWithId(folders, request.folder)->path;
  return true;
}

// ---- Staying inside the folder ----

std::string leavesFolder(const TransferRequest& request) {
  return "The path " + printable(request.path) + " leaves its folder through a symbolic link.";
}

// Whether target lies strictly below root (both real, lexically normal paths).
bool strictlyInside(const fs::path& root, const fs::path& target) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return t != target.end();
}

enum class Reach { Inside, Outside, NoFolder, Unreadable };

// Where the target really is, links resolved (for a file or folders that do not exist yet,
// those of its parents that do). A path that cannot be looked at is never used.
Reach reach(const LocalTarget& target, std::string* error = nullptr) {
  std::error_code ec;
  const fs::path realFolder = fs::canonical(platform::pathFromUtf8(target.folder), ec);
  if (ec || !fs::is_directory(realFolder, ec)) return Reach::NoFolder;
  const fs::path realTarget = fs::weakly_canonical(platform::pathFromUtf8(target.path), ec);
  if (ec) {
    if (error != nullptr) *error = "Cannot read " + printable(target.path) + ": " + ec.message();
    return Reach::Unreadable;
  }
  return strictlyInside(realFolder, realTarget) ? Reach::Inside : Reach::Outside;
}

// The failure text when the target is not inside its folder (empty when it is).
std::string outsideError(const TransferRequest& request, const LocalTarget& target) {
  std::string error;
  switch (reach(target, &error)) {
    case Reach::Inside:
      return {};
    case Reach::NoFolder:
      return "Not found on this machine: " + printable(target.folder);
    case Reach::Unreadable:
      return error;
    case Reach::Outside:
      break;
  }
  return leavesFolder(request);
}

// ---- get ----

Outcome runGet(const TransferContext& context, const TransferRequest& request, const LocalTarget& target) {
  std::error_code ec;
  if (!fs::is_regular_file(platform::pathFromUtf8(target.path), ec)) {
    return failed("The file is not on this machine any more: " + printable(target.path));
  }
  const std::uintmax_t size = fs::file_size(platform::pathFromUtf8(target.path), ec);
  if (ec) return failed("The file is not on this machine any more: " + printable(target.path));
  const std::string error =
      context.client.uploadFile(transferPath(request, "content"), target.path, [&] { return context.stop.load(); });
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

// Makes a fresh, empty temporary file (never through a link left under its name).
std::string createTemporary(const fs::path& temp, const std::string& localPath) {
  removeQuietly(temp);
  removeQuietly(platform::pathFromUtf8(platform::utf8FromPath(temp) + ".part"));
  std::FILE* file = platform::openFile(platform::utf8FromPath(temp), "wbx");
  if (file == nullptr) {
    return "Cannot write " + printable(localPath) + ": " + std::error_code(errno, std::generic_category()).message();
  }
  std::fclose(file);
  return {};
}

// Steps 3 to 5: the download into the temporary file and its size check.
Outcome download(const TransferContext& context, const TransferRequest& request, const fs::path& temp) {
  ApiResult result;
  if (!context.client.downloadFile(transferPath(request, "content"), platform::utf8FromPath(temp), kDownloadSeconds, &result)) {
    const std::string why = !result.message.empty() ? result.message
                            : !result.error.empty() ? result.error
                                                    : result.failureText();
    return failed("Download from Tarnix failed: " + why);
  }
  std::error_code ec;
  const std::uintmax_t arrived = fs::file_size(temp, ec);
  if (ec || arrived != request.size) return failed("The file did not arrive whole.");
  return {true, "", request.size};
}

Outcome runPut(const TransferContext& context, const TransferRequest& request, const LocalTarget& target,
               const std::vector<DataFolder>& folders) {
  const std::string full = folderFullError(context, request, folders);
  if (!full.empty()) return failed(full);

  const fs::path local = platform::pathFromUtf8(target.path);
  const fs::path parent = local.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failed("Cannot create " + printable(platform::utf8FromPath(parent)) + ": " + ec.message());
  if (const std::string outside = outsideError(request, target); !outside.empty()) return failed(outside);

  const fs::path temp = parent / (".tarnix-part-" + std::to_string(request.id));
  const std::string cannotCreate = createTemporary(temp, target.path);
  if (!cannotCreate.empty()) return failed(cannotCreate);
  Outcome outcome = download(context, request, temp);
  // The folders may have changed during a long download: the target is checked again.
  if (outcome.ok) {
    if (const std::string outside = outsideError(request, target); !outside.empty()) outcome = failed(outside);
  }
  if (outcome.ok) {
    fs::rename(temp, local, ec);
    if (ec) outcome = failed("Cannot write " + printable(target.path) + ": " + ec.message());
  }
  if (!outcome.ok) {
    removeQuietly(temp);
    return outcome;
  }
  for (const auto& folder : folders) {
    if (folder.id == request.folder) context.sizes.add(folder.path, request.size);
  }
  return outcome;
}

// ---- delete ----

fs::path normalFolder(const std::string& path) {
  fs::path normal = platform::pathFromUtf8(path).lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// The folders between the transfer's folder (excluded) and the file (excluded), outermost
// first; empty when one of them is a symbolic link or not a folder.
std::vector<fs::path> foldersWithoutLinks(const LocalTarget& target) {
  const fs::path root = normalFolder(target.folder);
  const fs::path relative = platform::pathFromUtf8(target.path).lexically_normal().parent_path().lexically_relative(root);
  std::vector<fs::path> chain;
  fs::path folder = root;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    folder /= part;
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory || ec) return {};
    chain.push_back(folder);
  }
  return chain;
}

// Removes the folders that the deletion emptied, from the file's folder upwards: only folders
// below the transfer's folder reached without a symbolic link, never a listed data folder.
void removeEmptiedFolders(const LocalTarget& target, const std::vector<DataFolder>& folders) {
  std::set<fs::path> kept;
  for (const auto& folder : folders) kept.insert(normalFolder(folder.path));
  const std::vector<fs::path> chain = foldersWithoutLinks(target);
  int levels = 0;
  for (auto it = chain.rbegin(); it != chain.rend() && levels < kMaxEmptiedLevels; ++it, ++levels) {
    std::error_code ec;
    if (kept.count(*it) > 0) return;
    if (!fs::is_empty(*it, ec) || ec) return;
    if (!fs::remove(*it, ec) || ec) return;
  }
}

Outcome runDelete(const LocalTarget& target, const std::vector<DataFolder>& folders) {
  std::error_code ec;
  if (fs::is_regular_file(platform::pathFromUtf8(target.path), ec)) {
    if (!fs::remove(platform::pathFromUtf8(target.path), ec) && ec) {
      return failed("Cannot delete " + printable(target.path) + ": " + ec.message());
    }
  }
  removeEmptiedFolders(target, folders);
  return {true, "", 0};
}

// ---- One transfer ----

Outcome perform(const TransferContext& context, const TransferRequest& request,
                const std::vector<DataFolder>& folders) {
  if (request.op != "get" && request.op != "put" && request.op != "delete") {
    return failed("Unknown transfer " + printable(request.op));
  }
  LocalTarget target;
  std::string error;
  if (!localTarget(context, request, folders, target, error)) return failed(error);

  if (reach(target) == Reach::NoFolder) {
    // Nothing can be read or deleted in a folder that is gone; nothing is written where it was.
    if (request.op == "get") return failed("The file is not on this machine any more: " + printable(target.path));
    if (request.op == "delete") return {true, "", 0};
  }
  if (const std::string outside = outsideError(request, target); !outside.empty()) return failed(outside);
  if (request.op == "get") return runGet(context, request, target);
  if (request.op == "put") return runPut(context, request, target, folders);
  return runDelete(target, folders);
}

void finish(const TransferContext& context, const TransferRequest& request, const Outcome& outcome) {
  Json::Value body(Json::objectValue);
  body["ok"] = outcome.ok;
  body["size"] = Json::UInt64(outcome.size);
  if (!outcome.error.empty()) body["error"] = outcome.error;
  context.client.postJson(transferPath(request, "finish"), body);
  const std::string what = "Transfer " + printable(request.op) + " " + printable(request.path);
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
  out.id = integerMember(request, "id");
  out.op = textMember(request, "op");
  out.path = textMember(request, "path");
  const Json::Value& folder = request["folder"];
  out.folder = folder.isIntegral() && folder.isInt() ? folder.asInt() : 0;
  if (request.isMember("task_folder")) out.taskFolder = textMember(request, "task_folder");
  out.job = integerMember(request, "job");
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
    Log::warn("Transfer " + printable(parsed.op) + " " + printable(parsed.path) + ": " + e.what());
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

#include "jobs/delivery.h"

#include <algorithm>
#include <system_error>

#include "data/dataset_folder.h"
#include "jobs/datasets.h"
#include "log/log.h"
#include "net/api_client.h"
#include "platform/files.h"
#include "runners/run_context.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

constexpr std::chrono::seconds kQuietTime{2};

const Json::Value& memberOf(const Json::Value& object, const char* key) {
  static const Json::Value null;
  return object.isObject() && object.isMember(key) ? object[key] : null;
}

bool boolOf(const Json::Value& object, const char* key, bool fallback) {
  const Json::Value& value = memberOf(object, key);
  return value.isBool() ? value.asBool() : fallback;
}

std::string textOf(const Json::Value& object, const char* key) {
  const Json::Value& value = memberOf(object, key);
  return value.isString() ? value.asString() : "";
}

std::vector<std::string> splitParts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

bool isRegularFileItself(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) && !error;
}

// Copies the task's file root/rel beside the target and renames the copy over it: a link at
// the target is replaced, never written through, and the target is never half-written. The
// source is read without following a link below the task folder, so a block that swaps its
// file (or a folder above it) for a link after the check never has the link's target copied.
std::error_code copyReplacing(const std::string& root, const std::string& rel, const fs::path& target,
                              const std::string& suffix) {
  fs::path temporary = target;
  temporary += suffix;
  std::error_code error;
  fs::remove(temporary, error);  // a link or an old copy: the copy below creates its own file
  error = platform::copyFileBeneath(root, rel, temporary.string());
  if (error) return error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return error;
}

}  // namespace

std::string datasetPathFor(const Json::Value& dest, const std::string& relativePath) {
  const std::vector<std::string> parts = splitParts(relativePath);
  if (parts.size() < 3 || parts[0] != "outputs") return "";
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return "";
  }
  const std::string& port = parts[1];
  const Json::Value& ports = memberOf(dest, "ports");
  if (!ports.isArray()) return "";
  bool listed = false;
  for (const Json::Value& p : ports) listed = listed || (p.isString() && p.asString() == port);
  if (!listed) return "";
  std::string rest;
  for (std::size_t i = 2; i < parts.size(); ++i) rest += (i > 2 ? "/" : "") + parts[i];
  const std::string sub = boolOf(dest, "strip", false) ? rest : port + "/" + rest;
  const std::string root = textOf(dest, "root");
  return root.empty() ? sub : root + "/" + sub;
}

OutputDelivery::OutputDelivery(const ApiClient* api, std::int32_t taskId, std::string taskFolder,
                               const Json::Value& dest, std::vector<DataFolder> sharedFolders, LogFunction log)
    : now([] { return fs::file_time_type::clock::now(); }),
      api_(api),
      taskId_(taskId),
      taskFolder_(std::move(taskFolder)),
      dest_(dest),
      sharedFolders_(std::move(sharedFolders)),
      log_(std::move(log)) {
  live_ = boolOf(dest_, "live", true);
  move_ = boolOf(dest_, "move", false);
  const Json::Value& folder = memberOf(dest_, "folder");
  folderId_ = folder.isInt() ? folder.asInt() : 0;
}

std::vector<OutputDelivery::Candidate> OutputDelivery::candidates() const {
  std::vector<Candidate> found;
  const fs::path root(taskFolder_);
  const fs::path outputs = root / "outputs";
  std::error_code error;
  // A link named "outputs" is not followed out of the task folder.
  if (!fs::is_directory(fs::symlink_status(outputs, error))) return found;
  fs::recursive_directory_iterator it(outputs, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code statusError;
    if (!fs::is_regular_file(it->symlink_status(statusError)) || statusError) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (delivered_.count(rel) || datasetPathFor(dest_, rel).empty()) continue;
    found.push_back({std::move(rel), it->path()});
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  return found;
}

bool OutputDelivery::readyForLivePass(const std::string& rel, std::uint64_t size, fs::file_time_type modified) {
  auto [entry, added] = seen_.try_emplace(rel);
  Seen& record = entry->second;
  if (added || record.size != size || record.modified != modified) {
    record = {size, modified, 0};
    return false;
  }
  record.stableCount += 1;
  if (record.stableCount < 1 || modified > now() - kQuietTime) return false;
  return failed_.count(rel) == 0;  // failed files wait for the final pass
}

void OutputDelivery::deliveryPass(bool final) {
  const std::vector<Candidate> files = candidates();
  if (final) {
    // A file that is gone (the block removed it) has nothing left to deliver.
    for (auto it = failed_.begin(); it != failed_.end();) {
      const bool present = std::any_of(files.begin(), files.end(), [&](const Candidate& c) { return c.rel == it->first; });
      it = present ? std::next(it) : failed_.erase(it);
    }
  }
  for (const Candidate& file : files) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file.full, error);
    if (error) continue;
    const fs::file_time_type modified = fs::last_write_time(file.full, error);
    if (error) continue;
    if (!final && !readyForLivePass(file.rel, size, modified)) continue;
    if (deliverFile(file.rel, file.full, size)) {
      delivered_.insert(file.rel);
      failed_.erase(file.rel);
      ++deliveredCount_;
    }
  }
}

bool OutputDelivery::deliverFile(const std::string& rel, const fs::path& full, std::uint64_t size) {
  if (!isRegularFileItself(full)) {  // replaced by a link since it was listed
    fail(rel, "not a regular file");
    return false;
  }
  return folderId_ <= 0 ? deliverToServer(rel, full) : deliverToSharedFolder(rel, full, size);
}

void OutputDelivery::fail(const std::string& rel, const std::string& error) { failed_[rel] = error; }

bool OutputDelivery::deliverToServer(const std::string& rel, const fs::path& full) {
  const std::string path = "/tasks/" + std::to_string(taskId_) + "/deliver?path=" + net::percentEncode(rel);
  const std::string error = api_->uploadFile(path, full.string());
  if (!error.empty()) {
    fail(rel, error);
    log_("Could not send " + rel + " to its dataset: " + error);
    return false;
  }
  if (move_) {
    std::error_code ignored;
    fs::remove(full, ignored);
  }
  return true;
}

bool OutputDelivery::deliverToSharedFolder(const std::string& rel, const fs::path& full, std::uint64_t size) {
  // 1. and 2. The folder inside the dataset, in a shared folder this block may write in.
  const std::string mapped = datasetPathFor(dest_, rel);
  const std::size_t slash = mapped.find_last_of('/');
  const std::string subfolder = slash == std::string::npos ? "" : mapped.substr(0, slash);
  const std::string name = slash == std::string::npos ? mapped : mapped.substr(slash + 1);
  std::string error;
  const std::string folder = data::resolveDatasetFolder(sharedFolders_, folderId_, subfolder, true, error);
  if (!error.empty()) {
    fail(rel, error);
    return false;
  }
  // 3. The file, written without following a link out of the shared folder.
  const fs::path target = fs::path(folder) / name;
  const fs::path shared = withoutTrailingSeparator(sharedFolderPath(sharedFolders_, folderId_));
  error = makeFolderInside(shared, withoutTrailingSeparator(folder).lexically_relative(shared));
  if (error.empty()) {
    std::error_code written;
    bool moved = false;
    if (move_) {
      fs::rename(full, target, written);
      moved = !written;
    }
    if (!moved) {
      written = copyReplacing(taskFolder_, rel, target, ".tarnix-" + std::to_string(taskId_) + ".part");
      if (!written && move_) fs::remove(full, written);
    }
    if (written) error = written.message();
  }
  // 4. A file that could not be written stays for the final pass.
  if (!error.empty()) {
    fail(rel, error);
    log_("Could not write " + target.string() + ": " + error);
    return false;
  }
  // 5. The server hears of it; a failed report does not undo the delivery.
  Json::Value report(Json::objectValue);
  report["path"] = rel;
  report["size"] = Json::UInt64(size);
  const ApiResult answer = api_->postJson("/tasks/" + std::to_string(taskId_) + "/delivered", report);
  if (!answer.ok()) Log::warn("Could not report " + rel + ": " + answer.failureText());
  return true;
}

std::string OutputDelivery::summary() const {
  std::string text = std::to_string(deliveredCount_) + " output file(s) sent to their dataset";
  if (!failed_.empty()) {
    text += ", " + std::to_string(failed_.size()) + " could not be sent (they stay in " + taskFolder_ + ")";
  }
  return text;
}

TaskDelivery::TaskDelivery(const JobSpec& spec, const std::string& taskFolder, const ApiClient& api,
                           RunContext& context, std::chrono::milliseconds interval)
    : context_(context) {
  const Json::Value& dest = memberOf(spec.block, "dest");
  if (!dest.isObject()) return;
  delivery_ = std::make_unique<OutputDelivery>(&api, spec.taskId, taskFolder, dest, spec.dataFolders,
                                               [&context](const std::string& line) { context.log("system", line); });
  if (!delivery_->live()) return;
  thread_ = std::thread([this, interval] {
    for (;;) {
      {
        // A stop wakes the wait at once.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, interval, [this] { return stop_; })) return;
      }
      try {
        delivery_->deliveryPass(false);
      } catch (const std::exception& e) {
        Log::warn(std::string("A delivery pass failed: ") + e.what());
      }
    }
  });
}

TaskDelivery::~TaskDelivery() { stopThread(); }

void TaskDelivery::stopThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TaskDelivery::finish() {
  stopThread();
  if (!delivery_) return;
  delivery_->deliveryPass(true);
  if (delivery_->deliveredCount() > 0 || delivery_->failedCount() > 0) context_.log("system", delivery_->summary());
}

}  // namespace tarnix

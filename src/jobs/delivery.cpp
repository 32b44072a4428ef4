#include "jobs/delivery.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "config/json.h"
#include "config/text.h"
#include "data/dataset_folder.h"
#include "jobs/datasets.h"
#include "log/log.h"
#include "net/api_client.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/utf8_path.h"
#include "runners/run_context.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

constexpr std::chrono::seconds kQuietTime{2};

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

// Whether a move failed on a link (or a file) on the way; a move between two volumes is copied.
bool metALink(std::error_code error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory;
}

}  // namespace

std::string datasetPathFor(const Json::Value& dest, const std::string& relativePath) {
  const std::vector<std::string> parts = splitParts(relativePath);
  if (parts.size() < 3 || parts[0] != "outputs") return "";
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return "";
  }
  const std::string& port = parts[1];
  const Json::Value& ports = jsonMember(dest, "ports");
  if (!ports.isArray()) return "";
  bool listed = false;
  for (const Json::Value& p : ports) listed = listed || (p.isString() && p.asString() == port);
  if (!listed) return "";
  std::string rest;
  for (std::size_t i = 2; i < parts.size(); ++i) rest += (i > 2 ? "/" : "") + parts[i];
  const std::string sub = jsonBool(dest, "strip", false) ? rest : port + "/" + rest;
  const std::string root = jsonText(dest, "root");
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
  live_ = jsonBool(dest_, "live", true);
  move_ = jsonBool(dest_, "move", false);
  const Json::Value& folder = jsonMember(dest_, "folder");
  folderId_ = folder.isInt() ? folder.asInt() : 0;
}

std::vector<OutputDelivery::Candidate> OutputDelivery::candidates() const {
  std::vector<Candidate> found;
  // Listed from the task folder's descriptors: a link (an "outputs" that is one included) is
  // neither listed nor entered.
  const platform::FolderBeneath root(taskFolder_, false);
  if (root.error()) return found;
  // A task without an "outputs" folder has nothing to deliver.
  (void)root.walk("outputs", [&](const platform::FolderBeneath::Entry& entry) {
    if (entry.info.kind == platform::EntryKind::Folder) return platform::FolderBeneath::Step::Enter;
    if (entry.info.kind != platform::EntryKind::File) return platform::FolderBeneath::Step::Next;
    std::string rel = "outputs/" + entry.relative;
    if (delivered_.count(rel) || datasetPathFor(dest_, rel).empty()) return platform::FolderBeneath::Step::Next;
    const auto modified = fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(entry.info.modifiedSeconds) +
                                                        std::chrono::nanoseconds(entry.info.modifiedNanoseconds)));
    found.push_back({std::move(rel), platform::pathFromUtf8(taskFolder_) / "outputs" / platform::pathFromUtf8(entry.relative), entry.info.size, modified});
    return platform::FolderBeneath::Step::Next;
  });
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
    if (!final && !readyForLivePass(file.rel, file.size, file.modified)) continue;
    if (deliverFile(file.rel, file.full, file.size)) {
      delivered_.insert(file.rel);
      failed_.erase(file.rel);
      ++deliveredCount_;
    }
  }
}

bool OutputDelivery::deliverFile(const std::string& rel, const fs::path& full, std::uint64_t size) {
  const platform::FolderBeneath task(taskFolder_, false);
  platform::EntryInfo info;
  if (task.describe(rel, info) || info.kind != platform::EntryKind::File) {  // replaced by a link since it was listed
    fail(rel, "not a regular file");
    return false;
  }
  return folderId_ <= 0 ? deliverToServer(task, rel, full) : deliverToSharedFolder(task, rel, size);
}

void OutputDelivery::fail(const std::string& rel, const std::string& error) { failed_[rel] = error; }

bool OutputDelivery::deliverToServer(const platform::FolderBeneath& task, const std::string& rel, const fs::path& full) {
  const std::string path = "/tasks/" + std::to_string(taskId_) + "/deliver?path=" + net::percentEncode(rel);
  platform::FileBeneath file(task, rel);
  const std::string error = file.error() ? "cannot read " + platform::utf8FromPath(full) + ": " + file.error().message()
                                         : api_->uploadOpenFile(path, file, platform::utf8FromPath(full));
  if (!error.empty()) {
    fail(rel, error);
    log_("Could not send " + rel + " to its dataset: " + error);
    return false;
  }
  if (move_) (void)task.removeFile(rel);  // the name below the task folder, never a link's target
  return true;
}

// Step 3: the file written into folder/name below the shared folder, never through a link:
// moved when asked and possible, else copied beside its target and renamed over it.
std::string OutputDelivery::writeIntoShared(const platform::FolderBeneath& task, const std::string& rel,
                                            const platform::FolderBeneath& shared, const std::string& target) {
  if (move_) {
    const std::error_code moved = task.rename(rel, shared, target);
    if (!moved) return "";
    if (metALink(moved)) return moved.message();
  }
  const std::string temporary = target + ".tarnix-" + std::to_string(taskId_) + ".part";
  (void)shared.removeFile(temporary);  // an old copy, or a link put there: the copy makes its own file
  std::error_code written = platform::copyFileBeneath(task, rel, shared, temporary);
  if (!written) {
    written = shared.rename(temporary, target);
    if (written) (void)shared.removeFile(temporary);
  }
  if (!written && move_) written = task.removeFile(rel);
  return written ? written.message() : "";
}

bool OutputDelivery::deliverToSharedFolder(const platform::FolderBeneath& task, const std::string& rel,
                                           std::uint64_t size) {
  // 1. and 2. The folder inside the dataset, in a shared folder this block may write in.
  const std::string mapped = datasetPathFor(dest_, rel);
  const std::size_t slash = mapped.find_last_of('/');
  const std::string subfolder = slash == std::string::npos ? "" : mapped.substr(0, slash);
  std::string error;
  const std::string folder = data::resolveDatasetFolder(sharedFolders_, folderId_, subfolder, true, error);
  if (!error.empty()) {
    fail(rel, error);
    return false;
  }
  // 3. The shared folder must be there (a disk that is not mounted is not made again); the
  // dataset's folders are made below it, the file written without following a link.
  const fs::path target = platform::pathFromUtf8(folder) / platform::pathFromUtf8(slash == std::string::npos ? mapped : mapped.substr(slash + 1));
  const std::string sharedPath = sharedFolderPath(sharedFolders_, folderId_);
  const platform::FolderBeneath shared(sharedPath);
  const std::string targetRel =
      platform::utf8FromPath((platform::pathFromUtf8(trimSpace(subfolder)) / target.filename()).lexically_normal(), true);
  // The shared folder is used only while its path leads to the folder that was listed.
  error = shared.error() ? "Not found on this machine: " + sharedPath
                         : sharedRootChanged(*data::dataFolderWithId(sharedFolders_, folderId_), shared);
  if (error.empty()) error = platform::nameProblem(mapped);
  if (error.empty() && !platform::isBeneathPath(targetRel)) error = "not a file name";
  if (error.empty()) {
    const std::size_t last = targetRel.find_last_of('/');
    if (last != std::string::npos) error = makeFolderBeneath(shared, targetRel.substr(0, last));
    if (error.empty()) error = writeIntoShared(task, rel, shared, targetRel);
  }
  // 4. A file that could not be written stays for the final pass.
  if (!error.empty()) {
    fail(rel, error);
    log_("Could not write " + platform::utf8FromPath(target) + ": " + error);
    return false;
  }
  // 5. The server hears of it; a failed report does not undo the delivery.
  Json::Value report(Json::objectValue);
  report["path"] = rel;
  report["size"] = Json::UInt64(size);
  const ApiResult answer = api_->postReport("/tasks/" + std::to_string(taskId_) + "/delivered", report);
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
  const Json::Value& dest = jsonMember(spec.block, "dest");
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

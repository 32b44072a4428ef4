/*
 * Keeps the jobs folder under the settings' max_disk_gb. check measures the folder on a background
 * thread and waits a bounded time for the result. Once a measurement is in, applyLimit clears the
 * full flag, or in "clean" mode deletes the oldest finished job folders down to nine tenths of the
 * limit, or else sets the flag that the heartbeat reports. The measurement (total and per-folder
 * sizes) and the full flag persist between calls and feed addToHeartbeat; a walk asked for while
 * one runs marks the running one outdated, and it is redone. Dashboard commands delete job folders
 * directly, sparing those of running tasks, then force a fresh check.
 */
#include "agent/job_file_limit.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "config/paths.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folder_usage.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

// Entries of a folder; none when it is missing or cannot be read.
std::vector<fs::directory_entry> entriesOf(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  return entries;
}

fs::file_type typeOf(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status, so a link is seen as a link, never as what it points to; an unreadable entry
  // becomes not_found and fails every caller's type test.
  fs::file_type type = entry.symlink_status(ec).type();
  return ec ? fs::file_type::not_found : type;
}

std::set<std::int32_t> protectedIds(const std::vector<std::int32_t>& running) {
  std::set<std::int32_t> ids;
  for (std::int32_t id : running) {
    // Id 0 is dropped and protects no folder.
    if (id != 0) ids.insert(id);
  }
  return ids;
}

}  // namespace

JobFileLimit::JobFileLimit(const WorkerConfig& config, std::function<std::vector<std::int32_t>()> runningJobs,
                           std::int64_t start)
    : config_(config), runningJobs_(std::move(runningJobs)), lastCheck_(start - 3600 * 1'000'000'000LL) {}

fs::path JobFileLimit::dataFolder() const {
  return platform::pathFromUtf8(DataLayout::dataFolder(config_.data_folder));
}

fs::path JobFileLimit::jobsFolder() const { return DataLayout::jobsFolder(dataFolder()); }

std::uint64_t JobFileLimit::limitBytes() const {
  const int gb = config_.settings.max_disk_gb;
  // 0, also for a negative max_disk_gb, means no limit.
  return gb > 0 ? static_cast<std::uint64_t>(gb) * kBytesPerGb : 0;
}

std::uint64_t JobFileLimit::folderSize(const fs::path& path) { return platform::folderUsage(platform::utf8FromPath(path)).bytes; }

std::string JobFileLimit::formatSize(std::uint64_t bytes) {
  char text[64];
  if (bytes >= kBytesPerGb) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kBytesPerGb));
  } else {
    // Below kBytesPerGb the size prints in whole MB, e.g. 5242880 bytes give "5 MB".
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

std::int64_t JobFileLimit::jobIdOfName(const std::string& name) {
  // Only a plain decimal name is a job id: "42" gives 42, while "4a", "" and "3000000000" (above
  // the int32 range) give -1.
  if (name.empty() || name.size() > 11) return -1;
  std::int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 2147483647 ? value : -1;
}

JobFileLimit::~JobFileLimit() {
  // The walk runs on its own thread; this waits for it to end before the members go.
  if (pending_.valid()) pending_.wait();
}

void JobFileLimit::check(std::int64_t now, bool force) {
  // A walk that ended since the last call counts first.
  if (pending_.valid()) finishMeasuring(std::chrono::milliseconds(0));
  // 1. At most once a minute unless forced.
  if (!force && now - lastCheck_ < kCheckSpacingNs) return;
  lastCheck_ = now;
  // 2. and 3. Measure the jobs folder; 4. to 7. apply the limit once the walk is done.
  startMeasuring();
  // waitLimit_ bounds how long the caller blocks; a walk not done by then stays in pending_ and
  // counts on a later call.
  finishMeasuring(waitLimit_);
}

void JobFileLimit::startMeasuring() {
  if (pending_.valid()) {
    // The running walk is now out of date: finishMeasuring drops its result and walks again, so
    // two walks never run at once.
    outdated_ = true;
    return;
  }
  outdated_ = false;
  // measure is static and gets the folder by value, so the thread touches no member.
  pending_ = std::async(std::launch::async, [folder = jobsFolder()] { return measure(folder); });
}

bool JobFileLimit::finishMeasuring(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A negative wait skips the deadline, so get() blocks until the walk ends; 0 ms only collects
    // a walk already done.
    if (wait.count() >= 0 && pending_.wait_until(deadline) != std::future_status::ready) return false;
    Measurement m = pending_.get();
    if (!outdated_) {
      jobsDiskBytes_ = m.total;
      jobBytes_ = std::move(m.folders);
      applyLimit();
      return true;
    }
    // The loop keeps the first deadline, so a redone walk that misses it returns false.
    startMeasuring();  // things changed while it walked: walk again
  }
}

void JobFileLimit::applyLimit() {
  const fs::path folder = jobsFolder();
  // 4. No limit.
  const std::uint64_t limit = limitBytes();
  if (limit == 0) {
    diskFull_ = false;
    return;
  }
  // 5. Under the limit.
  if (jobsDiskBytes_ < limit) {
    underLimit();
    return;
  }
  // 6. Make room by deleting the oldest finished job folders.
  if (config_.settings.disk_full == "clean") {
    cleanToTarget(folder);
    if (jobsDiskBytes_ < limit) {
      underLimit();
      return;
    }
  }
  // 7. Still full: no claim until space is freed; said once.
  if (!diskFull_) {
    Log::warn("Job files use " + formatSize(jobsDiskBytes_) + " of the " + std::to_string(config_.settings.max_disk_gb) +
              " GB allowed: no new task until space is freed (delete old job folders, raise the limit, or choose "
              "\"delete the oldest\" in Worker settings)");
  }
  diskFull_ = true;
}

JobFileLimit::Measurement JobFileLimit::measure(const fs::path& folder) {
  Measurement m;
  for (const auto& entry : entriesOf(folder)) {
    const fs::file_type type = typeOf(entry);
    std::uint64_t size = 0;
    // Top-level folders count their whole tree and are listed by name, loose files count their
    // size, and links and other types count 0.
    if (type == fs::file_type::directory) {
      size = folderSize(entry.path());
      m.folders[platform::utf8FromPath(entry.path().filename())] = size;
    } else if (type == fs::file_type::regular) {
      std::error_code ec;
      const std::uintmax_t fileSize = entry.file_size(ec);
      size = ec ? 0 : fileSize;
    }
    m.total += size;
  }
  return m;
}

void JobFileLimit::cleanToTarget(const fs::path& folder) {
  // Nine tenths of the limit: a 100 GB limit cleans down to 90 GB.
  const std::uint64_t target = (limitBytes() / 10) * 9;
  const CleanResult result =
      cleanOldest(folder, target, protectedIds(runningJobs_ ? runningJobs_() : std::vector<std::int32_t>{}),
                  kMinimumAgeSeconds);
  // Nothing deleted: the measured sizes stand and applyLimit finds the folder still full.
  if (result.count == 0) return;
  Log::info("Job files reached the limit of " + std::to_string(config_.settings.max_disk_gb) + " GB: deleted the " +
            std::to_string(result.count) + " oldest job folder(s), " + formatSize(result.freed) + " freed");
  // What is left of the jobs folder, measured as the check measures it.
  jobsDiskBytes_ = result.remaining;
  for (auto it = jobBytes_.begin(); it != jobBytes_.end();) {
    std::error_code ec;
    // Drops the sizes of folders that are gone; a folder only partly removed keeps its old
    // measured size.
    if (fs::exists(fs::symlink_status(folder / it->first, ec))) {
      ++it;
    } else {
      it = jobBytes_.erase(it);
    }
  }
}

void JobFileLimit::underLimit() {
  if (diskFull_) Log::info("Job files are under the limit again: taking tasks");
  diskFull_ = false;
}

JobFileLimit::CleanResult JobFileLimit::cleanOldest(const fs::path& folder, std::uint64_t target,
                                                    const std::set<std::int32_t>& protectedIds,
                                                    std::int64_t minimumAgeSeconds) {
  struct Candidate {
    fs::path path;
    std::int64_t latest = 0;  // seconds since the epoch
    std::uint64_t size = 0;
    bool deletable = false;
  };
  CleanResult result;
  // Wall-clock seconds, the scale of the folders' newest write times.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<Candidate> candidates;
  // 1. Every job folder (not a link) with its newest write time and size. Loose files count
  //    towards what remains as the check measures them, though they are never deleted here.
  for (const auto& entry : entriesOf(folder)) {
    const fs::file_type type = typeOf(entry);
    if (type == fs::file_type::regular) {
      std::error_code ec;
      const std::uintmax_t size = entry.file_size(ec);
      result.remaining += ec ? 0 : size;
    }
    if (type != fs::file_type::directory) continue;
    const platform::FolderUsage usage = platform::folderUsage(platform::utf8FromPath(entry.path()));
    // An unknown newest time becomes 0, so the folder sorts first and counts as old enough.
    Candidate c{entry.path(), usage.newestKnown ? usage.newestSeconds : 0, usage.bytes, false};
    result.remaining += c.size;
    const std::int64_t id = jobIdOfName(platform::utf8FromPath(entry.path().filename()));
    const std::int64_t age = now - c.latest;
    // Deletable only with a job-id name, no running task of that id and no write for
    // minimumAgeSeconds; the others still count towards remaining.
    c.deletable = id >= 0 && protectedIds.count(static_cast<std::int32_t>(id)) == 0 && age >= minimumAgeSeconds;
    candidates.push_back(std::move(c));
  }
  // 2. Oldest first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.latest < b.latest; });
  // 3. Delete until the target is met.
  for (const auto& c : candidates) {
    // With target 90 GB and 95 GB measured, the oldest deletable folders go until 90 GB or less
    // remain.
    if (target >= result.remaining) break;
    if (!c.deletable) continue;
    // Never follows a link: a link inside goes, its target stays. What could not go is measured next.
    (void)platform::removeFolderTree(platform::utf8FromPath(c.path));
    // Measured after removal: a folder only partly removed counts what it freed, and one that did
    // not shrink is not counted.
    const std::uint64_t left = folderSize(c.path);
    if (left < c.size) {
      const std::uint64_t freed = c.size - left;
      result.count += 1;
      result.freed += freed;
      result.remaining -= freed;
    }
  }
  return result;
}

void JobFileLimit::taskEnded(std::int64_t now) {
  // Without a limit a task's end measures nothing; with one, the forced check ignores the spacing.
  if (config_.settings.max_disk_gb > 0) check(now, true);
}

void JobFileLimit::addToHeartbeat(std::int64_t now, Json::Value& body) {
  check(now, false);
  // The last completed measurement, which can predate this call while a walk is still running.
  body["jobs_disk_bytes"] = Json::UInt64(jobsDiskBytes_);
  Json::Value sizes(Json::objectValue);
  for (const auto& [name, size] : jobBytes_) sizes[name] = Json::UInt64(size);
  body["job_bytes"] = sizes;
  if (diskFull_) {
    body["disk_full"] = true;
    body["usage"]["note"] = "Job files reached the limit (" + formatSize(jobsDiskBytes_) + " of " +
                            std::to_string(config_.settings.max_disk_gb) + " GB): waiting";
  }
}

void JobFileLimit::cleanForCommand(const net::DashboardCommand& command, std::int64_t now) {
  // 1. and 2. The jobs folder, the folders of running tasks and the folders asked for.
  const fs::path folder = jobsFolder();
  std::set<std::string> protectedNames, selectedNames;
  for (std::int32_t id : protectedIds(runningJobs_ ? runningJobs_() : std::vector<std::int32_t>{})) {
    protectedNames.insert(std::to_string(id));
  }
  for (std::int32_t id : command.jobs) selectedNames.insert(std::to_string(id));
  // forget_jobs touches only the listed jobs; any other type deletes every entry except those of
  // running tasks, loose files and links included.
  const bool selectedOnly = command.type == "forget_jobs";

  // 3. Delete what is not in use.
  int deleted = 0, kept = 0;
  std::uint64_t freed = 0;
  for (const auto& entry : entriesOf(folder)) {
    const std::string name = platform::utf8FromPath(entry.path().filename());
    if (selectedOnly && selectedNames.count(name) == 0) continue;
    if (protectedNames.count(name) != 0) {
      ++kept;
      continue;
    }
    const std::uint64_t size = folderSize(entry.path());  // 0 for a file or a link
    const std::error_code ec = platform::removeFolderTree(platform::utf8FromPath(entry.path()));  // a link is removed itself
    if (ec) {
      Log::warn("Could not delete " + platform::utf8FromPath(entry.path()) + ": " + ec.message());
    } else {
      ++deleted;
      freed += size;
    }
  }

  // 4. "wipe" also empties the caches.
  if (command.type == "wipe") {
    for (const char* cache : {"cache", "dataset-cache"}) {
      const fs::path path = dataFolder() / cache;
      std::error_code ec;
      // Only a real folder: a missing cache, or a link by that name, is skipped.
      if (!fs::is_directory(fs::symlink_status(path, ec))) continue;
      freed += folderSize(path);
      ec = platform::removeFolderTree(platform::utf8FromPath(path));
    }
  }

  // 5. One line for the whole command.
  std::string line = !command.reason.empty()        ? command.reason
                     : command.type == "wipe"        ? std::string("Wiping the cache.")
                                                     : std::string("Forgetting projects' files.");
  // deleted counts only job folders, so a wipe's cache bytes appear in freed only when some job
  // folder went too.
  if (deleted > 0) {
    line += " Deleted " + std::to_string(deleted) + " job folder(s), " + formatSize(freed) + " freed.";
  } else {
    line += " Nothing was left here.";
  }
  if (kept > 0) line += " " + std::to_string(kept) + " folder(s) of running tasks stay.";
  Log::info(line);

  // 6. The sizes as they are now.
  check(now, true);
}

}  // namespace tarnix

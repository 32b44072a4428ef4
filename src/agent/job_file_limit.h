#pragma once

// The limit on job files: measures the job folders under the data folder's "jobs", keeps the
// disk-full flag that stops claims, deletes the oldest finished job folders when the settings
// ask for it, and carries out the dashboard's clean-up commands. Runs on the loop's thread;
// only the walk over the job folders runs beside it, so a large jobs folder never holds a pass
// of the loop for long: a check whose walk takes longer than the wait limit is finished by a
// later call once the walk is done.

#include <json/json.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "net/worker_api.h"

namespace tarnix {

class JobFileLimit {
 public:
  static constexpr std::uint64_t kBytesPerGb = 1'073'741'824;
  static constexpr std::int64_t kCheckSpacingNs = 60'000'000'000;
  // Folders of finished jobs younger than this (by their newest file) are never deleted to make room.
  static constexpr std::int64_t kMinimumAgeSeconds = 1800;

  // How long a check waits for its walk before the loop goes on.
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{100};

  struct CleanResult {
    int count = 0;               // folders deleted
    std::uint64_t freed = 0;     // bytes
    std::uint64_t remaining = 0; // bytes left in the jobs folder: its folders and loose files
  };

  // runningJobs gives the job ids of the running tasks (0 for none); start is the loop's
  // start time, so the first unforced check runs at once.
  JobFileLimit(const WorkerConfig& config, std::function<std::vector<std::int32_t>()> runningJobs,
               std::int64_t start);
  ~JobFileLimit();  // waits for a walk still under way
  JobFileLimit(const JobFileLimit&) = delete;
  JobFileLimit& operator=(const JobFileLimit&) = delete;
  // Tests and the benchmark: negative waits for every walk to end.
  void setWaitLimit(std::chrono::milliseconds limit) { waitLimit_ = limit; }

  // Measures the job folders and applies the limit; unless forced, at most once a minute.
  // Applies a walk that ended since the last call first.
  void check(std::int64_t now, bool force);
  // A walk is under way.
  bool measuring() const { return pending_.valid(); }
  // After a task ended: a forced check when the settings cap the job files.
  void taskEnded(std::int64_t now);
  // The limit is reached: no claim until space is freed.
  bool diskFull() const { return diskFull_; }
  // "jobs_disk_bytes", "job_bytes" and, when full, "disk_full" and the usage note, after an
  // unforced check.
  void addToHeartbeat(std::int64_t now, Json::Value& body);
  // The dashboard's "forget", "forget_jobs" and "wipe": deletes, logs one line, checks again.
  void cleanForCommand(const net::DashboardCommand& command, std::int64_t now);

  std::uint64_t jobsDiskBytes() const { return jobsDiskBytes_; }
  const std::map<std::string, std::uint64_t>& jobBytes() const { return jobBytes_; }

  // Bytes of the regular files below a folder; links are neither counted nor followed.
  static std::uint64_t folderSize(const std::filesystem::path& path);
  // "1.5 GB" from 2^30 bytes up, else "5 MB".
  static std::string formatSize(std::uint64_t bytes);
  // Deletes the oldest deletable job folders (numeric names, not protected, not written to for
  // minimumAgeSeconds) until at most target bytes remain in the folder, counted as the check
  // counts them (loose files too).
  static CleanResult cleanOldest(const std::filesystem::path& folder, std::uint64_t target,
                                 const std::set<std::int32_t>& protectedIds, std::int64_t minimumAgeSeconds);
  // The job id a folder name stands for: 1 to 11 digits within the 32-bit range; -1 otherwise.
  static std::int64_t jobIdOfName(const std::string& name);

 private:
  std::filesystem::path jobsFolder() const;
  std::filesystem::path dataFolder() const;
  std::uint64_t limitBytes() const;
  struct Measurement {
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t> folders;
  };
  static Measurement measure(const std::filesystem::path& folder);
  // Starts a walk of the jobs folder (or marks the one under way as outdated).
  void startMeasuring();
  // Applies the walk when it ends within wait; false when it is still under way.
  bool finishMeasuring(std::chrono::milliseconds wait);
  void applyLimit();
  void cleanToTarget(const std::filesystem::path& folder);
  void underLimit();

  const WorkerConfig& config_;
  std::function<std::vector<std::int32_t>()> runningJobs_;
  std::int64_t lastCheck_;
  std::uint64_t jobsDiskBytes_ = 0;
  std::map<std::string, std::uint64_t> jobBytes_;
  bool diskFull_ = false;
  std::future<Measurement> pending_;
  bool outdated_ = false;  // things changed after the pending walk began
  std::chrono::milliseconds waitLimit_ = kDefaultWaitLimit;
};

}  // namespace tarnix

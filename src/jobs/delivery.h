#pragma once

// OutputDelivery: the files a dataset-writing block puts under "outputs/<port>/..." go into
// their dataset while the block runs and once more after it: into a shared folder of this
// machine, or to the server, which passes them on.

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "jobs/job_document.h"

namespace tarnix {

namespace platform {
class FolderBeneath;
}

class ApiClient;
class RunContext;

// The path of an output file inside its dataset ("root/port/rest", or "root/rest" with
// "strip"), or "" when the file does not belong to the dataset.
std::string datasetPathFor(const Json::Value& dest, const std::string& relativePath);

class OutputDelivery {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  // The client must outlive the delivery.
  OutputDelivery(const ApiClient* api, std::int32_t taskId, std::string taskFolder, const Json::Value& dest,
                 std::vector<DataFolder> sharedFolders, LogFunction log);

  // One pass over the outputs. A live pass delivers the files seen unchanged on two passes
  // and last written 2 s ago or earlier; the final pass delivers every file not yet delivered.
  void deliveryPass(bool final);
  // Delivers one file; false (and the file is noted as failed) when it could not be.
  bool deliverFile(const std::string& rel, const std::filesystem::path& full, std::uint64_t size);

  bool live() const { return live_; }
  int deliveredCount() const { return deliveredCount_; }
  int failedCount() const { return static_cast<int>(failed_.size()); }
  // "N output file(s) sent to their dataset[, M could not be sent (they stay in FOLDER)]".
  std::string summary() const;

  // The time against which modification times are judged (tests move it).
  std::function<std::filesystem::file_time_type()> now;

 private:
  struct Seen {
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
    int stableCount = 0;
  };
  struct Candidate {
    std::string rel;
    std::filesystem::path full;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
  };

  std::vector<Candidate> candidates() const;
  bool readyForLivePass(const std::string& rel, std::uint64_t size, std::filesystem::file_time_type modified);
  bool deliverToServer(const platform::FolderBeneath& task, const std::string& rel, const std::filesystem::path& full);
  bool deliverToSharedFolder(const platform::FolderBeneath& task, const std::string& rel, std::uint64_t size);
  // Empty when the file is in place, else why not.
  [[nodiscard]] std::string writeIntoShared(const platform::FolderBeneath& task, const std::string& rel,
                              const platform::FolderBeneath& shared, const std::string& target);
  void fail(const std::string& rel, const std::string& error);

  const ApiClient* api_;
  std::int32_t taskId_;
  std::string taskFolder_;
  Json::Value dest_;
  std::vector<DataFolder> sharedFolders_;
  LogFunction log_;
  bool live_ = true;
  bool move_ = false;
  int folderId_ = 0;
  std::map<std::string, Seen> seen_;
  std::set<std::string> delivered_;
  std::map<std::string, std::string> failed_;
  int deliveredCount_ = 0;
};

// The delivery of one task as the executor runs it: made when the block has a "dest" object;
// with live set, a thread runs a live pass every interval until finish(), which then runs the
// final pass and writes the summary to the job log.
class TaskDelivery {
 public:
  TaskDelivery(const JobSpec& spec, const std::string& taskFolder, const ApiClient& api, RunContext& context,
               std::chrono::milliseconds interval);
  ~TaskDelivery();  // stops the thread
  TaskDelivery(const TaskDelivery&) = delete;
  TaskDelivery& operator=(const TaskDelivery&) = delete;

  // Stops the live passes, runs the final pass and logs the summary (when there is a delivery).
  void finish();
  // Files whose delivery failed (0 without a delivery).
  int failedCount() const { return delivery_ ? delivery_->failedCount() : 0; }

 private:
  void stopThread();

  RunContext& context_;
  std::unique_ptr<OutputDelivery> delivery_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace tarnix

#pragma once

// DataService: the data role of a worker. It keeps the machine's folders (storage and shares)
// and the dashboard's data folders, runs a thread that asks the server for data requests and
// runs each transfer and scan, keeps the folder sizes up to date, and builds the folder reports
// of the heartbeat.
//
// The run loop calls applySettings, setMachineFolders, start, stop and the reports; the request
// thread does everything else. Neither holds a lock across a request or a folder walk.

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "data/folder_size.h"
#include "data/folders.h"
#include "net/api_client.h"

namespace tarnix::data {

// The waits of the request thread: 0.2 s after a pass that did work; after idle passes 4 s,
// and 10 s from the tenth idle pass in a row on.
class IdleWaits {
 public:
  static constexpr int kBusyWaitMs = 200;
  static constexpr int kIdleWaitMs = 4000;
  static constexpr int kLongIdleWaitMs = 10000;
  static constexpr int kLongIdleAfter = 10;

  // The wait after a pass, in milliseconds.
  int next(bool didWork);

 private:
  int idlePasses_ = 0;
};

class DataService {
 public:
  static constexpr int kRefreshSeconds = 300;  // age at which a folder is walked again
  static constexpr int kWaitStepMs = 100;

  // Keeps its own copy of the configuration for its requests. `config` is the run loop's
  // configuration and must outlive the service: applySettings, which the loop calls after every
  // change, takes its current data folder from it. workerStop: the worker's stop, which ends the
  // service's requests and work; a wait between polls ends at stop().
  explicit DataService(const WorkerConfig& config, std::stop_token workerStop = {});
  ~DataService();
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  // Takes the data role and the dashboard's data folders of the settings, and the current data
  // folder of the configuration (task-folder transfers resolve below it from the next request on).
  // Called on the thread that writes the configuration.
  void applySettings(const WorkerSettings& settings);
  // The data folder whose "jobs" hold the task folders that transfers reach.
  std::string dataFolder() const;
  void setMachineFolders(std::vector<MachineFolder> folders);
  // Starts the request thread unless it runs.
  void start();
  // Ends the request thread and waits for it.
  void stop();
  bool running() const { return thread_.joinable(); }

  // The folder's size, walked again when the cached one is older than maxAgeSeconds.
  std::uint64_t folderSize(const std::string& path, int maxAgeSeconds);
  // The heartbeat's "machine_folders" (storage and shares, sizes from the cache only).
  Json::Value machineFoldersReport() const;
  // The heartbeat's "data_folders" for the given dashboard folders.
  static Json::Value dataFoldersReport(const std::vector<DataFolder>& folders);
  // Adds both reports to a heartbeat body: "machine_folders" always, "data_folders" when the
  // settings list dashboard folders.
  void addReports(Json::Value& body, const WorkerSettings& settings) const;

  void runTransfer(const Json::Value& request, const std::vector<DataFolder>& folders);
  void runScan(const Json::Value& request, const std::vector<DataFolder>& folders);

  // The client of the service's requests (tests shorten its limits).
  ApiClient& client() { return client_; }
  const std::atomic<bool>& stopFlag() const { return stop_; }
  // The service stops, or the whole worker does: the client's transfers end at once, its
  // reports after a short grace (ApiClient::endingWithWorker).
  bool stopping() const { return client_.stopping(); }
  FolderSizes& sizes() { return sizes_; }

  // Tests: one step of a wait (kWaitStepMs), moving a clock instead of sleeping. Empty (the
  // default): a wait sleeps until its end or a stop.
  std::function<void(std::chrono::milliseconds)> sleepStep;

 private:
  struct Snapshot {
    bool role = false;
    std::vector<DataFolder> folders;
  };

  void requestLoop();
  // One pass: poll, run what came, refresh the sizes. True when a transfer or scan ran.
  bool pass(bool& announced);
  Snapshot snapshot() const;
  std::string roleParameter(const Snapshot& current, bool& announced) const;
  bool runRequests(const Json::Value& answer, const Snapshot& current);
  void refreshSizes();
  void wait(int milliseconds);

  const WorkerConfig* live_;  // the run loop's configuration, read on its thread only
  WorkerConfig config_;
  ApiClient client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex waitMutex_;  // stop_ is set under it, so that a wait never misses the wake-up
  std::condition_variable woken_;

  mutable std::mutex folderMutex_;
  std::string dataFolder_;
  bool dataRole_ = false;
  std::vector<DataFolder> dataFolders_;
  std::vector<MachineFolder> machineFolders_;

  FolderSizes sizes_;
};

// Start-up of the data role in the run loop: the settings, the machine folders (each announced
// with its "Shares ..." line) and the request thread.
void startDataRole(DataService& service, const WorkerConfig& config);

}  // namespace tarnix::data

/*
 * Runs the data role of a worker. A request thread polls "/data/requests" with a role flag, runs
 * each transfer and scan the answer lists, refreshes cached folder sizes, and waits with
 * IdleWaits' back-off. The run loop hands in settings and machine folders under folderMutex_. Each
 * pass copies them into a Snapshot, so no lock is held while requests run. stop() sets stop_ under
 * waitMutex_ and wakes woken_ so that a wait ends at once, then joins the thread. startDataRole
 * fixes the start-up order: settings, machine folders, thread.
 */
#include "data/data_service.h"

#include <algorithm>
#include <exception>

#include "config/paths.h"
#include "data/scan.h"
#include "data/transfers.h"
#include "log/log.h"

namespace tarnix::data {

int IdleWaits::next(bool didWork) {
  if (didWork) {
    // A pass that did work resets the idle count.
    idlePasses_ = 0;
    return kBusyWaitMs;
  }
  // The count stops at kLongIdleAfter, so it cannot grow without end: idle passes one to nine wait
  // 4 s, and the tenth and later wait 10 s.
  idlePasses_ = std::min(idlePasses_ + 1, kLongIdleAfter);
  return idlePasses_ >= kLongIdleAfter ? kLongIdleWaitMs : kIdleWaitMs;
}

// config_ is declared before client_, so the copy exists when the client is built from it; the
// client also ends once stop_ is set.
DataService::DataService(const WorkerConfig& config, std::stop_token workerStop)
    : live_(&config),
      config_(config),
      client_(ApiClient(config_, std::move(workerStop)).endingWithWorker([this] { return stop_.load(); })),
      dataFolder_(config.data_folder) {
  // A retried upload chunk waits like the thread does: a stop ends the wait.
  client_.sleep = [this](int seconds) { wait(seconds * 1000); };
}

// Ends and joins the thread before the members it uses are destroyed.
DataService::~DataService() { stop(); }

void DataService::applySettings(const WorkerSettings& settings) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  dataRole_ = settings.data_role;
  dataFolders_ = settings.data_folders;
  // The folder comes from the run loop's configuration, not from config_, which is the
  // constructor's copy and is not updated here.
  dataFolder_ = live_->data_folder;
}

std::string DataService::dataFolder() const {
  std::lock_guard<std::mutex> lock(folderMutex_);
  return DataLayout::dataFolder(dataFolder_);
}

void DataService::setMachineFolders(std::vector<MachineFolder> folders) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  machineFolders_ = std::move(folders);
}

void DataService::start() {
  // Does nothing while the thread runs; stop_ is cleared so that a service stopped earlier can
  // start again.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { requestLoop(); });
}

void DataService::stop() {
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    stop_ = true;
  }
  woken_.notify_all();
  // Joining only a joinable thread lets stop() run a second time, as the destructor does after an
  // explicit stop.
  if (thread_.joinable()) thread_.join();
}

std::uint64_t DataService::folderSize(const std::string& path, int maxAgeSeconds) {
  // The stop flag goes along so that a long walk ends when the service stops.
  return sizes_.size(path, maxAgeSeconds, &stop_);
}

Json::Value DataService::machineFoldersReport() const {
  std::vector<MachineFolder> folders;
  {
    std::lock_guard<std::mutex> lock(folderMutex_);
    // The list is copied under the lock, and the report, which reads cached sizes, is built
    // without it.
    folders = machineFolders_;
  }
  return data::machineFoldersReport(folders, sizes_);
}

Json::Value DataService::dataFoldersReport(const std::vector<DataFolder>& folders) {
  return data::dataFoldersReport(folders);
}

void DataService::addReports(Json::Value& body, const WorkerSettings& settings) const {
  if (!settings.data_folders.empty()) body["data_folders"] = dataFoldersReport(settings.data_folders);
  body["machine_folders"] = machineFoldersReport();
}

void DataService::runTransfer(const Json::Value& request, const std::vector<DataFolder>& folders) {
  // The data folder is read at each transfer, so a change from applySettings takes effect from the
  // next one.
  const TransferContext context{client_, stop_, dataFolder(), sizes_};
  data::runTransfer(context, request, folders);
}

void DataService::runScan(const Json::Value& request, const std::vector<DataFolder>& folders) {
  data::runScan(client_, request, folders, stop_);
}

// ---- The request thread ----

void DataService::requestLoop() {
  IdleWaits waits;
  // Whether the role has been logged as on; it is reset when the role turns off, so the next
  // turn-on is logged again.
  bool announced = false;
  while (!stopping()) {
    bool didWork = false;
    try {
      // An exception ends only this pass: it is logged, and the loop waits and polls again.
      didWork = pass(announced);
    } catch (const std::exception& e) {
      Log::warn(std::string("Data requests: ") + e.what());
    }
    wait(waits.next(didWork));
  }
}

bool DataService::pass(bool& announced) {
  // One snapshot per pass keeps the role and folders the same for the poll and for every request
  // it returns, even if applySettings runs meanwhile.
  const Snapshot current = snapshot();
  const std::string role = roleParameter(current, announced);
  const ApiResult result = client_.getJson("/data/requests?role=" + role);
  bool didWork = false;
  if (result.ok()) {
    didWork = runRequests(result.body, current);
  } else if (result.status != 0 && result.status != 404) {
    Log::debug("Data requests: " + result.failureText());
  }
  // Sizes are refreshed after every pass, whether or not the poll succeeded.
  refreshSizes();
  return didWork;
}

DataService::Snapshot DataService::snapshot() const {
  std::lock_guard<std::mutex> lock(folderMutex_);
  return Snapshot{dataRole_, dataFolders_};
}

// "1" while the role is on with at least one folder listed (announced once each time it turns
// on), else "0".
std::string DataService::roleParameter(const Snapshot& current, bool& announced) const {
  if (!current.role || current.folders.empty()) {
    announced = false;
    return "0";
  }
  if (!announced) {
    Log::info("Data role on: " + std::to_string(current.folders.size()) +
              " shared folder(s); scans and transfers run here when the dashboard asks");
    announced = true;
  }
  return "1";
}

// Transfers always; scans only with the data role on. True when any ran.
bool DataService::runRequests(const Json::Value& answer, const Snapshot& current) {
  bool didWork = false;
  // An answer that is not an object counts as holding no requests.
  const Json::Value& transfers = answer.isObject() ? answer["transfers"] : Json::Value::nullSingleton();
  if (transfers.isArray()) {
    for (const Json::Value& transfer : transfers) {
      // A stop is checked before each request, and the remaining ones are skipped.
      if (stopping()) return didWork;
      runTransfer(transfer, current.folders);
      didWork = true;
    }
  }
  const Json::Value& scans = answer.isObject() ? answer["scans"] : Json::Value::nullSingleton();
  // Scans are skipped when the snapshot had the role off, even if the server sent some.
  if (current.role && scans.isArray()) {
    for (const Json::Value& scan : scans) {
      if (stopping()) return didWork;
      runScan(scan, current.folders);
      didWork = true;
    }
  }
  return didWork;
}

void DataService::refreshSizes() {
  std::vector<MachineFolder> folders;
  {
    std::lock_guard<std::mutex> lock(folderMutex_);
    folders = machineFolders_;
  }
  for (const auto& folder : folders) {
    // Stops between folders; each walk also gets the flag.
    if (stop_) return;
    sizes_.size(folder.path, kRefreshSeconds, &stop_);
  }
}

void DataService::wait(int milliseconds) {
  if (sleepStep) {
    // Waits in steps of kWaitStepMs: a 4000 ms wait is 40 steps, and a stop ends it between steps.
    for (int waited = 0; waited < milliseconds && !stopping(); waited += kWaitStepMs) {
      sleepStep(std::chrono::milliseconds(kWaitStepMs));
    }
    return;
  }
  // One sleep, which stop() wakes; the run loop calls it when the worker stops. (Waiting on the
  // worker's stop token as well would register a stop callback at every wait, whose removal can
  // hang when the stop comes as the wait ends, with the C++ library of the Windows build.)
  std::unique_lock<std::mutex> lock(waitMutex_);
  woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping(); });
}

// ---- Start-up in the run loop ----

void startDataRole(DataService& service, const WorkerConfig& config) {
  // The settings go in first, so the thread's first pass already sees the role and the folders.
  service.applySettings(config.settings);
  std::vector<MachineFolder> folders = machineFolders(config);
  for (const auto& folder : folders) Log::info(sharesLine(folder));
  service.setMachineFolders(std::move(folders));
  service.start();
}

}  // namespace tarnix::data

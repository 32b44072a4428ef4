#include "jobs/job_executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "config/config.h"
#include "config/paths.h"
#include "jobs/active_tasks.h"
#include "jobs/datasets.h"
#include "jobs/delivery.h"
#include "jobs/inputs.h"
#include "jobs/reporter.h"
#include "jobs/uploads.h"
#include "platform/files.h"
#include "log/log.h"
#include "platform/system.h"
#include "net/api_client.h"
#include "runners/runner.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

constexpr int kFinishAttempts = 30;
// Successful sends of the final drain. Nothing is added to the reporter once the program has
// ended, so the drain ends by itself; the bound is set so that full queues (20,000 lines and
// 5,000 items, 500 of each per batch) are still emptied: the last lines of a task that
// flooded its output are the ones that say how it ended.
constexpr int kDrainSuccessLimit =
    30 + static_cast<int>(Reporter::kMaxQueuedLines / Reporter::kBatchLines +
                          Reporter::kMaxQueuedItems / Reporter::kBatchItems) + 2;

// Stops the reporter thread: a flag and a wake-up for its waits.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  // Waits one step; false when the stop came.
  bool waitStep(std::chrono::milliseconds step) {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, step, [this] { return stop; });
  }
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
  }
  bool isSet() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
  }
};

// Free space that downloads leave on the data folder's volume.
constexpr std::uint64_t kKeepFreeBytes = std::uint64_t(256) << 20;

// The time a stopping worker gives a task's last reports, and then its finish request.
constexpr auto kStopDrainTime = std::chrono::seconds(3);
constexpr auto kStopFinishTime = std::chrono::seconds(2);

// Time left for the requests of a task while the worker stops: none is spent until the stop
// is seen; from then on a limit runs, and requests past it end at once.
class StopBudget {
 public:
  explicit StopBudget(std::chrono::steady_clock::duration allowance) : allowance_(allowance) {}
  bool spent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopRequested.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!deadline_) deadline_ = now + allowance_;
    return now > *deadline_;
  }
  // A fresh allowance from now on (for the next step) once the stop was seen.
  void renew(std::chrono::steady_clock::duration allowance) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowance_ = allowance;
    deadline_.reset();
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration allowance_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The result of a task that was cancelled before its program started: nothing ran.
RunResult canceledBeforeStart() {
  RunResult run;
  run.status = "canceled";
  run.exitCode = -1;
  return run;
}

}  // namespace

std::string taskFolderName(const JobSpec& spec) {
  const Json::Value& block = spec.block;
  std::string node;
  if (block.isObject() && block.isMember("node")) {
    const Json::Value& value = block["node"];
    if (value.isString() || value.isNumeric() || value.isBool()) node = value.asString();
  }
  char buffer[96];
  const bool combine = spec.kind == "combine";
  // The index comes from the server: counted from 1 in 64 bits, so that its largest value
  // neither overflows nor turns negative.
  const long long number = static_cast<long long>(spec.index) + 1;
  if (!node.empty() && node.size() <= 40 && isNameText(node)) {
    if (combine) {
      std::snprintf(buffer, sizeof buffer, "%s-combine-%d", node.c_str(), spec.attempt);
    } else {
      std::snprintf(buffer, sizeof buffer, "%s-%02lld-%d", node.c_str(), number, spec.attempt);
    }
  } else if (combine) {
    std::snprintf(buffer, sizeof buffer, "combine-%d", spec.attempt);
  } else {
    std::snprintf(buffer, sizeof buffer, "task-%02lld-%d", number, spec.attempt);
  }
  return buffer;
}

JobExecutor::JobExecutor(const WorkerConfig* config, Runner* runner)
    : sleep([](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }),
      config_(config),
      runner_(runner) {}

JobExecutor::~JobExecutor() { stop(); }

void JobExecutor::start(const JobSpec& spec) {
  if (thread_.joinable()) thread_.join();
  cancel_.store(false);
  busy_.store(true);
  taskId_.store(spec.taskId);
  jobId_.store(spec.jobId);
  thread_ = std::thread([this, copy = spec]() mutable { execute(std::move(copy)); });
}

void JobExecutor::stop() {
  cancel_.store(true);
  if (thread_.joinable()) thread_.join();
}

void JobExecutor::refuseTask(const JobSpec& spec, const ActiveTaskClaim& claim) {
  Log::warn("Job " + std::to_string(spec.jobId) + " " + taskLabel(spec) + " was not started: " + claim.conflict());
  if (claim.sameTask()) return;  // the running one reports for this task id
  ApiClient api(*config_);
  if (configureClient) configureClient(api);
  Json::Value finish(Json::objectValue);
  finish["status"] = "failed";
  finish["exit_code"] = -1;
  finish["error"] = "This worker did not start the task: " + claim.conflict() + ".";
  finish["outputs"] = Json::Value(Json::arrayValue);
  api.finishTask(spec.taskId, finish);
}

void JobExecutor::execute(JobSpec spec) {
  const std::string job = std::to_string(spec.jobId);
  try {
    spec.workerName = config_->worker_name;
    const fs::path base = spec.dataRoot.empty() ? fs::path(WorkerPaths::defaultDataFolder()) : fs::path(spec.dataRoot);
    spec.taskFolderName = taskFolderName(spec);
    const fs::path jobFolder = base / "jobs" / job;
    const fs::path taskFolder = jobFolder / spec.taskFolderName;
    const std::string folderText = taskFolder.string();
    const ActiveTaskClaim claim(spec.taskId, folderText);
    if (!claim.held()) {
      refuseTask(spec, claim);
      taskId_.store(0);
      jobId_.store(0);
      busy_.store(false);
      return;
    }
    std::error_code ignored = platform::removeFolderTree(taskFolder.string());
    std::error_code createError;
    fs::create_directories(taskFolder, createError);
    const bool created = !createError && fs::is_directory(taskFolder, ignored);
    if (!createError && !created) createError = std::make_error_code(std::errc::not_a_directory);

    const std::string label = taskLabel(spec);
    Log::info("Job " + job + " \"" + spec.name + "\" " + label + " (" +
              (spec.block.isObject() ? std::string("blueprint") : spec.presetCode) + ") started in " + folderText);

    ApiClient api(*config_);
    // Downloads and uploads end at once when the task is cancelled or the worker stops.
    api.stopTransfers = [this] { return cancel_.load() || stopRequested.load(); };
    api.keepFreeBytes = kKeepFreeBytes;
    if (configureClient) configureClient(api);
    Reporter reporter(&api, &spec, &cancel_, folderText, base.string());

    std::string runError;
    if (created) runError = bringInputs(spec, base.string(), folderText, reporter, api);
    if (runError.empty()) runError = prepareDatasetTarget(spec, reporter);
    if (!created) runError = "Cannot create the task folder " + folderText + ": " + createError.message();

    RunResult run;
    if (created && cancel_.load()) {
      run = canceledBeforeStart();  // cancelled while the inputs came in: the program never starts
    } else if (runError.empty()) {
      StopSignal reportStop;
      std::thread reportThread([&] {
        while (!reportStop.isSet()) {
          reporter.sendReport();
          for (int step = 1; step <= 10; ++step) {
            if (!reportStop.waitStep(reportStep)) return;
            if (step >= 3 && step < 10 && reporter.telemetryWaiting()) break;
          }
        }
      });
      TaskDelivery delivery(spec, folderText, api, reporter, deliveryInterval);
      try {
        run = runner_->run(spec, reporter);
      } catch (const std::exception& e) {
        run = RunResult();
        run.error = std::string("The task could not run: ") + e.what();
      }
      try {
        delivery.finish();
      } catch (const std::exception& e) {
        Log::warn("Could not deliver the dataset files of job " + job + " " + label + ": " + e.what());
      }
      try {
        leftCount_ = uploadResults(spec, folderText, run, cancel_, reporter, api);
        if (spec.upload == "all") leftCount_ += delivery.failedCount();
      } catch (const std::exception& e) {
        Log::warn("Could not send the result files of job " + job + " " + label + ": " + e.what());
        leftCount_ = static_cast<int>(run.outputs.size());
      }
      reportStop.set();
      reportThread.join();
    } else {
      run.error = runError;
    }

    // Drain: everything the reporter still holds, bounded for a server that keeps refusing and,
    // when the worker stops, by time as well.
    StopBudget budget(kStopDrainTime);
    api.abortRequests = [&budget] { return budget.spent(); };
    int attempt = 0;
    int failedSends = 0;
    while (reporter.hasPending() || reporter.changed()) {
      if (budget.spent()) {
        Log::warn("The worker is stopping: " + std::to_string(reporter.pendingLines()) + " log line(s) and " +
                  std::to_string(reporter.pendingItems()) + " telemetry item(s) of job " + job + " " + label +
                  " were not sent");
        break;
      }
      if (reporter.sendReport()) {
        ++attempt;
        if (attempt >= kDrainSuccessLimit) break;
        continue;
      }
      if (++failedSends >= drainFailureLimit || stopRequested.load()) {
        Log::warn("Gave up sending the last reports of job " + job + " " + label + " after " +
                  std::to_string(failedSends) + " failed attempts; " + std::to_string(reporter.pendingLines()) +
                  " log line(s) and " + std::to_string(reporter.pendingItems()) + " telemetry item(s) were not sent");
        break;
      }
      sleep(attempt < 4 ? 1 << attempt : 8);
      ++attempt;
    }

    Json::Value finish(Json::objectValue);
    finish["status"] = run.status;
    finish["exit_code"] = run.exitCode;
    if (!run.error.empty()) finish["error"] = run.error;
    Json::Value outputs(Json::arrayValue);
    for (const OutputFile& f : run.outputs) {
      Json::Value entry(Json::objectValue);
      entry["path"] = f.path;
      entry["size_bytes"] = Json::UInt64(f.size);
      outputs.append(std::move(entry));
    }
    finish["outputs"] = std::move(outputs);
    budget.renew(kStopFinishTime);
    for (int n = 0; n < kFinishAttempts; ++n) {
      const ApiResult answer = api.finishTask(spec.taskId, finish);
      if (answer.ok()) break;
      // The worker is stopping: one attempt is all it makes, so a stop never waits for minutes.
      const bool giveUp = answer.status == 401 || answer.status == 404 || stopRequested.load();
      if (giveUp || n + 1 == kFinishAttempts) {
        Log::warn("Could not report the end of job " + job + " " + label + " (" + answer.failureText() + ")");
        if (giveUp) break;
      }
      sleep(std::min(2 << n, 30));
    }

    Log::info("Job " + job + " " + label + " " + run.status + (run.error.empty() ? "" : ": " + run.error));

    if (spec.upload == "all" && !spec.keepFolders && leftCount_ == 0) {
      const std::error_code removeError = platform::removeFolderTree(taskFolder.string());
      if (removeError) {
        Log::warn("Could not delete the task folder " + folderText + ": " + removeError.message());
      } else {
        if (fs::is_empty(jobFolder, ignored)) fs::remove(jobFolder, ignored);
        Log::debug("Deleted the task folder " + folderText + " (its results are at Tarnix)");
      }
    }
  } catch (const std::exception& e) {
    Log::error("Job " + job + " ended with an unexpected error: " + e.what());
  }
  leftCount_ = 0;
  taskId_.store(0);
  jobId_.store(0);
  busy_.store(false);
}

}  // namespace tarnix

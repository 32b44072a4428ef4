#include "jobs/job_executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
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
#include "log/log.h"
#include "platform/files.h"
#include "platform/system.h"
#include "net/api_client.h"
#include "runners/runner.h"
#include "platform/utf8_path.h"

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

// The time a stopping worker gives a task's last reports, and then its finish request.
constexpr auto kStopDrainTime = std::chrono::seconds(3);
constexpr auto kStopFinishTime = std::chrono::seconds(2);

// The result of a task that was cancelled before its program started: nothing ran.
RunResult canceledBeforeStart() {
  RunResult run;
  run.status = RunStatus::Canceled;
  run.exitCode = -1;
  return run;
}

// The result of a task that could not run: status "failed", exit code -1 and why.
RunResult failedBeforeStart(const std::string& error) {
  RunResult run;
  run.error = error;
  return run;
}

// Step 8: sends the reporter's reports every second (sooner while telemetry waits) until it is
// stopped.
class ReportThread {
 public:
  ReportThread(Reporter& reporter, std::chrono::milliseconds step)
      : thread_([this, &reporter, step] {
          while (!signal_.isSet()) {
            reporter.sendReport();
            for (int n = 1; n <= 10; ++n) {
              if (!signal_.waitStep(step)) return;
              if (n >= 3 && n < 10 && reporter.telemetryWaiting()) break;
            }
          }
        }) {}
  ~ReportThread() { stop(); }
  ReportThread(const ReportThread&) = delete;
  ReportThread& operator=(const ReportThread&) = delete;

  void stop() {
    signal_.set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  StopSignal signal_;
  std::thread thread_;
};

// Step 10: the runner's result; a runner that throws failed the task.
RunResult runProgram(Runner& runner, const JobSpec& spec, Reporter& reporter) {
  try {
    return runner.run(spec, reporter);
  } catch (const std::exception& e) {
    RunResult run;
    run.error = std::string("The task could not run: ") + e.what();
    return run;
  }
}

// Step 11: the final delivery pass; its failure never fails the task.
void finishDelivery(TaskDelivery& delivery, const JobSpec& spec) {
  try {
    delivery.finish();
  } catch (const std::exception& e) {
    Log::warn("Could not deliver the dataset files of job " + std::to_string(spec.jobId) + " " + taskLabel(spec) +
              ": " + e.what());
  }
}

// Step 15: the finish request's body.
Json::Value finishBody(const RunResult& run) {
  Json::Value finish(Json::objectValue);
  finish["status"] = runStatusName(run.status);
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
  return finish;
}

}  // namespace

// Where a task lives on this machine: base folder / "jobs" / job id / task folder name.
struct JobExecutor::TaskPlace {
  fs::path base;
  fs::path jobFolder;
  fs::path taskFolder;
  std::string folderText;
  std::string jobRelative;   // "jobs/" + job id, below base
  std::string taskRelative;  // jobRelative + "/" + task folder name
  bool created = false;
  std::error_code createError;

  explicit TaskPlace(const JobSpec& spec)
      : base(platform::pathFromUtf8(DataLayout::dataFolder(spec.dataRoot))),
        jobFolder(DataLayout::jobFolder(base, spec.jobId)),
        taskFolder(jobFolder / platform::pathFromUtf8(spec.taskFolderName)),
        folderText(platform::utf8FromPath(taskFolder)),
        jobRelative(DataLayout::jobRelative(spec.jobId)),
        taskRelative(jobRelative + "/" + spec.taskFolderName) {}

  // Step 3: an empty task folder, whatever an earlier attempt left under the same name. Below
  // the data folder nothing is reached through a link (a task of the job may have left one).
  void make() {
    // The data folder itself, as it is configured; a failure shows as the opened folder's error.
    (void)WorkerPaths::makeDataFolder(platform::utf8FromPath(base));
    const platform::FolderBeneath data(platform::utf8FromPath(base));
    (void)data.removeTree(taskRelative);  // a leftover that stays shows in makeFolders' error
    createError = data.error() ? data.error() : data.makeFolders(taskRelative);
    created = !createError;
  }

  // Why the task folder could not be made; a link on its way (a "jobs" folder pointed at another
  // disk, say) is refused with what to do instead.
  std::string createErrorText() const {
    if (createError != std::errc::too_many_symbolic_link_levels) return createError.message();
    return "its path passes through a symbolic link, which the worker never follows below its data folder " +
           platform::utf8FromPath(base) + ". To keep tasks on another disk, point the data folder itself there.";
  }

  // Step 18: the task folder goes, and the job folder with it when that is left empty.
  void remove() const {
    const platform::FolderBeneath data(platform::utf8FromPath(base));
    std::error_code removeError = data.error();
    if (!removeError) removeError = data.removeTree(taskRelative);
    if (removeError) {
      Log::warn("Could not delete the task folder " + folderText + ": " + removeError.message());
      return;
    }
    (void)data.removeFolder(jobRelative);  // only when empty
    Log::debug("Deleted the task folder " + folderText + " (its results are at Tarnix)");
  }
};

// Time left for the requests of a task while the worker stops: none is spent until the stop
// is seen; from then on a limit runs, and requests past it end at once.
class JobExecutor::StopBudget {
 public:
  StopBudget(std::stop_token stop, std::chrono::steady_clock::duration allowance)
      : stop_(std::move(stop)), allowance_(allowance) {}
  bool spent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_.stop_requested()) return false;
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
  const std::stop_token stop_;
  std::chrono::steady_clock::duration allowance_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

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

JobExecutor::JobExecutor(const WorkerConfig& config, Runner& runner, std::stop_token workerStop)
    : sleep([workerStop](int seconds) { platform::sleepUnlessStopped(workerStop, std::chrono::seconds(seconds)); }),
      config_(config),
      runner_(runner),
      workerStop_(std::move(workerStop)) {}

JobExecutor::~JobExecutor() { stop(); }

void JobExecutor::start(const JobSpec& spec) {
  if (thread_.joinable()) thread_.join();
  cancel_.store(false);
  ending_.store(false);
  keepSending_.store(false);
  busy_.store(true);
  taskId_.store(spec.taskId);
  jobId_.store(spec.jobId);
  access_ = std::make_unique<ApiClient>(ApiClient(config_, workerStop_).snapshot());
  thread_ = std::thread([this, copy = spec]() mutable { execute(std::move(copy)); });
}

void JobExecutor::stop() {
  endTask();
  if (thread_.joinable()) thread_.join();
}

bool JobExecutor::transfersStopped() const {
  return workerStop_.stop_requested() || ending_.load() || (cancel_.load() && !keepSending_.load());
}

void JobExecutor::refuseTask(const JobSpec& spec, const ActiveTaskClaim& claim) {
  Log::warn("Job " + std::to_string(spec.jobId) + " " + taskLabel(spec) + " was not started: " + claim.conflict());
  if (claim.sameTask()) return;  // the running one reports for this task id
  ApiClient api(*access_);
  if (configureClient) configureClient(api);
  Json::Value finish(Json::objectValue);
  finish["status"] = "failed";
  finish["exit_code"] = -1;
  finish["error"] = "This worker did not start the task: " + claim.conflict() + ".";
  finish["outputs"] = Json::Value(Json::arrayValue);
  api.finishTask(spec.taskId, finish);
}

void JobExecutor::execute(JobSpec spec) {
  // Run here without start(): the caller's thread is the one that may read the configuration.
  if (!access_) access_ = std::make_unique<ApiClient>(ApiClient(config_, workerStop_).snapshot());
  try {
    // 1. to 3. The task's place, which no other task of this worker may use at the same time.
    spec.workerName = config_.worker_name;
    spec.taskFolderName = taskFolderName(spec);
    TaskPlace place(spec);
    const ActiveTaskClaim claim(spec.taskId, place.folderText);
    if (claim.held()) {
      runClaimedTask(spec, place);
    } else {
      refuseTask(spec, claim);
    }
  } catch (const std::exception& e) {
    Log::error("Job " + std::to_string(spec.jobId) + " ended with an unexpected error: " + e.what());
  }
  becomeIdle();
}

void JobExecutor::runClaimedTask(JobSpec& spec, TaskPlace& place) {
  const std::string label = taskLabel(spec);
  // 3. The task folder.
  place.make();
  // 4. The start message.
  Log::info("Job " + std::to_string(spec.jobId) + " \"" + spec.name + "\" " + label + " (" +
            (spec.block.isObject() ? std::string("blueprint") : spec.presetCode) + ") started in " +
            place.folderText);
  // 5. The task's client and reporter.
  ApiClient api(*access_);
  configureTaskClient(api);
  Reporter reporter(api, spec, cancel_, place.folderText, platform::utf8FromPath(place.base));
  // 6. and 7. The inputs and the dataset target; why the task cannot run, if it cannot.
  const std::string runError = prepareInputs(spec, place, reporter, api);
  // 8. to 13. The run and its results.
  const RunResult run = runAndSend(spec, place, runError, reporter, api);
  // 14. to 16. The last reports and the finish request; a stopping worker gives each a little time.
  StopBudget budget(workerStop_, kStopDrainTime);
  drainReports(spec, reporter, api, budget);
  budget.renew(kStopFinishTime);
  sendFinish(spec, run, api, budget);
  // 17. The end message.
  Log::info("Job " + std::to_string(spec.jobId) + " " + label + " " + runStatusName(run.status) +
            (run.error.empty() ? "" : ": " + run.error));
  // 18. The clean-up, when every result is at the server.
  if (spec.upload == UploadPolicy::All && !spec.keepFolders && leftCount_ == 0) place.remove();
}

std::string JobExecutor::prepareInputs(JobSpec& spec, const TaskPlace& place, Reporter& reporter, ApiClient& api) {
  std::string runError;
  if (place.created) runError = bringInputs(spec, platform::utf8FromPath(place.base), place.folderText, reporter, api);
  // A download that the cancel ended failed because of it, whatever the transfer said.
  if (!runError.empty() && cancel_.load()) runError = "Canceled";
  if (runError.empty()) runError = prepareDatasetTarget(spec, reporter);
  if (!place.created) runError = "Cannot create the task folder " + place.folderText + ": " + place.createErrorText();
  return runError;
}

void JobExecutor::configureTaskClient(ApiClient& api) {
  // Downloads and uploads end at once when the task is stopped; every other request of the task
  // (its reports, its deliveries) ends within the grace of the worker's other clients once the
  // worker stops. The last reports and the finish request get their own time later.
  api.stopTransfers = [this] { return transfersStopped(); };
  const auto grace = std::make_shared<StopBudget>(workerStop_, std::chrono::seconds(ApiClient::kStopGraceSeconds));
  api.abortRequests = [grace] { return grace->spent(); };
  api.keepFreeBytes = net::kKeepFreeBytes;
  if (configureClient) configureClient(api);
}

RunResult JobExecutor::runAndSend(JobSpec& spec, const TaskPlace& place, const std::string& runError,
                                  Reporter& reporter, ApiClient& api) {
  // 7. A task that cannot run fails (a cancel that stopped its inputs too); one cancelled after
  // its inputs came in never starts its program.
  if (!runError.empty()) return failedBeforeStart(runError);
  if (place.created && cancel_.load()) return canceledBeforeStart();
  // 8. The reporter thread.
  ReportThread reports(reporter, reportStep);
  // 9. The live delivery of dataset files.
  TaskDelivery delivery(spec, place.folderText, api, reporter, deliveryInterval);
  // 10. The run.
  const RunResult run = runProgram(runner_, spec, reporter);
  // Once the run succeeded, a cancel from the dashboard lets its results be sent.
  keepSending_.store(run.status == RunStatus::Succeeded);
  // 11. The final delivery pass.
  finishDelivery(delivery, spec);
  // 12. The result files.
  sendResults(spec, place, run, delivery.failedCount(), reporter, api);
  // 13. The reporter thread ends.
  reports.stop();
  return run;
}

void JobExecutor::sendResults(const JobSpec& spec, const TaskPlace& place, const RunResult& run,
                              int deliveryFailures, Reporter& reporter, ApiClient& api) {
  try {
    leftCount_ = uploadResults(spec, place.folderText, run, [this] { return transfersStopped(); }, reporter, api);
    if (spec.upload == UploadPolicy::All) leftCount_ += deliveryFailures;
  } catch (const std::exception& e) {
    Log::warn("Could not send the result files of job " + std::to_string(spec.jobId) + " " + taskLabel(spec) + ": " +
              e.what());
    leftCount_ = static_cast<int>(run.outputs.size());
  }
}

void JobExecutor::drainReports(const JobSpec& spec, Reporter& reporter, ApiClient& api, StopBudget& budget) {
  const std::string task = std::to_string(spec.jobId) + " " + taskLabel(spec);
  api.abortRequests = [&budget] { return budget.spent(); };
  int attempt = 0;
  int failedSends = 0;
  while (reporter.hasPending() || reporter.changed()) {
    if (budget.spent()) {
      Log::warn("The worker is stopping: " + std::to_string(reporter.pendingLines()) + " log line(s) and " +
                std::to_string(reporter.pendingItems()) + " telemetry item(s) of job " + task + " were not sent");
      return;
    }
    if (reporter.sendReport()) {
      if (++attempt >= kDrainSuccessLimit) return;
      continue;
    }
    if (++failedSends >= drainFailureLimit || workerStop_.stop_requested()) {
      Log::warn("Gave up sending the last reports of job " + task + " after " + std::to_string(failedSends) +
                " failed attempts; " + std::to_string(reporter.pendingLines()) + " log line(s) and " +
                std::to_string(reporter.pendingItems()) + " telemetry item(s) were not sent");
      return;
    }
    sleep(attempt < 4 ? 1 << attempt : 8);
    ++attempt;
  }
}

void JobExecutor::sendFinish(const JobSpec& spec, const RunResult& run, ApiClient& api, StopBudget& budget) {
  const Json::Value finish = finishBody(run);
  api.abortRequests = [&budget] { return budget.spent(); };
  for (int n = 0; n < kFinishAttempts; ++n) {
    const ApiResult answer = api.finishTask(spec.taskId, finish);
    if (answer.ok()) return;
    // The worker is stopping: one attempt is all it makes, so a stop never waits for minutes.
    const bool giveUp = answer.status == 401 || answer.status == 404 || workerStop_.stop_requested();
    if (giveUp || n + 1 == kFinishAttempts) {
      Log::warn("Could not report the end of job " + std::to_string(spec.jobId) + " " + taskLabel(spec) + " (" +
                answer.failureText() + ")");
      if (giveUp) return;
    }
    sleep(std::min(2 << n, 30));
  }
}

void JobExecutor::becomeIdle() {
  leftCount_ = 0;
  taskId_.store(0);
  jobId_.store(0);
  busy_.store(false);
}

}  // namespace tarnix

#pragma once

// JobExecutor: runs one claimed task from start to finish on a thread of its own: task
// folder, inputs, the run with its reporter, result files, the finish request, clean-up.
// The run loop owns one executor per task slot and hands each claimed task to a free one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "jobs/job_document.h"
#include "platform/cancel_flag.h"

namespace tarnix {

struct WorkerConfig;
struct RunResult;
class Runner;
class ApiClient;
class ActiveTaskClaim;
class Reporter;

class JobExecutor {
 public:
  // Neither is owned; both must outlive the executor. The configuration is read (worker name,
  // server, token, CA bundle) on the task thread while a task runs. workerStop: the worker's
  // stop, which ends the task's transfers and bounds its last requests.
  JobExecutor(const WorkerConfig& config, Runner& runner, std::stop_token workerStop = {});
  ~JobExecutor();  // stop()
  JobExecutor(const JobExecutor&) = delete;
  JobExecutor& operator=(const JobExecutor&) = delete;

  // Starts a task on the executor's thread. Only for an executor that is not busy.
  void start(const JobSpec& spec);
  // The worker ends: cancels the running task (if any), ends its sending at once and waits
  // for its thread.
  void stop();
  // Cancels the running task without waiting, as the dashboard does: the program is stopped,
  // but the results of a run that already succeeded are still sent.
  void cancelTask() { cancel_.store(true); }
  // The worker ends: cancels the running task and ends its sending at once, without waiting.
  void endTask() {
    ending_.store(true);
    cancel_.store(true);
  }

  // True from start() until the task thread has finished all its work.
  bool busy() const { return busy_.load(); }
  // Ids of the running task; 0 when idle.
  std::int32_t taskId() const { return taskId_.load(); }
  std::int32_t jobId() const { return jobId_.load(); }
  bool cancelRequested() const { return cancel_.load(); }

  // The task thread's body (start() calls it on its thread; tests may call it directly).
  void execute(JobSpec spec);

  // ---- Waits and limits (tests replace them) ----

  // Every wait between retries of the drain and of the finish request, in seconds.
  std::function<void(int)> sleep;
  // The reporter thread's step (100 ms).
  std::chrono::milliseconds reportStep{100};
  // Between two live passes of a dataset delivery (2 s).
  std::chrono::milliseconds deliveryInterval{2000};
  // Failed sends after which the final drain gives up (the server keeps refusing).
  int drainFailureLimit = 10;
  // Applied to the task's ApiClient (tests shorten time-outs and record upload waits).
  std::function<void(ApiClient&)> configureClient;

 private:
  struct TaskPlace;
  class StopBudget;

  // A task whose id or folder another executor uses: a warning, and for another task id a
  // failed finish (the running task's folder is left alone).
  void refuseTask(const JobSpec& spec, const ActiveTaskClaim& claim);
  // The steps of a task that holds its id and folder, from the folder to the clean-up.
  void runClaimedTask(JobSpec& spec, TaskPlace& place);
  // Steps 6 and 7: the inputs and the dataset target, in a task folder that could be made. The
  // error that keeps the task from running; empty when it can run.
  [[nodiscard]] std::string prepareInputs(JobSpec& spec, const TaskPlace& place, Reporter& reporter, ApiClient& api);
  // The task's client: transfers end when the task is stopped.
  void configureTaskClient(ApiClient& api);
  // Steps 8 to 13: the reporter thread, the live delivery, the run, the final delivery pass and
  // the result files; nothing runs for a task that cannot or was cancelled.
  RunResult runAndSend(JobSpec& spec, const TaskPlace& place, const std::string& runError, Reporter& reporter,
                       ApiClient& api);
  // Step 12: the result files by the job's policy; sets leftCount_.
  void sendResults(const JobSpec& spec, const TaskPlace& place, const RunResult& run, int deliveryFailures,
                   Reporter& reporter, ApiClient& api);
  // Step 14: what the reporter still holds, bounded for a server that keeps refusing.
  void drainReports(const JobSpec& spec, Reporter& reporter, ApiClient& api, StopBudget& budget);
  // Steps 15 and 16: the finish request, retried.
  void sendFinish(const JobSpec& spec, const RunResult& run, ApiClient& api, StopBudget& budget);
  // Step 19: the slot is free.
  void becomeIdle();
  // Transfers of the task end: the worker stops, or the task was cancelled before its run
  // succeeded. A cancel after a successful run lets its results be sent.
  bool transfersStopped() const;

  const WorkerConfig& config_;
  // The server, token and CA bundle as they were when the task started, for its thread (the run
  // loop may change the configuration meanwhile).
  std::unique_ptr<ApiClient> access_;
  Runner& runner_;
  const std::stop_token workerStop_;
  std::thread thread_;
  std::atomic<bool> busy_{false};
  std::atomic<std::int32_t> taskId_{0};
  std::atomic<std::int32_t> jobId_{0};
  platform::CancelFlag cancel_;
  std::atomic<bool> ending_{false};       // the worker ends: nothing more is sent
  std::atomic<bool> keepSending_{false};  // the run succeeded: a cancel no longer stops the sending
  int leftCount_ = 0;
};

// The task folder name: "<node>-NN-A", "<node>-combine-A", "task-NN-A" or "combine-A".
std::string taskFolderName(const JobSpec& spec);

}  // namespace tarnix

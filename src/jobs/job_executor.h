#pragma once

// JobExecutor: runs one claimed task from start to finish on a thread of its own: task
// folder, inputs, the run with its reporter, result files, the finish request, clean-up.
// The run loop owns one executor per task slot and hands each claimed task to a free one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "jobs/job_document.h"

namespace tarnix {

struct WorkerConfig;
class Runner;
class ApiClient;
class ActiveTaskClaim;

class JobExecutor {
 public:
  // Neither is owned; both must outlive the executor. The configuration is read (worker name,
  // server, token, CA bundle) on the task thread while a task runs.
  JobExecutor(const WorkerConfig* config, Runner* runner);
  ~JobExecutor();  // stop()
  JobExecutor(const JobExecutor&) = delete;
  JobExecutor& operator=(const JobExecutor&) = delete;

  // Starts a task on the executor's thread. Only for an executor that is not busy.
  void start(const JobSpec& spec);
  // Cancels the running task (if any) and waits for its thread.
  void stop();
  // Cancels the running task without waiting (dashboard command, run loop).
  void cancelTask() { cancel_.store(true); }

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
  // A task whose id or folder another executor uses: a warning, and for another task id a
  // failed finish (the running task's folder is left alone).
  void refuseTask(const JobSpec& spec, const ActiveTaskClaim& claim);

  const WorkerConfig* config_;
  Runner* runner_;
  std::thread thread_;
  std::atomic<bool> busy_{false};
  std::atomic<std::int32_t> taskId_{0};
  std::atomic<std::int32_t> jobId_{0};
  std::atomic<bool> cancel_{false};
  int leftCount_ = 0;
};

// The task folder name: "<node>-NN-A", "<node>-combine-A", "task-NN-A" or "combine-A".
std::string taskFolderName(const JobSpec& spec);

}  // namespace tarnix

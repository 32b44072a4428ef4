#pragma once

// The job side of the run loop: task slots and their executors, the announcement of what the
// worker takes, the decision whether it takes tasks now, the claim cycle, and stopping running
// tasks. Everything here runs on the loop's thread; each executor runs its task on its own.

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/gpu_groups.h"
#include "config/config.h"
#include "inventory/runtimes.h"
#include "jobs/job_executor.h"
#include "net/http.h"
#include "net/worker_api.h"
#include "runners/runner.h"

namespace tarnix {

class JobFileLimit;

class JobSide {
 public:
  // Slots a worker may run at once, whatever the dashboard or the command line ask for.
  static constexpr int kMaxSlots = 32;
  // Wait after start before the first claim, and between claim cycles.
  static constexpr std::int64_t kFirstClaimDelayNs = 2'000'000'000;
  static constexpr std::int64_t kClaimIntervalNs = 10'000'000'000;

  // What the run loop tells the job side at pass step 8.
  struct LoopView {
    std::int64_t now = 0;          // monotonic nanoseconds
    std::tm localTime{};           // for the working hours
    bool pausedByCommand = false;  // the last heartbeat answer carried a pause command
    int heartbeatFailures = 0;     // consecutive failed heartbeats
    bool once = false;
    std::int64_t* nextHeartbeat = nullptr;  // brought forward when a task starts
    bool updateWaiting = false;    // an update offer waits: no task is taken
    std::int64_t claimAheadNs = 0; // a claim due within this time runs in this pass
  };

  // What the claim cycle works with. Without a client no task is claimed; without a limit the
  // job files are not checked.
  struct Collaborators {
    const ApiClient* client = nullptr;      // for claims
    PythonInfo python;                      // the detected Python
    const Json::Value* inventory = nullptr; // the current inventory (its "docker" and accelerators)
    JobFileLimit* fileLimit = nullptr;      // checked before each claim and after a task ended
  };

  JobSide(const WorkerConfig& config, bool takeJobs, int slotsOverride, std::int64_t start, Collaborators with);
  JobSide(const WorkerConfig& config, bool takeJobs, int slotsOverride, std::int64_t start);
  ~JobSide();

  // The runner shared by every executor (tests point its own program elsewhere).
  NativeRunner& runner() { return runner_; }

  // --slots when at least 1, else the settings' slots when at least 1, else 1; at most 32.
  static int effectiveSlots(int slotsOverride, const WorkerSettings& settings);
  int effectiveSlots() const;

  // Threads a built-in task may use: its slot's share of the logical processors, at least 1.
  static int builtinTaskThreads(int processors, int slots);

  // The runner's presets that the settings allow, in the runner's order.
  static std::vector<std::string> offeredPresets(const Runner& runner, const WorkerSettings& settings);

  // The start-up line that says what the worker takes.
  std::string announcement() const;
  void announce() const;

  // Pass step 8: decides accepting and, when a claim is due, runs the claim cycle.
  void acceptAndClaim(const LoopView& loop);
  // Pass step 9: notices tasks that ended.
  void tasksEnded(std::int64_t now);
  // New settings: the next claim is due at once.
  void claimNow(std::int64_t now) { nextClaim_ = now; }
  // When the next claim cycle runs (monotonic ns; at or before now: in the next pass), as long as
  // only the time stands in its way: nothing while the last pass found the worker not accepting,
  // its disk full, a heartbeat failed, or `once` set.
  std::optional<std::int64_t> awaitedClaim() const {
    return claimAwaited_ ? std::optional<std::int64_t>(nextClaim_) : std::nullopt;
  }
  // Stops every running task; withMessage logs how many were running.
  void stopTasks(bool withMessage);

  int busyCount() const;
  // Job ids of the running tasks.
  std::vector<std::int32_t> busyJobIds() const;
  bool accepting() const { return accepting_; }
  // The accelerator groups handed to tasks (the heartbeat reports them).
  GpuGroups& gpuGroups() { return gpuGroups_; }
  bool takeJobs() const { return takeJobs_; }

 private:
  // Whether the worker would take tasks now (without the parts that only delay a claim).
  bool decideAccepting(const LoopView& loop) const;
  // Asks the server for tasks while slots are free and starts each one.
  void claimCycle(const LoopView& loop);
  // The claim cycle's steps: an executor that runs nothing (a new one when all are busy), the
  // claim request (none when the worker can run nothing it would be offered), the server's
  // answer read into a task, and the task completed with what this worker adds.
  JobExecutor& freeExecutor();
  std::optional<net::ClaimRequest> claimRequest();
  std::optional<JobSpec> readAnswer(const ApiResult& result, const LoopView& loop) const;
  void completeSpec(JobSpec& spec, const JobExecutor& executor);

  const WorkerConfig& config_;
  bool takeJobs_;
  int slotsOverride_;
  std::int64_t nextClaim_;
  bool claimAwaited_ = false;  // at the last pass, only nextClaim_ stood in the way of a claim
  bool accepting_ = false;
  int runningBefore_ = 0;
  const ApiClient* client_;
  PythonInfo python_;
  const Json::Value* inventory_;
  JobFileLimit* fileLimit_;
  GpuGroups gpuGroups_{config_};
  NativeRunner runner_;
  std::vector<std::unique_ptr<JobExecutor>> executors_;
};

}  // namespace tarnix

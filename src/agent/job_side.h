#pragma once

// The job side of the run loop: task slots, the announcement of what the worker takes, the
// decision whether it takes tasks now, and stopping running tasks.
//
// Claims are made from acceptAndClaim (pass step 8) once the executors exist; until then the
// worker announces and reports its state but runs no task, so the busy count stays 0.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"

namespace tarnix {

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
  };

  JobSide(const WorkerConfig& config, bool takeJobs, int slotsOverride, std::int64_t start);

  // --slots when at least 1, else the settings' slots when at least 1, else 1; at most 32.
  static int effectiveSlots(int slotsOverride, const WorkerSettings& settings);
  int effectiveSlots() const;

  // The preset codes of the task runner, in its order.
  static const std::vector<std::string>& runnerPresets();
  // The runner's presets that the settings allow, in the runner's order.
  static std::vector<std::string> offeredPresets(const WorkerSettings& settings);

  // The start-up line that says what the worker takes.
  std::string announcement() const;
  void announce() const;

  // Pass step 8: decides accepting and, when a claim is due, runs the claim cycle.
  void acceptAndClaim(const LoopView& loop);
  // Pass step 9: notices tasks that ended.
  void tasksEnded(std::int64_t now);
  // New settings: the next claim is due at once.
  void claimNow(std::int64_t now) { nextClaim_ = now; }
  // Stops every running task; withMessage logs how many were running.
  void stopTasks(bool withMessage);

  int busyCount() const;
  bool accepting() const { return accepting_; }
  bool takeJobs() const { return takeJobs_; }

 private:
  // Whether the worker would take tasks now (without the parts that only delay a claim).
  bool decideAccepting(const LoopView& loop) const;

  const WorkerConfig& config_;
  bool takeJobs_;
  int slotsOverride_;
  std::int64_t nextClaim_;
  bool accepting_ = false;
  int runningBefore_ = 0;
};

}  // namespace tarnix

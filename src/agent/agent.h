#pragma once

// Agent: the run loop of a paired worker. It reports the machine, sends heartbeats on the
// server's cadence, follows the settings and commands that come back and ends on a stop
// request, on rejection by the server or with --once after one exchange.

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "config/config.h"
#include "inventory/inventory.h"
#include "inventory/runtimes.h"
#include "net/api_client.h"
#include "net/worker_api.h"
#include "platform/power.h"
#include "platform/service_ops.h"

namespace tarnix::update {
class SelfUpdate;
}

namespace tarnix {

class JobSide;
class JobFileLimit;

// Time and machine probes of the loop; tests replace them to run the loop without waiting.
struct AgentEnvironment {
  std::function<std::int64_t()> now;           // monotonic clock, nanoseconds
  // Waits this many nanoseconds; a stop, and the machine's waking from a suspend, end it early.
  std::function<void(std::int64_t)> sleep;
  std::function<std::tm()> localTime;          // local broken-down time (working hours)
  std::function<std::pair<InventoryDoc, std::string>(const WorkerConfig&)> inventory;
  std::function<PythonInfo()> python;
  std::function<std::int64_t()> wallClock;            // seconds since the epoch
  std::function<std::uint64_t()> suspendedSeconds;    // seconds the machine slept since it started
  // The system's hold on sleep; empty: the machine cannot be held awake.
  std::function<std::unique_ptr<platform::SleepInhibitor>()> sleepInhibitor;

  // The worker's stop: the loop, the requests, the data service and the tasks end on it.
  std::stop_token stop;

  // The real clock, probes, and a sleep that the worker's stop wakes.
  static AgentEnvironment system(std::stop_token stop = {});
};

namespace agent {

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kPassSleepNs = 250'000'000;
// The longest sleep between passes while nothing runs and nothing is due: working hours that
// begin, a keep-awake hold to ask for again and a failed update to forget are seen within it (the
// claim cycle comes as often). A machine's sleep is seen at once: the loop's sleep ends when the
// machine wakes.
inline constexpr std::int64_t kIdlePassSleepNs = 10 * kNsPerSecond;
// A claim due this close to the heartbeat, before or after it, goes out with the heartbeat in one
// wake-up; both then come an interval after the same pass, so they stay together. The heartbeat
// keeps the server's cadence: only the claim moves.
inline constexpr std::int64_t kClaimJoinsHeartbeatNs = 2 * kNsPerSecond;
inline constexpr std::int64_t kRescanAfterNs = 600 * kNsPerSecond;
inline constexpr int kMaxBackoffSeconds = 300;

// Wait after the given number of consecutive failed heartbeats: 10, 20, 40, 80, 160, then 300 s.
int backoffSeconds(int failures);
// Seconds until the next heartbeat after a successful answer: 1 when it carried settings,
// else the interval the server asked for.
int secondsUntilNextHeartbeat(const net::HeartbeatAnswer& answer);
// When an idle loop wakes next (monotonic ns) for the heartbeat due at `heartbeat` and the claim
// due at `claim` (none when only the heartbeat is awaited): at the heartbeat, unless the claim is
// due more than kClaimJoinsHeartbeatNs before it. A claim already due (a task ended) is not held back.
std::int64_t idleWakeUp(std::int64_t now, std::int64_t heartbeat, std::optional<std::int64_t> claim);
// "Outside working hours (FROM-TO)" when taking jobs outside the hours; empty otherwise.
std::string workingHoursNote(const WorkerSettings& settings, bool takeJobs, const std::tm& localTime);

}  // namespace agent

class Agent {
 public:
  // serviceName: the service that runs the worker ("--service-name"), named in the self-update's advice.
  Agent(WorkerConfig& config, std::string configPath, bool service, AgentEnvironment environment,
        std::string serviceName = platform::kDefaultServiceName);

  // Runs until stopped (0), rejected by the server or not paired (3), with a new program in place
  // (75), or, with once, after one heartbeat (0 on success, 1 on failure).
  int run(bool once, bool take_jobs, int slots_override);

  void setService(bool service) { service_ = service; }
  bool service() const { return service_; }
  // The client of the loop's requests (tests shorten its limits).
  ApiClient& client() { return client_; }
  // Tests: adjusts the job side before the loop starts (for example the runner's program).
  std::function<void(class JobSide&)> configureJobs;
  // Tests: adjusts the self-update before the loop starts (its program folder and limits).
  std::function<void(update::SelfUpdate&)> configureUpdates;

 private:
  struct RunState;
  struct LoopParts;

  // Start-up steps 4 to 7: the start messages, the machine's scan and the Python found.
  void announceStart() const;
  void scanMachine(RunState& state);
  PythonInfo findPython() const;
  // Start-up step 8: the tests' hook on the job side, and its announcement.
  void prepareJobs(JobSide& jobs);
  // Pass step 1: the worker stops (0).
  int stopRun(LoopParts& parts);
  // Pass steps 8 and 9: accepting and the claim cycle, tasks that ended.
  void claimTasks(LoopParts& parts, RunState& state, std::int64_t now, const std::tm& localTime);
  // Pass step 10: the sleep before the next pass.
  std::int64_t passSleep(LoopParts& parts, const RunState& state, std::int64_t now) const;
  // Pass step 11: a rescan while no task runs, at most every 600 s.
  void refreshInventory(RunState& state, int busyCount, std::int64_t now);
  // Pass step 12: the heartbeat exchange; an exit code when the run ends with it.
  std::optional<int> heartbeat(LoopParts& parts, RunState& state, std::int64_t now, const std::tm& localTime);
  Json::Value heartbeatBody(LoopParts& parts, RunState& state, std::int64_t now, const std::tm& localTime);
  // The server refused the worker (401): tasks stop, the token goes (3).
  int rejected(LoopParts& parts, const ApiResult& result);
  // A successful answer's commands, settings and update offer.
  void handleAnswer(LoopParts& parts, RunState& state, const net::HeartbeatAnswer& answer, std::int64_t now);
  void followCommands(LoopParts& parts, RunState& state, const net::HeartbeatAnswer& answer, std::int64_t now);
  void applyNewSettings(LoopParts& parts, const Json::Value& settings, std::int64_t now);
  // The inventory, unless the server has it and did not ask for it.
  void sendInventory(RunState& state, bool asked);

  WorkerConfig& config_;
  std::string configPath_;
  bool service_;
  std::string serviceName_;
  AgentEnvironment env_;
  ApiClient client_;
};

}  // namespace tarnix

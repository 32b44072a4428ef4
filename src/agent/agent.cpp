#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

#include "agent/job_file_limit.h"
#include "agent/job_side.h"
#include "agent/keep_awake.h"
#include "config/json.h"
#include "config/paths.h"
#include "config/settings.h"
#include "data/data_service.h"
#include "log/log.h"
#include "platform/system.h"
#include "tarnix/build_constants.h"
#include "update/self_update.h"

namespace tarnix {

AgentEnvironment AgentEnvironment::system(std::stop_token stop) {
  AgentEnvironment env;
  env.stop = stop;
  env.now = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  // The loop sleeps on one sleeper for its whole life.
  env.sleep = [stop, sleeper = std::make_shared<platform::Sleeper>()](std::int64_t ns) {
    sleeper->sleep(stop, std::chrono::nanoseconds(ns));
  };
  env.localTime = [] { return platform::localTime(std::time(nullptr)); };
  env.inventory = [](const WorkerConfig& config) { return collectInventory(config); };
  env.python = [] { return detectPython(); };
  env.wallClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  env.suspendedSeconds = [] { return platform::suspendedSeconds(); };
  env.sleepInhibitor = [] { return platform::makeSleepInhibitor(KeepAwake::kReason); };
  return env;
}

namespace agent {

int backoffSeconds(int failures) {
  if (failures > 6) return kMaxBackoffSeconds;
  if (failures < 1) failures = 1;
  return std::min(5 << failures, kMaxBackoffSeconds);
}

int secondsUntilNextHeartbeat(const net::HeartbeatAnswer& answer) {
  return answer.settings.isObject() ? 1 : answer.heartbeat_seconds;
}

std::int64_t idleWakeUp(std::int64_t now, std::int64_t heartbeat, std::optional<std::int64_t> claim) {
  if (!claim) return heartbeat;
  if (*claim <= now || *claim < heartbeat - kClaimJoinsHeartbeatNs) return *claim;
  return heartbeat;
}

std::string workingHoursNote(const WorkerSettings& settings, bool takeJobs, const std::tm& localTime) {
  if (!takeJobs || insideWorkingHours(settings, localTime)) return {};
  return "Outside working hours (" + settings.hours_from + "-" + settings.hours_to + ")";
}

}  // namespace agent

namespace {

int acceleratorCount(const Json::Value& doc) {
  const Json::Value& list = doc.isObject() ? doc["accelerators"] : Json::Value::nullSingleton();
  return list.isArray() ? static_cast<int>(list.size()) : 0;
}

}  // namespace

Agent::Agent(WorkerConfig& config, std::string configPath, bool service, AgentEnvironment environment,
             std::string serviceName)
    : config_(config), configPath_(std::move(configPath)), service_(service), serviceName_(std::move(serviceName)),
      env_(std::move(environment)),
      client_(ApiClient(config, env_.stop).endingWithWorker()) {}

// The local state of one run of the loop.
struct Agent::RunState {
  RunState(bool onceOnly, bool taking, CpuTimesSample firstSample)
      : once(onceOnly), takeJobs(taking), cpuSample(firstSample) {}

  bool once;
  bool takeJobs;
  CpuTimesSample cpuSample;  // the previous reading for the usage
  InventoryDoc inventory;
  std::string inventoryHash;
  PythonInfo python;
  std::int64_t lastScan = 0;
  bool inventorySent = false;
  std::int64_t nextHeartbeat = 0;
  int failures = 0;  // consecutive failed heartbeats
  bool answered = false;  // a heartbeat was answered: the worker has the dashboard's settings
  bool pausedByCommand = false;
};

// The parts that act inside the loop, each keeping its own state.
struct Agent::LoopParts {
  data::DataService& dataService;
  JobSide& jobs;
  JobFileLimit& fileLimit;
  SleepWatch& sleepWatch;
  update::SelfUpdate& updates;
};

int Agent::run(bool once, bool take_jobs, int slots_override) {
  // ---- Start-up ----
  // 1. Not paired: nothing starts.
  if (config_.token.empty()) {
    Log::error("This worker is not paired. Run: " + platform::commandName() + " pair <CODE>");
    return 3;
  }
  // 2. The first CPU times; 3. the data role (its service stops when run returns).
  RunState state(once, take_jobs, readCpuTimes());
  data::DataService dataService(config_, env_.stop);
  data::startDataRole(dataService, config_);
  // 4. to 7. The start messages, the machine and its Python.
  announceStart();
  scanMachine(state);
  state.python = findPython();
  // 8. The job side, with the job-file limit, says what it takes.
  const std::int64_t start = env_.now();
  // The limit protects the running tasks' folders; the job side checks it before each claim.
  std::optional<JobSide> jobSide;
  JobFileLimit fileLimit(config_, [&jobSide] { return jobSide->busyJobIds(); }, start);
  JobSide& jobs = jobSide.emplace(config_, take_jobs, slots_override, start,
                                  JobSide::Collaborators{&client_, state.python, &state.inventory, &fileLimit});
  prepareJobs(jobs);
  // 9. The loop's state, the first suspended-time reading, what an earlier update left.
  state.lastScan = state.nextHeartbeat = start;
  SleepWatch sleepWatch(config_, env_.sleepInhibitor ? env_.sleepInhibitor() : nullptr, env_.suspendedSeconds,
                        env_.wallClock);
  update::UpdatePlace updatePlace = update::UpdatePlace::system();
  updatePlace.serviceName = serviceName_;
  update::SelfUpdate updates(config_, client_, env_.now, std::move(updatePlace));
  if (configureUpdates) configureUpdates(updates);
  updates.cleanUpAtStart();
  LoopParts parts{dataService, jobs, fileLimit, sleepWatch, updates};

  // ---- Passes ----
  for (;;) {
    // 1. Stop.
    if (env_.stop.stop_requested()) return stopRun(parts);
    // 2. The clocks.
    const std::int64_t now = env_.now();
    const std::tm localTime = env_.localTime();
    // 3. to 5. The update steps: a program in place restarts the worker.
    if (updates.pass(now, jobs.busyCount())) {
      dataService.stop();
      return 75;
    }
    // 6. and 7. Keep-awake and sleep detection.
    sleepWatch.pass(jobs.busyCount());
    // 8. and 9. Accepting and the claim cycle, tasks that ended.
    claimTasks(parts, state, now, localTime);
    // 10. Nothing more until the heartbeat is due.
    if (now < state.nextHeartbeat) {
      env_.sleep(passSleep(parts, state, now));
      continue;
    }
    // 11. and 12. The inventory refresh and the heartbeat.
    refreshInventory(state, jobs.busyCount(), now);
    if (const std::optional<int> code = heartbeat(parts, state, now, localTime)) return *code;
  }
}

void Agent::announceStart() const {
  Log::info(std::string("Tarnix worker ") + build::kVersion + " started as \"" + config_.worker_name +
            "\" (server " + config_.server + ")");
  if (!service_) {
    Log::info("Running in this window: press Ctrl+C to stop it (running tasks are stopped too). To run it in "
              "the background, install it as a service.");
  }
}

void Agent::scanMachine(RunState& state) {
  Log::info("Scanning this machine...");
  std::tie(state.inventory, state.inventoryHash) = env_.inventory(config_);
  Log::info("Found " + std::to_string(acceleratorCount(state.inventory)) + " accelerator(s); inventory " +
            state.inventoryHash);
}

PythonInfo Agent::findPython() const {
  PythonInfo python = env_.python();
  if (python.command.empty()) {
    Log::info("Python 3 not found: blueprint blocks cannot run here until it is installed");
    return python;
  }
  std::string path;
  for (const auto& word : python.command) path += (path.empty() ? "" : " ") + word;
  Log::info("Python " + python.version + " found (" + path + "): blueprint blocks can run here" +
            (config_.settings.allow_code ? "" : " (turned off in Worker settings)"));
  return python;
}

void Agent::prepareJobs(JobSide& jobs) {
  if (configureJobs) configureJobs(jobs);
  jobs.announce();
}

int Agent::stopRun(LoopParts& parts) {
  parts.jobs.stopTasks(true);
  parts.updates.waitForThread();
  parts.dataService.stop();
  Log::info("Stopped");
  return 0;
}

void Agent::claimTasks(LoopParts& parts, RunState& state, std::int64_t now, const std::tm& localTime) {
  JobSide::LoopView view;
  view.now = now;
  view.localTime = localTime;
  view.pausedByCommand = state.pausedByCommand;
  view.heartbeatFailures = state.failures;
  view.once = state.once;
  view.nextHeartbeat = &state.nextHeartbeat;  // brought forward when a task starts
  // A claim due soon goes out with this pass's heartbeat, not in a wake-up of its own (the first
  // claim still waits for the first answer and its settings).
  view.claimAheadNs = state.answered && now >= state.nextHeartbeat ? agent::kClaimJoinsHeartbeatNs : 0;
  view.updateWaiting = parts.updates.offerWaiting();
  parts.jobs.acceptAndClaim(view);
  parts.jobs.tasksEnded(now);
}

std::int64_t Agent::passSleep(LoopParts& parts, const RunState& state, std::int64_t now) const {
  // A task or an update thread may end at any time: the next pass sees it within a quarter second.
  if (parts.jobs.busyCount() > 0 || parts.updates.status().running.load()) return agent::kPassSleepNs;
  // Otherwise nothing is due before the heartbeat or the next claim: a stop, and the machine's
  // waking from a suspend, end the sleep early.
  const std::int64_t due = agent::idleWakeUp(now, state.nextHeartbeat, parts.jobs.awaitedClaim());
  return std::clamp(due - now, agent::kPassSleepNs, agent::kIdlePassSleepNs);
}

void Agent::refreshInventory(RunState& state, int busyCount, std::int64_t now) {
  if (busyCount > 0 || now - state.lastScan <= agent::kRescanAfterNs) return;
  auto [doc, hash] = env_.inventory(config_);
  if (hash != state.inventoryHash) {
    Log::info("Hardware or software changed; inventory " + hash);
    state.inventorySent = false;
  }
  state.inventory = std::move(doc);
  state.inventoryHash = std::move(hash);
  state.lastScan = now;
}

std::optional<int> Agent::heartbeat(LoopParts& parts, RunState& state, std::int64_t now, const std::tm& localTime) {
  net::HeartbeatAnswer answer;
  const ApiResult result = client_.heartbeat(heartbeatBody(parts, state, now, localTime), answer);
  // Refused: the worker ends. Failed: back off.
  if (result.status == 401) return rejected(parts, result);
  if (!result.ok()) {
    ++state.failures;
    const int delay = agent::backoffSeconds(state.failures);
    Log::warn("Heartbeat failed (" + result.failureText() + "); retrying in " + std::to_string(delay) + " s");
    if (state.once) return 1;
    state.nextHeartbeat = now + delay * agent::kNsPerSecond;
    return std::nullopt;
  }
  // Answered: commands, settings, the update offer, then the inventory.
  if (state.failures > 0) Log::info("Connected again after " + std::to_string(state.failures) + " failed attempt(s)");
  handleAnswer(parts, state, answer, now);
  sendInventory(state, answer.send_inventory);
  if (state.once) return 0;
  state.nextHeartbeat = now + agent::secondsUntilNextHeartbeat(answer) * agent::kNsPerSecond;
  state.failures = 0;
  state.answered = true;
  parts.sleepWatch.heartbeatSucceeded();
  return std::nullopt;
}

Json::Value Agent::heartbeatBody(LoopParts& parts, RunState& state, std::int64_t now, const std::tm& localTime) {
  const int busy = parts.jobs.busyCount();
  Json::Value body(Json::objectValue);
  body["state"] = busy > 0 ? "busy" : (!state.takeJobs || parts.jobs.accepting()) ? "idle" : "paused";
  body["slots"] = parts.jobs.effectiveSlots();
  body["running"] = busy;
  body["settings_version"] = config_.settings.version;
  if (!config_.settings_error.empty()) body["settings_error"] = config_.settings_error;
  body["service"] = service_;
  body["version"] = build::kVersion;
  parts.updates.addToHeartbeat(body, busy);
  body["uptime_s"] = Json::UInt64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, uptimeSeconds())));
  body["inventory_hash"] = state.inventoryHash;
  // The usage since the previous reading, with the working-hours note.
  Json::Value usage = collectUsage(state.cpuSample);
  const std::string note = agent::workingHoursNote(config_.settings, state.takeJobs, localTime);
  if (!note.empty()) usage["note"] = note;
  body["usage"] = usage;
  parts.dataService.addReports(body, config_.settings);
  body["data_folder"] = DataLayout::dataFolder(config_.data_folder);
  parts.fileLimit.addToHeartbeat(now, body);
  parts.jobs.gpuGroups().addToHeartbeat(body);
  parts.sleepWatch.addToHeartbeat(body);
  return body;
}

int Agent::rejected(LoopParts& parts, const ApiResult& result) {
  Log::error("The server no longer accepts this worker (" + result.message + ")");
  parts.jobs.stopTasks(false);
  // The update ends too, and is waited for: nothing reads the configuration while it changes.
  parts.updates.stop();
  parts.updates.waitForThread();
  const std::string refused = std::exchange(config_.token, std::string());
  try {
    // A token paired anew meanwhile is not the one refused: it stays.
    updateConfig(configPath_, [&](WorkerConfig& saved) {
      if (saved.token != refused) return false;
      saved.token.clear();
      keepCaBundleOption(config_, saved);
      return true;
    });
  } catch (const std::exception& e) {
    Log::warn(e.what());
  }
  return 3;
}

void Agent::handleAnswer(LoopParts& parts, RunState& state, const net::HeartbeatAnswer& answer, std::int64_t now) {
  followCommands(parts, state, answer, now);
  if (answer.settings.isObject()) applyNewSettings(parts, answer.settings, now);
  if (answer.update.isObject()) parts.updates.handleOffer(answer.update);
}

void Agent::followCommands(LoopParts& parts, RunState& state, const net::HeartbeatAnswer& answer, std::int64_t now) {
  bool paused = false;
  std::string pauseReason;
  for (const auto& command : answer.commands) {
    if (command.type == "pause") {
      if (!paused) pauseReason = command.reason;
      paused = true;
    } else if (command.type == "forget" || command.type == "forget_jobs" || command.type == "wipe") {
      parts.fileLimit.cleanForCommand(command, now);
    } else {
      Log::debug("Ignoring unknown command '" + command.type + "'");
    }
  }
  if (paused == state.pausedByCommand) return;
  Log::info(paused ? "Paused by the dashboard: " + pauseReason : std::string("Resumed by the dashboard"));
  state.pausedByCommand = paused;
}

void Agent::applyNewSettings(LoopParts& parts, const Json::Value& settings, std::int64_t now) {
  const std::string summary = applySettings(config_, configPath_, settings);
  if (!summary.empty()) Log::info(summary);
  parts.dataService.applySettings(config_.settings);
  parts.fileLimit.check(now, true);
  parts.jobs.claimNow(now);
}

void Agent::sendInventory(RunState& state, bool asked) {
  if (!asked && state.inventorySent) return;
  const ApiResult sent = client_.sendInventory(state.inventory);
  if (!sent.ok()) {
    Log::warn("Could not send the inventory: " + sent.failureText());
    return;
  }
  Log::info("Inventory sent: " + std::to_string(jsonInt(sent.body, "accelerators", 0)) + " accelerator(s)");
  state.inventorySent = true;
}

}  // namespace tarnix

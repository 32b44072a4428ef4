#include "agent/agent.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "agent/job_file_limit.h"
#include "agent/job_side.h"
#include "agent/keep_awake.h"
#include "config/paths.h"
#include "config/settings.h"
#include "data/data_service.h"
#include "log/log.h"
#include "platform/system.h"
#include "tarnix/build_constants.h"
#include "update/self_update.h"

namespace tarnix {

AgentEnvironment AgentEnvironment::system() {
  AgentEnvironment env;
  env.now = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  env.sleep = [](std::int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
  env.localTime = [] { return platform::localTime(std::time(nullptr)); };
  env.stopRequested = [] { return tarnix::stopRequested.load(); };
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

int integerMember(const Json::Value& body, const char* key) {
  if (!body.isObject() || !body[key].isInt()) return 0;
  return body[key].asInt();
}

}  // namespace

Agent::Agent(WorkerConfig& config, std::string configPath, bool service)
    : Agent(config, std::move(configPath), service, AgentEnvironment::system()) {}

Agent::Agent(WorkerConfig& config, std::string configPath, bool service, AgentEnvironment environment)
    : config_(config), configPath_(std::move(configPath)), service_(service), env_(std::move(environment)),
      client_(ApiClient(config).endingWithWorker()) {}

int Agent::run(bool once, bool take_jobs, int slots_override) {
  using agent::kNsPerSecond;

  // ---- Start-up ----
  if (config_.token.empty()) {
    Log::error("This worker is not paired. Run: tarnix-worker pair <CODE>");
    return 3;
  }
  CpuTimesSample cpuSample = readCpuTimes();
  // The data role starts here; the service stops when run returns.
  data::DataService dataService(config_);
  data::startDataRole(dataService, config_);
  Log::info(std::string("Tarnix worker ") + build::kVersion + " started as \"" + config_.worker_name +
            "\" (server " + config_.server + ")");
  if (!service_) {
    Log::info("Running in this window: press Ctrl+C to stop it (running tasks are stopped too). To run it in "
              "the background, install it as a service.");
  }
  Log::info("Scanning this machine...");
  auto [inventory, inventoryHash] = env_.inventory(config_);
  Log::info("Found " + std::to_string(acceleratorCount(inventory)) + " accelerator(s); inventory " + inventoryHash);
  PythonInfo python = env_.python();
  if (python.command.empty()) {
    Log::info("Python 3 not found: blueprint blocks cannot run here until it is installed");
  } else {
    std::string path;
    for (const auto& word : python.command) path += (path.empty() ? "" : " ") + word;
    Log::info("Python " + python.version + " found (" + path + "): blueprint blocks can run here" +
              (config_.settings.allow_code ? "" : " (turned off in Worker settings)"));
  }

  const std::int64_t start = env_.now();
  JobSide jobs(config_, take_jobs, slots_override, start);
  jobs.setClient(&client_);
  jobs.setPython(python);
  jobs.setInventory(&inventory);
  JobFileLimit fileLimit(config_, [&jobs] { return jobs.busyJobIds(); }, start);
  jobs.setJobFileLimit(&fileLimit);
  if (configureJobs) configureJobs(jobs);
  jobs.announce();

  std::int64_t lastScan = start;
  bool inventorySent = false;
  std::int64_t nextHeartbeat = start;
  int failures = 0;
  bool pausedByCommand = false;
  SleepWatch sleepWatch(config_, env_.sleepInhibitor ? env_.sleepInhibitor() : nullptr, env_.suspendedSeconds,
                        env_.wallClock);
  update::SelfUpdate updates(config_, client_, env_.now);
  if (configureUpdates) configureUpdates(updates);
  updates.cleanUpAtStart();

  // ---- Passes ----
  for (;;) {
    if (env_.stopRequested()) {
      jobs.stopTasks(true);
      updates.waitForThread();
      dataService.stop();
      Log::info("Stopped");
      return 0;
    }
    const std::int64_t now = env_.now();
    if (updates.pass(now, jobs.busyCount())) {
      dataService.stop();
      return 75;
    }
    sleepWatch.pass(jobs.busyCount());

    const std::tm localTime = env_.localTime();
    JobSide::LoopView view;
    view.now = now;
    view.localTime = localTime;
    view.pausedByCommand = pausedByCommand;
    view.heartbeatFailures = failures;
    view.once = once;
    view.nextHeartbeat = &nextHeartbeat;
    view.updateWaiting = updates.offerWaiting();
    jobs.acceptAndClaim(view);
    jobs.tasksEnded(now);

    if (now < nextHeartbeat) {
      env_.sleep(agent::kPassSleepNs);
      continue;
    }

    // Inventory refresh, only while idle and at most every 600 s.
    if (jobs.busyCount() == 0 && now - lastScan > agent::kRescanAfterNs) {
      auto [doc, hash] = env_.inventory(config_);
      if (hash != inventoryHash) {
        Log::info("Hardware or software changed; inventory " + hash);
        inventorySent = false;
      }
      inventory = std::move(doc);
      inventoryHash = std::move(hash);
      lastScan = now;
    }

    // Heartbeat body.
    const int busy = jobs.busyCount();
    Json::Value body(Json::objectValue);
    body["state"] = busy > 0 ? "busy" : (!take_jobs || jobs.accepting()) ? "idle" : "paused";
    body["slots"] = jobs.effectiveSlots();
    body["running"] = busy;
    body["settings_version"] = config_.settings.version;
    if (!config_.settings_error.empty()) body["settings_error"] = config_.settings_error;
    body["service"] = service_;
    body["version"] = build::kVersion;
    updates.addToHeartbeat(body, busy);
    body["uptime_s"] = Json::UInt64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, uptimeSeconds())));
    body["inventory_hash"] = inventoryHash;
    Json::Value usage = collectUsage(cpuSample);
    std::string note = agent::workingHoursNote(config_.settings, take_jobs, localTime);
    if (!note.empty()) usage["note"] = note;
    body["usage"] = usage;
    dataService.addReports(body, config_.settings);
    body["data_folder"] = config_.data_folder.empty() ? WorkerPaths::defaultDataFolder() : config_.data_folder;
    fileLimit.addToHeartbeat(now, body);
    jobs.gpuGroups().addToHeartbeat(body);
    sleepWatch.addToHeartbeat(body);

    net::HeartbeatAnswer answer;
    ApiResult result = client_.heartbeat(body, answer);

    if (result.status == 401) {
      Log::error("The server no longer accepts this worker (" + result.message + ")");
      jobs.stopTasks(false);
      const std::string refused = std::exchange(config_.token, std::string());
      try {
        // A token paired anew meanwhile is not the one refused: it stays.
        updateConfig(configPath_, [&](WorkerConfig& saved) {
          if (saved.token != refused) return false;
          saved.token.clear();
          return true;
        });
      } catch (const std::exception& e) {
        Log::warn(e.what());
      }
      return 3;
    }
    if (!result.ok()) {
      ++failures;
      const int delay = agent::backoffSeconds(failures);
      Log::warn("Heartbeat failed (" + result.failureText() + "); retrying in " + std::to_string(delay) + " s");
      if (once) return 1;
      nextHeartbeat = now + delay * kNsPerSecond;
      continue;
    }

    if (failures > 0) Log::info("Connected again after " + std::to_string(failures) + " failed attempt(s)");

    // Commands.
    bool paused = false;
    std::string pauseReason;
    for (const auto& command : answer.commands) {
      if (command.type == "pause") {
        if (!paused) pauseReason = command.reason;
        paused = true;
      } else if (command.type == "forget" || command.type == "forget_jobs" || command.type == "wipe") {
        fileLimit.cleanForCommand(command, now);
      } else {
        Log::debug("Ignoring unknown command '" + command.type + "'");
      }
    }
    if (paused != pausedByCommand) {
      if (paused) {
        Log::info("Paused by the dashboard: " + pauseReason);
      } else {
        Log::info("Resumed by the dashboard");
      }
      pausedByCommand = paused;
    }

    // Settings.
    if (answer.settings.isObject()) {
      std::string summary = applySettings(config_, configPath_, answer.settings);
      if (!summary.empty()) Log::info(summary);
      dataService.applySettings(config_.settings);
      fileLimit.check(now, true);
      jobs.claimNow(now);
    }

    if (answer.update.isObject()) updates.handleOffer(answer.update);

    // Inventory.
    if (answer.send_inventory || !inventorySent) {
      ApiResult sent = client_.sendInventory(inventory);
      if (sent.ok()) {
        Log::info("Inventory sent: " + std::to_string(integerMember(sent.body, "accelerators")) + " accelerator(s)");
        inventorySent = true;
      } else {
        Log::warn("Could not send the inventory: " + sent.failureText());
      }
    }

    if (once) return 0;
    nextHeartbeat = now + agent::secondsUntilNextHeartbeat(answer) * kNsPerSecond;
    failures = 0;
    sleepWatch.heartbeatSucceeded();
  }
}

}  // namespace tarnix

#pragma once

// Keep-awake and sleep detection: holds the machine awake as the settings ask (always, while
// tasks run, or never), says when that changes, notices when the machine slept anyway and
// reports both in the heartbeat. Runs on the loop's thread.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/power.h"

namespace tarnix {

// The system's keep-awake request, held or released, and what came of it.
class KeepAwake {
 public:
  // The reason the system shows for the request.
  static constexpr const char* kReason = "Tarnix worker: ready to run tasks (Worker settings: Keep this machine awake)";

  // Without an inhibitor the machine cannot be held awake.
  explicit KeepAwake(std::unique_ptr<platform::SleepInhibitor> inhibitor);
  ~KeepAwake();  // releases a held request
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Holds or releases; while wanted but not held, every call tries again.
  void set(bool want);
  // Wanted but refused: the system is asked again at once, not when its refusal has stood long
  // enough (a task started).
  void askAgain();
  bool held() const { return held_; }
  // "off", "on", "starting" while the system has not answered, or "unavailable: " and why.
  const std::string& status() const { return status_; }

 private:
  std::unique_ptr<platform::SleepInhibitor> inhibitor_;
  bool held_ = false;
  std::string status_ = "off";
};

// Pass steps 6 and 7 of the run loop.
class SleepWatch {
 public:
  // A gap between two readings of the suspended time above this is a sleep.
  static constexpr std::uint64_t kSleepThresholdSeconds = 5;

  // Takes the first suspended-time reading. suspendedSeconds: seconds the machine has been
  // suspended since it started; wallSeconds: seconds since the epoch.
  SleepWatch(const WorkerConfig& config, std::unique_ptr<platform::SleepInhibitor> inhibitor,
             std::function<std::uint64_t()> suspendedSeconds, std::function<std::int64_t()> wallSeconds);

  // Holds or releases as the settings want with busy tasks running, says what changed, and
  // notices a sleep since the last pass.
  void pass(int busyCount);
  // "keep_awake" always, "slept" when a sleep was noticed since the last successful heartbeat.
  void addToHeartbeat(Json::Value& body) const;
  // A heartbeat went through: the noticed sleep has been reported.
  void heartbeatSucceeded() { sleptSeconds_ = 0; }

  const std::string& reportedStatus() const { return reported_; }
  // The warning for a sleep of the given seconds.
  static std::string sleepWarning(std::uint64_t seconds, const std::string& keepAwakeSetting,
                                  const std::string& reportedStatus);

 private:
  void keepAwake(int busyCount);
  void announce();
  void detectSleep();

  const WorkerConfig& config_;
  KeepAwake awake_;
  std::function<std::uint64_t()> suspendedSeconds_;
  std::function<std::int64_t()> wallSeconds_;
  std::string reported_ = "off";
  int busyCount_ = 0;  // at the last pass
  std::uint64_t previousReading_ = 0;
  std::uint64_t sleptSeconds_ = 0;
  std::int64_t sleptUntil_ = 0;
};

}  // namespace tarnix

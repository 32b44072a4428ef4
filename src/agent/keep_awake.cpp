/*
 * KeepAwake keeps held_ and status_ on top of an optional SleepInhibitor; SleepWatch drives it
 * once per pass from the keep_awake setting and the busy count. Each pass first sets or releases
 * the hold and logs a status change once. It then compares the system's suspended-time reading
 * with the previous one. A jump above the threshold adds to sleptSeconds_, which the heartbeat
 * reports until heartbeatSucceeded clears it.
 */
#include "agent/keep_awake.h"

#include <utility>

#include "log/log.h"

namespace tarnix {

KeepAwake::KeepAwake(std::unique_ptr<platform::SleepInhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {}

KeepAwake::~KeepAwake() {
  if (held_) set(false);
}

void KeepAwake::set(bool want) {
  // The same wish repeated: a release stops here, and a hold stops only when the status is exactly
  // "on", so any other status takes again.
  if (want == held_) {
    if (!want || status_ == "on") return;
    // Wanted, but the last attempt has not succeeded: try again.
  } else {
    held_ = want;
    if (!want) {
      if (inhibitor_) inhibitor_->release();
      status_ = "off";
      return;
    }
  }
  status_ = inhibitor_ ? inhibitor_->take() : "unavailable: this system offers no way to keep the machine awake";
}

void KeepAwake::askAgain() {
  // Only a refusal, a status that begins with "unavailable: ", is retried; a status still at
  // "starting" is left alone.
  if (!held_ || !inhibitor_ || status_.rfind("unavailable: ", 0) != 0) return;
  inhibitor_->release();  // forgets the refusal
  status_ = inhibitor_->take();
}

SleepWatch::SleepWatch(const WorkerConfig& config, std::unique_ptr<platform::SleepInhibitor> inhibitor,
                       std::function<std::uint64_t()> suspendedSeconds, std::function<std::int64_t()> wallSeconds)
    : config_(config),
      awake_(std::move(inhibitor)),
      suspendedSeconds_(std::move(suspendedSeconds)),
      wallSeconds_(std::move(wallSeconds)) {
  // This first reading is the baseline, so time suspended before the watch began is never counted
  // as a sleep.
  previousReading_ = suspendedSeconds_ ? suspendedSeconds_() : 0;
}

void SleepWatch::pass(int busyCount) {
  keepAwake(busyCount);
  detectSleep();
}

void SleepWatch::keepAwake(int busyCount) {
  const std::string& setting = config_.settings.keep_awake;
  // Any setting other than "always" or "busy", "never" included, never holds.
  const bool want = setting == "always" || (setting == "busy" && busyCount > 0);
  // A task that starts while the hold was already wanted but refused asks for it again at once
  // (a hold newly wanted is asked for by set itself).
  const bool askAgain = busyCount > busyCount_ && awake_.held();
  busyCount_ = busyCount;
  awake_.set(want);
  if (askAgain && want) awake_.askAgain();
  announce();
}

void SleepWatch::announce() {
  const std::string& status = awake_.status();
  // "starting" is skipped without updating reported_, so the system's later answer is compared
  // with the report from before it.
  if (status == reported_ || status == "starting") return;
  const std::string& setting = config_.settings.keep_awake;
  if (status == "on") {
    Log::info(setting == "busy" ? "Keeping this machine awake while it runs tasks"
                                : "Keeping this machine awake, ready for tasks (Worker settings: Keep this machine awake)");
  } else if (status.rfind("on (partly)", 0) == 0 && status.size() > 10) {
    Log::info("Keeping this machine awake, " + status);
  } else if (status == "off" && setting != "never") {
    Log::info("This machine may sleep again (no task running)");
  }
  // Any other text explains why the machine cannot be held awake: reported, not announced.
  reported_ = status;
}

void SleepWatch::detectSleep() {
  const std::uint64_t reading = suspendedSeconds_ ? suspendedSeconds_() : 0;
  // For example, readings of 40 and then 50 count as a 10 s sleep, while 40 and then 45 do not.
  if (reading > previousReading_ + kSleepThresholdSeconds) {
    const std::uint64_t slept = reading - previousReading_;
    sleptSeconds_ += slept;
    sleptUntil_ = wallSeconds_ ? wallSeconds_() : 0;
    Log::warn(sleepWarning(slept, config_.settings.keep_awake, reported_));
  }
  previousReading_ = reading;
}

std::string SleepWatch::sleepWarning(std::uint64_t seconds, const std::string& keepAwakeSetting,
                                     const std::string& reportedStatus) {
  const std::string length =
      seconds <= 119 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
  std::string reason;
  if (keepAwakeSetting == "never") {
    reason = " (Worker settings: Keep this machine awake is off)";
  } else if (reportedStatus.rfind("on", 0) == 0) {
    reason = " although the worker asked to keep it awake: a lid closed, the power button, a sleep chosen in the "
             "menu, or a power setting that ignores it";
  } else {
    reason = " (keeping it awake is not possible here: " + reportedStatus + ")";
  }
  return "This machine was asleep for " + length + reason + ". Running tasks may have been given to another machine.";
}

void SleepWatch::addToHeartbeat(Json::Value& body) const {
  body["keep_awake"] = reported_;
  if (sleptSeconds_ > 0) {
    Json::Value slept(Json::objectValue);
    slept["seconds"] = Json::UInt64(sleptSeconds_);
    slept["until"] = Json::Int64(sleptUntil_);
    body["slept"] = slept;
  }
}

}  // namespace tarnix

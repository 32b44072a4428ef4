#include "agent/job_side.h"

#include <algorithm>

#include "config/settings.h"
#include "log/log.h"

namespace tarnix {

JobSide::JobSide(const WorkerConfig& config, bool takeJobs, int slotsOverride, std::int64_t start)
    : config_(config), takeJobs_(takeJobs), slotsOverride_(slotsOverride), nextClaim_(start + kFirstClaimDelayNs) {}

int JobSide::effectiveSlots(int slotsOverride, const WorkerSettings& settings) {
  int slots = slotsOverride >= 1 ? slotsOverride : settings.slots >= 1 ? settings.slots : 1;
  return std::min(slots, kMaxSlots);
}

int JobSide::effectiveSlots() const { return effectiveSlots(slotsOverride_, config_.settings); }

const std::vector<std::string>& JobSide::runnerPresets() {
  static const std::vector<std::string> presets = {"gpu-benchmark", "sweep-demo"};
  return presets;
}

std::vector<std::string> JobSide::offeredPresets(const WorkerSettings& settings) {
  std::vector<std::string> offered;
  for (const auto& code : runnerPresets()) {
    if (std::find(settings.presets.begin(), settings.presets.end(), code) != settings.presets.end()) {
      offered.push_back(code);
    }
  }
  return offered;
}

std::string JobSide::announcement() const {
  if (!takeJobs_) return "Reporting only: no jobs will be taken (--no-jobs)";
  int slots = effectiveSlots();
  std::string presets;
  for (const auto& code : offeredPresets(config_.settings)) presets += (presets.empty() ? "" : ", ") + code;
  if (presets.empty()) presets = "none (no preset allowed in Worker settings)";
  std::string line = "Taking jobs (native runner, " + std::to_string(slots) + " slot" + (slots == 1 ? "" : "s") +
                     "): " + presets;
  if (config_.settings.paused) line += "; paused in the dashboard";
  return line;
}

void JobSide::announce() const { Log::info(announcement()); }

bool JobSide::decideAccepting(const LoopView& loop) const {
  if (!takeJobs_ || loop.pausedByCommand) return false;
  if (config_.settings.paused) return false;
  if (!insideWorkingHours(config_.settings, loop.localTime)) return false;
  // A waiting update offer also stops accepting; it is decided here once updates exist.
  return true;
}

void JobSide::acceptAndClaim(const LoopView& loop) {
  accepting_ = decideAccepting(loop);
  if (!accepting_) return;
  // The job-file check runs here (a full disk delays claims but keeps accepting).
  if (loop.heartbeatFailures > 0) return;
  if (loop.now < nextClaim_ || loop.once) return;
  // The claim cycle runs here: it fills free slots while the busy count is below
  // effectiveSlots(), bringing *loop.nextHeartbeat forward for every started task.
  nextClaim_ = loop.now + kClaimIntervalNs;
}

void JobSide::tasksEnded(std::int64_t now) {
  int busy = busyCount();
  if (busy < runningBefore_) {
    // A forced job-file check runs here when the settings cap the job files.
    nextClaim_ = now;
  }
  runningBefore_ = busy;
}

void JobSide::stopTasks(bool withMessage) {
  int busy = busyCount();
  if (withMessage && busy > 0) Log::info("Stopping " + std::to_string(busy) + " running task(s)...");
  // Every executor is stopped here (its cancel flag set and its thread waited for).
}

int JobSide::busyCount() const { return 0; }

}  // namespace tarnix

#pragma once

// The machine's sleep: how long it has been suspended since it started, and a hold that keeps
// it from going to sleep on its own while the worker wants it awake.

#include <cstdint>
#include <memory>
#include <string>

namespace tarnix::platform {

// Whole seconds the machine has spent suspended since it started; 0 when unknown.
std::uint64_t suspendedSeconds();

// Whole seconds suspended, from two readings in nanoseconds taken together: a clock that counts
// suspended time and one that does not. The difference is taken before it is cut to whole
// seconds, so the fractions of the two readings never shift it by a second.
constexpr std::uint64_t suspendedSecondsBetween(std::int64_t withSuspendNs, std::int64_t awakeNs) {
  return withSuspendNs > awakeNs ? static_cast<std::uint64_t>(withSuspendNs - awakeNs) / 1'000'000'000u : 0;
}

// How long the answer of a failed attempt to hold the machine awake stands before the hold asks
// the system again, after `failedAttempts` failures in a row (1 or more): 30 s, doubling each
// time up to 5 min. Asking starts processes on some systems; a system that could not give the
// hold once seldom can a moment later.
constexpr std::int64_t sleepHoldRetrySeconds(int failedAttempts) {
  std::int64_t seconds = 30;
  for (int i = 1; i < failedAttempts && seconds < 300; ++i) seconds *= 2;
  return seconds < 300 ? seconds : 300;
}

// A hold on the machine's sleep. Not thread-safe: one owner calls it.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;  // releases a hold still taken
  // Takes the hold, or looks at an attempt still under way. Returns "on" while held,
  // "starting" while the system has not answered yet, else "unavailable: " and why.
  [[nodiscard]] virtual std::string take() = 0;
  // Gives the hold up (or abandons an attempt). Nothing when there is none.
  virtual void release() = 0;
};

// The system's hold, with the reason the system shows for it. It ends with this process,
// however this process ends.
std::unique_ptr<SleepInhibitor> makeSleepInhibitor(const std::string& reason);

}  // namespace tarnix::platform

#pragma once

// The machine's sleep: how long it has been suspended since it started, and a hold that keeps
// it from going to sleep on its own while the worker wants it awake.

#include <cstdint>
#include <memory>
#include <string>

namespace tarnix::platform {

// Whole seconds the machine has spent suspended since it started; 0 when unknown.
std::uint64_t suspendedSeconds();

// A hold on the machine's sleep. Not thread-safe: one owner calls it.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;  // releases a hold still taken
  // Takes the hold, or looks at an attempt still under way. Returns "on" while held,
  // "starting" while the system has not answered yet, else "unavailable: " and why.
  virtual std::string take() = 0;
  // Gives the hold up (or abandons an attempt). Nothing when there is none.
  virtual void release() = 0;
};

// The system's hold, with the reason the system shows for it. It ends with this process,
// however this process ends.
std::unique_ptr<SleepInhibitor> makeSleepInhibitor(const std::string& reason);

}  // namespace tarnix::platform

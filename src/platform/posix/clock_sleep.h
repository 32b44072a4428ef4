#pragma once

// The sleep that every POSIX system has: a condition variable's wait on the monotonic clock, which
// does not count the time the machine is suspended. Linux's Sleeper falls back to it when its own
// wait cannot be set up (no descriptors left); macOS has no other yet.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarnix::platform {

inline bool sleepOnMonotonicClock(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> lock(mutex);
  return !woken.wait_for(lock, stop, duration, [&stop] { return stop.stop_requested(); });
}

}  // namespace tarnix::platform

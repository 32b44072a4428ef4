#pragma once

// The wait of runChild, the same on every system: the program ends by itself, its time limit
// passes, or the caller cancels.

#include <atomic>
#include <functional>

namespace tarnix::platform::detail {

enum class ChildEnd { ByItself, TimeLimit, Canceled };

// Calls endedWithin(200) (true: the program has ended) until the program ends, timeoutSeconds
// (0: no limit) have passed since the call, or cancel is set.
ChildEnd waitForChild(const std::function<bool(int milliseconds)>& endedWithin, int timeoutSeconds,
                      const std::atomic<bool>& cancel);

}  // namespace tarnix::platform::detail

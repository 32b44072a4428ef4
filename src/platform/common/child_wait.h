#pragma once

// The wait of runChild, the same on every system: the program ends by itself, its time limit
// passes, or the caller cancels.

#include <functional>

#include "platform/cancel_flag.h"

namespace tarnix::platform::detail {

enum class ChildEnd { ByItself, TimeLimit, Canceled };

// Waits through endedWithin(milliseconds) (true: the program has ended; false: the time passed
// or the wait was woken; -1: no limit) until the program ends, timeoutSeconds (0: no limit) have
// passed since the call, or cancel is set. The caller's endedWithin is woken by a watch of
// cancel that it registered before this call.
ChildEnd waitForChild(const std::function<bool(int milliseconds)>& endedWithin, int timeoutSeconds,
                      const CancelFlag& cancel);

}  // namespace tarnix::platform::detail

#include "platform/common/child_wait.h"

#include <algorithm>
#include <chrono>

namespace tarnix::platform::detail {

namespace {

// The longest single wait: a time limit of any size is still reached in bounded steps.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);

}  // namespace

ChildEnd waitForChild(const std::function<bool(int milliseconds)>& endedWithin, int timeoutSeconds,
                      const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const bool canceled = cancel.load();
    int wait = -1;
    if (canceled) {
      wait = 0;  // only whether it has ended already
    } else if (timeoutSeconds > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - (std::chrono::steady_clock::now() - start));
      wait = static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kLongestWait).count());
    }
    if (endedWithin(wait)) return ChildEnd::ByItself;
    if (timeoutSeconds > 0 && std::chrono::steady_clock::now() - start >= limit) return ChildEnd::TimeLimit;
    if (canceled || cancel.load()) return ChildEnd::Canceled;
  }
}

}  // namespace tarnix::platform::detail

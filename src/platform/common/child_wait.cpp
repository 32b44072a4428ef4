#include "platform/common/child_wait.h"

#include <chrono>

namespace tarnix::platform::detail {

ChildEnd waitForChild(const std::function<bool(int milliseconds)>& endedWithin, int timeoutSeconds,
                      const std::atomic<bool>& cancel) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (endedWithin(200)) return ChildEnd::ByItself;
    if (timeoutSeconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(timeoutSeconds)) {
      return ChildEnd::TimeLimit;
    }
    if (cancel.load()) return ChildEnd::Canceled;
  }
}

}  // namespace tarnix::platform::detail

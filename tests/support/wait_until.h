#pragma once

// Waiting for something another thread or process brings about, with a time limit. Plain C++:
// the helper programs that tests start use it as the tests do (eventually.h wraps it for
// GoogleTest).

#include <chrono>
#include <thread>

namespace tarnix::test {

// Checks `condition` until it holds (true) or `limit` has passed (false), sleeping `interval`
// between checks.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace tarnix::test

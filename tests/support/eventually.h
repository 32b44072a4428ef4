#pragma once

// Waiting in tests for something another thread or process brings about.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarnix::test {

// Checks `condition` until it holds or `limit` has passed, sleeping `interval` between checks.
// Succeeds when the condition held; the failure says what was awaited and for how long, so a
// test asserts with EXPECT_TRUE / ASSERT_TRUE, and one that only waits ignores the result.
template <typename Condition>
::testing::AssertionResult eventually(Condition&& condition, std::chrono::milliseconds limit, const std::string& what,
                                      std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(interval);
  }
  return ::testing::AssertionFailure() << "still waiting after " << limit.count() << " ms for " << what;
}

}  // namespace tarnix::test

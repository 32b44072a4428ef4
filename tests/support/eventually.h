#pragma once

// Waiting in tests for something another thread or process brings about.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "wait_until.h"

namespace tarnix::test {

// Checks `condition` until it holds or `limit` has passed, sleeping `interval` between checks.
// Succeeds when the condition held; the failure says what was awaited and for how long, so a
// test asserts with EXPECT_TRUE / ASSERT_TRUE, and one that only waits ignores the result.
template <typename Condition>
::testing::AssertionResult eventually(Condition&& condition, std::chrono::milliseconds limit, const std::string& what,
                                      std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  if (waitUntil(std::forward<Condition>(condition), limit, interval)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still waiting after " << limit.count() << " ms for " << what;
}

}  // namespace tarnix::test

// The worker's one sleep: the whole duration, or until the stop, whichever comes first.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/system.h"

namespace tarnix {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct SleepCase {
  std::string name;
  milliseconds duration;
  bool stopBefore = false;
  std::optional<milliseconds> stopAfter;  // requested from another thread
  bool noStopState = false;               // a token of no stop source
  bool wholeDuration = false;             // what the sleep returns
  milliseconds atLeast{0}, below{0};      // how long it took
};

TEST(Sleep, EndsAfterTheDurationOrAtTheStop) {
  const SleepCase cases[] = {
      {"the whole duration", milliseconds(60), false, std::nullopt, false, true, milliseconds(60), milliseconds(30000)},
      {"a stop during it", milliseconds(60000), false, milliseconds(50), false, false, milliseconds(50),
       milliseconds(30000)},
      {"a stop before it", milliseconds(60000), true, std::nullopt, false, false, milliseconds(0), milliseconds(30000)},
      {"no stop state", milliseconds(40), false, std::nullopt, true, true, milliseconds(40), milliseconds(30000)},
      {"nothing to sleep", milliseconds(0), false, std::nullopt, false, true, milliseconds(0), milliseconds(30000)},
      {"a stop and nothing to sleep", milliseconds(0), true, std::nullopt, false, false, milliseconds(0),
       milliseconds(30000)},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    std::jthread stopper;
    if (c.stopAfter) {
      stopper = std::jthread([&stop, after = *c.stopAfter] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    }
    const auto started = Clock::now();
    const bool whole = platform::sleepUnlessStopped(c.noStopState ? std::stop_token() : stop.get_token(), c.duration);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    EXPECT_EQ(whole, c.wholeDuration);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

// Stops that come at any moment of a short sleep, as it starts, waits and ends, on one sleeper:
// each sleep returns, and a stop that came during one is not seen by the next.
TEST(Sleep, StopsAtAnyMomentOfShortSleeps) {
  platform::Sleeper sleeper;
  for (int i = 0; i < 300; ++i) {
    std::stop_source stop;
    std::jthread stopper([&stop, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 150));
      stop.request_stop();
    });
    sleeper.sleep(stop.get_token(), std::chrono::microseconds(i % 5 * 200));
  }
  EXPECT_TRUE(sleeper.sleep(std::stop_source().get_token(), milliseconds(1)));
}

std::ptrdiff_t openDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

// A sleeper holds the same descriptors asleep and awake, so a count of the worker's descriptors
// does not depend on the moment it is taken.
TEST(Sleep, ASleeperOpensNothingToSleep) {
  // Under wine /proc/self/fd is wine's own, which opens what it needs as threads start.
  if (platform::osName() != "linux") GTEST_SKIP() << "Linux counts its descriptors in /proc/self/fd";
  platform::Sleeper sleeper;
  const auto awake = openDescriptors();
  std::stop_source stop;
  std::jthread sleeping([&] { sleeper.sleep(stop.get_token(), milliseconds(60000)); });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(openDescriptors(), awake);
  stop.request_stop();
}

}  // namespace
}  // namespace tarnix

// The sleep hold through a fake systemd-inhibit, and the suspended-time reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "../inventory/fake_tools.h"
#include "fake_inhibit.h"
#include "platform/power.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// take() until the system has answered.
std::string answer(platform::SleepInhibitor& inhibitor) {
  // take() reports "starting" while the answer is pending. This polls up to 100 more times and
  // returns what it last saw, so a hold that never answers fails the comparison instead of hanging
  // the test.
  std::string status = inhibitor.take();
  for (int i = 0; i < 100 && status == "starting"; ++i) status = inhibitor.take();
  return status;
}

}  // namespace

TEST(SleepInhibitor, HeldUntilReleasedOrDestroyed) {
  FakeTools tools;
  TempDir dir;
  const std::string lock = dir.file("lock"), record = dir.file("record");
  // The fake systemd-inhibit writes its arguments to record and holds lock while it runs, so
  // lockHeld(lock) shows whether a hold is in place.
  writeFakeSystemdInhibit(tools.path(), lock, record);
  {
    auto inhibitor = platform::makeSleepInhibitor("Testing: keep awake");
    EXPECT_EQ(answer(*inhibitor), "on");
    EXPECT_TRUE(lockHeld(lock));
    EXPECT_EQ(inhibitor->take(), "on");  // looking again takes nothing new
    // Exactly one line is expected in record, so the second take() above started no second run.
    EXPECT_EQ(readFile(record),
              "take --what=sleep:idle --mode=block --who=Tarnix worker --why=Testing: keep awake /bin/sh -c echo "
              "tarnix-sleep-lock-taken && exec sleep infinity\n");
    inhibitor->release();
    EXPECT_FALSE(lockHeld(lock));  // released before release() returns
    inhibitor->release();          // nothing held: nothing happens
    // After a release(), a later take() starts a fresh hold.
    EXPECT_EQ(answer(*inhibitor), "on");
    EXPECT_TRUE(lockHeld(lock));
  }
  // Leaving the scope destroys the inhibitor, and that must release the lock too.
  EXPECT_FALSE(lockHeld(lock));
}

TEST(SleepInhibitor, WhyItCannotBeHeld) {
  struct Case {
    const char* says;  // empty: no systemd-inhibit at all
    const char* status;
  } cases[] = {
      {"", "unavailable: systemd-inhibit is not installed"},
      {"Failed to connect to bus: No such file or directory",
       "unavailable: the login manager is not reachable (Failed to connect to bus: No such file or directory)"},
      {"Failed to inhibit: Access denied", "unavailable: the login manager refused the sleep lock (Failed to inhibit: "
                                           "Access denied)"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    TempDir dir;
    // With says empty no fake is written, so systemd-inhibit is not found. Otherwise the fake
    // answers with the text in says.
    if (*c.says) writeFakeSystemdInhibit(tools.path(), dir.file("lock"), dir.file("record"), c.says);
    auto inhibitor = platform::makeSleepInhibitor("Testing");
    EXPECT_EQ(answer(*inhibitor), c.status);
    // The answer stands for a while: asking again starts nothing; after a release it does.
    EXPECT_EQ(answer(*inhibitor), c.status);
    inhibitor->release();
    EXPECT_EQ(answer(*inhibitor), c.status);
    if (*c.says) {
      const std::string record = readFile(dir.file("record"));
      // Two runs are expected: the first take() and the one after release(). The repeated answer()
      // in between reused the standing result.
      EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
    }
  }
}

TEST(SleepInhibitor, AFailedAnswerStandsLongerAfterEachFailure) {
  // The wait starts at 30 seconds and doubles with each failure up to a cap of 300. Four failures
  // give 30·2³ = 240; five would give 480 and are capped at 300.
  const std::pair<int, std::int64_t> cases[] = {{1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 300}, {6, 300}, {1000, 300}};
  for (const auto& [failures, seconds] : cases) {
    EXPECT_EQ(platform::sleepHoldRetrySeconds(failures), seconds) << failures;
  }
}

TEST(SuspendedSeconds, ReadsTheKernelClocks) {
  const std::uint64_t first = platform::suspendedSeconds();
  const std::uint64_t second = platform::suspendedSeconds();
  // Two reads in a row never go down, and the value stays under ten years of seconds.
  EXPECT_GE(second, first);
  EXPECT_LT(second, 10u * 365 * 24 * 3600);
}

TEST(SuspendedSeconds, TheDifferenceIsTakenBeforeTheSecondsAreCut) {
  // Subtracting the nanosecond clocks before dividing gives 105.2 − 100.9 = 4.3 s, cut to 4.
  // Cutting each clock to whole seconds first would give 105 − 100 = 5. A clock with suspend that
  // is behind the awake one gives 0.
  constexpr std::int64_t kNs = 1'000'000'000;
  struct Case {
    std::int64_t withSuspendNs;
    std::int64_t awakeNs;
    std::uint64_t seconds;
  } cases[] = {
      {105 * kNs + 200'000'000, 100 * kNs + 900'000'000, 4},  // whole seconds apart: 5
      {106 * kNs + 900'000'000, 100 * kNs + 950'000'000, 5},  // whole seconds apart: 6
      {106 * kNs, 100 * kNs, 6},
      {100 * kNs + 5, 100 * kNs + 5, 0},
      {99 * kNs, 100 * kNs, 0},  // never negative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::suspendedSecondsBetween(c.withSuspendNs, c.awakeNs), c.seconds) << c.withSuspendNs;
  }
}

// The record by which a service that is restarted after every failure still ends a crash loop,
// while updates always bring the new program up.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/service_runs.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::service;
using tarnix::test::readFile;
using tarnix::test::writeFile;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kHour = 3600;

// One start after another, each run ending with its result; how many of them ran.
struct Sequence {
  std::string what;
  std::vector<int> results;  // -1: the run crashed (wrote no end)
  int ran;
};

TEST(ServiceRuns, UpdatesAlwaysComeBackWhileACrashLoopEnds) {
  const std::vector<Sequence> cases = {
      {"ten updates in a day", {75, 75, 75, 75, 75, 75, 75, 75, 75, 75}, 10},
      {"two crashes, then updates", {-1, -1, 75, 75, 75}, 5},
      {"updates, then a crash loop", {75, 75, -1, -1, -1, -1}, 5},
      {"errors count as crashes", {1, 1, 1, 0}, 3},
      {"an update between crashes does not forgive them", {-1, 75, -1, -1, 0}, 4},
      {"stops are not failures", {0, 0, 0, 0}, 4},
  };
  for (const Sequence& c : cases) {
    ServiceRuns record;
    int ran = 0;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      const StartDecision decision = decideStart(parseRuns(runsText(record)), kNow + static_cast<std::int64_t>(i) * 60);
      record = decision.runs;
      if (!decision.run) {
        EXPECT_EQ(decision.message, "The worker failed 3 times within a day: the service stays stopped until it is "
                                    "started again (look at this log first).")
            << c.what;
        break;
      }
      ++ran;
      if (c.results[i] >= 0) record = afterRun(record, c.results[i]);
    }
    EXPECT_EQ(ran, c.ran) << c.what;
  }
}

TEST(ServiceRuns, OldFailuresAreForgottenAndAHoldEndsWithTheNextStart) {
  ServiceRuns record;
  record.ended = "running";
  record.failures = {kNow - 25 * kHour, kNow - 2 * kHour};
  StartDecision decision = decideStart(record, kNow);
  EXPECT_TRUE(decision.run);
  EXPECT_EQ(decision.runs.failures, (std::vector<std::int64_t>{kNow - 2 * kHour, kNow}));

  decision.runs.ended = "running";  // a third crash within the day: held
  decision = decideStart(decision.runs, kNow + 60);
  EXPECT_FALSE(decision.run);
  EXPECT_EQ(decision.runs.ended, "held");
  // Started again by hand (or with the machine): it runs, the failures forgotten.
  decision = decideStart(decision.runs, kNow + 120);
  EXPECT_TRUE(decision.run);
  EXPECT_TRUE(decision.runs.failures.empty());
}

TEST(ServiceRuns, TheRecordAroundARun) {
  test::TempDir dir;
  const std::string record = dir.file("worker.json.runs");
  int calls = 0;
  auto crash = [&] {
    ++calls;
    throw std::runtime_error("crash");
    return 0;
  };
  auto clock = [] { return kNow; };
  // A missing or damaged record reads as a clean stop.
  writeFile(record, "ended \x01\nfailure x\n");
  EXPECT_EQ(parseRuns(readFile(record)).ended, "stopped");
  for (int i = 0; i < 2; ++i) EXPECT_THROW(runWithServiceRuns(record, crash, clock), std::runtime_error);
  EXPECT_EQ(readFile(record), "ended running\nfailure " + std::to_string(kNow) + "\n");
  EXPECT_EQ(runWithServiceRuns(record, [] { return 75; }, clock), 75);
  EXPECT_EQ(readFile(record), "ended update\nfailure " + std::to_string(kNow) + "\nfailure " + std::to_string(kNow) + "\n");
  EXPECT_THROW(runWithServiceRuns(record, crash, clock), std::runtime_error);  // the third crash
  EXPECT_EQ(runWithServiceRuns(record, crash, clock), 0);  // noticed at the next start: not run again
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(parseRuns(readFile(record)).ended, "held");
}

}  // namespace

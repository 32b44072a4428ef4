// The pure pieces of the run loop and the job side: back-off, cadence, slots, presets,
// the announcement and the accepting decision.

#include <gtest/gtest.h>

#include <optional>

#include "agent/agent.h"
#include "agent/job_side.h"

using namespace tarnix;

namespace {

// Only hour and minute are set and every other field is zero, which is all the working-hours rules
// below read.
std::tm at(int hour, int minute) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

}  // namespace

TEST(AgentTiming, BackoffDoublesUpTo300Seconds) {
  // Ten seconds, doubled per failure: after five failures 160 doubles to 320, which is capped at
  // 300.
  const int expected[] = {10, 20, 40, 80, 160, 300, 300, 300, 300};
  for (int failures = 1; failures <= 9; ++failures) {
    EXPECT_EQ(agent::backoffSeconds(failures), expected[failures - 1]) << failures;
  }
  // A huge failure count still yields the cap instead of overflowing.
  EXPECT_EQ(agent::backoffSeconds(1000000), 300);
}

// heartbeat_seconds is clamped to 10..600 (5 becomes 10, 1000 becomes 600). A missing or
// non-numeric value gives 30. An object under "settings" brings the next heartbeat to 1 s, while a
// string or null there changes nothing.
TEST(AgentTiming, NextHeartbeatAfterAnAnswer) {
  struct Case {
    const char* answer;
    int seconds;
  } cases[] = {
      {R"({"heartbeat_seconds": 5})", 10},
      {R"({"heartbeat_seconds": 1000})", 600},
      {R"({})", 30},
      {R"({"heartbeat_seconds": "20"})", 30},
      {R"({"heartbeat_seconds": 45})", 45},
      {R"({"heartbeat_seconds": 45, "settings": {}})", 1},
      {R"({"heartbeat_seconds": 45, "settings": "slots=3"})", 45},
      {R"({"settings": null})", 30},
  };
  for (const auto& c : cases) {
    Json::Value v;
    Json::Reader().parse(c.answer, v);
    EXPECT_EQ(agent::secondsUntilNextHeartbeat(net::readHeartbeatAnswer(v)), c.seconds) << c.answer;
  }
}

// Now is 10 s. A claim that falls near the heartbeat, 28 s or 32 s against 30 s, waits for the
// heartbeat. One far before it (12 s) wakes up on its own. One far after (40 s) gives way to the
// heartbeat. A claim due now or overdue wakes up at its own time.
TEST(AgentTiming, AClaimDueNearTheHeartbeatWaitsForIt) {
  constexpr std::int64_t s = agent::kNsPerSecond;
  struct Case {
    const char* name;
    std::int64_t heartbeat;
    std::optional<std::int64_t> claim;
    std::int64_t wakeUp;
  } cases[] = {
      {"no claim awaited", 30 * s, std::nullopt, 30 * s},
      {"a claim long before the heartbeat", 30 * s, 12 * s, 12 * s},
      {"a claim just before the heartbeat", 30 * s, 28 * s, 30 * s},
      {"a claim just after the heartbeat", 30 * s, 32 * s, 30 * s},
      {"a claim long after the heartbeat", 30 * s, 40 * s, 30 * s},
      {"a claim due now (a task ended)", 11 * s, 10 * s, 10 * s},
      {"a claim overdue", 11 * s, 9 * s, 9 * s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent::idleWakeUp(10 * s, c.heartbeat, c.claim), c.wakeUp) << c.name;
  }
}

// A note appears only in "window" mode, while jobs are taken (the second argument) and the time is
// outside the window. The window 22:00-06:00 wraps past midnight, so 23:30 is inside it.
TEST(AgentTiming, WorkingHoursNote) {
  WorkerSettings s;
  s.hours_mode = "window";
  s.hours_from = "22:00";
  s.hours_to = "06:00";
  EXPECT_EQ(agent::workingHoursNote(s, true, at(12, 0)), "Outside working hours (22:00-06:00)");
  EXPECT_EQ(agent::workingHoursNote(s, true, at(23, 30)), "");
  EXPECT_EQ(agent::workingHoursNote(s, false, at(12, 0)), "");
  s.hours_mode = "always";
  EXPECT_EQ(agent::workingHoursNote(s, true, at(12, 0)), "");
}

TEST(JobSide, BuiltInTasksShareTheProcessorsBetweenSlots) {
  struct Case {
    int processors;
    int slots;
    int expected;
  } cases[] = {{8, 2, 4}, {8, 1, 8}, {7, 2, 3}, {2, 2, 1}, {1, 4, 1}, {16, 32, 1}, {0, 1, 1}, {4, 0, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(JobSide::builtinTaskThreads(c.processors, c.slots), c.expected) << c.processors << " / " << c.slots;
  }
}

TEST(JobSide, EffectiveSlots) {
  struct Case {
    int override_;
    int settings;
    int expected;
  } cases[] = {{0, 0, 1}, {0, 3, 3}, {2, 5, 2}, {50, 1, 32}, {-4, 7, 7}, {0, 40, 32}};
  for (const auto& c : cases) {
    WorkerSettings s;
    s.slots = c.settings;
    EXPECT_EQ(JobSide::effectiveSlots(c.override_, s), c.expected) << c.override_ << " " << c.settings;
  }
}

TEST(JobSide, OfferedPresetsFollowTheRunnerOrder) {
  WorkerSettings s;
  // With no preset allowed nothing is offered. Unknown names are dropped, and the result follows
  // the runner's order, not the settings' order.
  EXPECT_TRUE(JobSide::offeredPresets(NativeRunner(), s).empty());
  s.presets = {"sweep-demo", "unknown-preset", "gpu-benchmark"};
  EXPECT_EQ(JobSide::offeredPresets(NativeRunner(), s), (std::vector<std::string>{"gpu-benchmark", "sweep-demo"}));
}

TEST(JobSide, Announcement) {
  WorkerConfig config;
  // A slot count of 0 is announced as 1 slot, and "slot" is pluralised from 2 up. A pause set in
  // the settings is appended after the preset list. With jobs off, the announcement names
  // --no-jobs instead.
  EXPECT_EQ(JobSide(config, true, 0, 0).announcement(),
            "Taking jobs (native runner, 1 slot): none (no preset allowed in Worker settings)");
  config.settings.presets = {"sweep-demo", "gpu-benchmark"};
  config.settings.paused = true;
  EXPECT_EQ(JobSide(config, true, 3, 0).announcement(),
            "Taking jobs (native runner, 3 slots): gpu-benchmark, sweep-demo; paused in the dashboard");
  EXPECT_EQ(JobSide(config, false, 3, 0).announcement(), "Reporting only: no jobs will be taken (--no-jobs)");
}

TEST(JobSide, AcceptingDecision) {
  WorkerConfig config;
  // A fresh JobSide is built at each call, so no state carries over from one decision to the next.
  auto accepting = [&](bool takeJobs, bool pausedByCommand, std::tm local) {
    JobSide jobs(config, takeJobs, 0, 0);
    JobSide::LoopView view;
    view.localTime = local;
    view.pausedByCommand = pausedByCommand;
    jobs.acceptAndClaim(view);
    return jobs.accepting();
  };
  EXPECT_TRUE(accepting(true, false, at(12, 0)));
  EXPECT_FALSE(accepting(false, false, at(12, 0)));
  EXPECT_FALSE(accepting(true, true, at(12, 0)));
  config.settings.hours_mode = "window";
  config.settings.hours_from = "08:00";
  config.settings.hours_to = "17:00";
  EXPECT_TRUE(accepting(true, false, at(12, 0)));
  // The window's end is exclusive: at 17:00 the worker no longer accepts.
  EXPECT_FALSE(accepting(true, false, at(17, 0)));
  config.settings.hours_mode = "always";
  // A pause in the settings stops accepting just as a pause by command does.
  config.settings.paused = true;
  EXPECT_FALSE(accepting(true, false, at(12, 0)));
  // Failed heartbeats or --once hold claims back but the worker still accepts.
  config.settings.paused = false;
  JobSide jobs(config, true, 0, 0);
  JobSide::LoopView view;
  view.localTime = at(12, 0);
  view.heartbeatFailures = 2;
  view.once = true;
  jobs.acceptAndClaim(view);
  EXPECT_TRUE(jobs.accepting());
  // Accepting is still true, but no task was claimed.
  EXPECT_EQ(jobs.busyCount(), 0);
}

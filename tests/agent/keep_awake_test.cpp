// Keep-awake and sleep detection with a scripted hold and injected suspended-time readings.

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "agent/keep_awake.h"
#include "log/log.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// A hold whose answers are scripted; it counts what it was asked.
struct Calls {
  int takes = 0;
  int releases = 0;
  std::deque<std::string> answers;  // the last one repeats
};

// The test owns Calls and must keep it alive as long as the inhibitor. take() pops an answer only
// while more than one is left, so answers must never be empty.
class ScriptedInhibitor : public platform::SleepInhibitor {
 public:
  explicit ScriptedInhibitor(Calls* calls) : calls_(calls) {}
  std::string take() override {
    ++calls_->takes;
    std::string answer = calls_->answers.front();
    if (calls_->answers.size() > 1) calls_->answers.pop_front();
    return answer;
  }
  void release() override { ++calls_->releases; }

 private:
  Calls* calls_;
};

class SleepWatchTest : public ::testing::Test {
 protected:
  // The watch reads suspended and wall through the lambdas on every pass, so a test simulates a
  // sleep by moving them between passes.
  SleepWatchTest() { Log::setFile(dir.file("worker.log")); }
  ~SleepWatchTest() override { Log::setFile(""); }

  SleepWatch watch() {
    return SleepWatch(config, std::make_unique<ScriptedInhibitor>(&calls), [this] { return suspended; },
                      [this] { return wall; });
  }
  std::string log() const { return readFile(dir.file("worker.log")); }
  // The log lines since the last call, without their time stamps.
  std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    const std::string all = log();
    for (size_t start = seen, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      // Each log line begins with a 21-character time stamp, which is cut off. seen makes the next
      // call return only the lines written since this one.
      lines.push_back(all.substr(start + 21, end - start - 21));
    }
    seen = all.size();
    return lines;
  }

  TempDir dir;
  WorkerConfig config;
  // Each hold answers "on" unless a test scripts otherwise. The settings default to "always", as
  // the announcement test relies on.
  Calls calls{0, 0, {"on"}};
  // Suspended time in seconds. Only its growth between readings counts as sleep.
  std::uint64_t suspended = 1000;
  // Wall-clock seconds. The heartbeat's "until" takes the value from the latest pass that saw a
  // sleep.
  std::int64_t wall = 1'800'000'000;
  size_t seen = 0;
};

}  // namespace

TEST(KeepAwake, HoldsReleasesAndRetries) {
  struct Step {
    bool want;
    const char* answer;  // what the system answers when asked
    const char* status;
    int takes;
    int releases;
  } steps[] = {
      {false, "on", "off", 0, 0},
      {true, "starting", "starting", 1, 0},
      {true, "on", "on", 2, 0},
      {true, "on", "on", 2, 0},  // held: nothing asked
      {false, "on", "off", 2, 1},
      {false, "on", "off", 2, 1},
      {true, "unavailable: no login manager", "unavailable: no login manager", 3, 1},
      {true, "unavailable: no login manager", "unavailable: no login manager", 4, 1},  // every pass again
      {true, "on", "on", 5, 1},
  };
  Calls calls;
  calls.answers = {"on"};
  {
    KeepAwake awake(std::make_unique<ScriptedInhibitor>(&calls));
    EXPECT_EQ(awake.status(), "off");
    for (const auto& s : steps) {
      calls.answers = {s.answer};
      awake.set(s.want);
      EXPECT_EQ(awake.status(), s.status) << s.want << " " << s.answer;
      EXPECT_EQ(calls.takes, s.takes) << s.want << " " << s.answer;
      EXPECT_EQ(calls.releases, s.releases) << s.want << " " << s.answer;
    }
  }
  // Destruction while the hold is on releases it, making the second release.
  EXPECT_EQ(calls.releases, 2);  // held when destroyed

  // Without an inhibitor, the status explains why the machine cannot be kept awake.
  KeepAwake none(nullptr);
  none.set(true);
  EXPECT_EQ(none.status(), "unavailable: this system offers no way to keep the machine awake");
}

TEST(SleepWatchText, SleepWarning) {
  const std::string tail = ". Running tasks may have been given to another machine.";
  struct Case {
    std::uint64_t seconds;
    const char* setting;
    const char* status;
    std::string text;
  } cases[] = {
      {6, "always", "on", "This machine was asleep for 6 s although the worker asked to keep it awake: a lid closed, "
                          "the power button, a sleep chosen in the menu, or a power setting that ignores it" + tail},
      {119, "never", "off", "This machine was asleep for 119 s (Worker settings: Keep this machine awake is off)" + tail},
      {120, "never", "off", "This machine was asleep for 2 min (Worker settings: Keep this machine awake is off)" + tail},
      {180, "busy", "unavailable: the login manager is not reachable",
       "This machine was asleep for 3 min (keeping it awake is not possible here: unavailable: the login manager is "
       "not reachable)" + tail},
      {3599, "always", "on (partly) display only", "This machine was asleep for 59 min although the worker asked to "
                                                   "keep it awake: a lid closed, the power button, a sleep chosen in "
                                                   "the menu, or a power setting that ignores it" + tail},
  };
  // Under 120 s the length is given in seconds. From 120 s up it is given in whole minutes rounded
  // down, so 3599 s is 59 min. "always" with a status starting "on" blames a lid, button or power
  // setting; "never" points at the setting; any other status is quoted.
  for (const auto& c : cases) EXPECT_EQ(SleepWatch::sleepWarning(c.seconds, c.setting, c.status), c.text);
}

// The argument to pass is the number of running tasks. With "busy" nothing is asked while none
// runs. The first task gets "starting" silently, and the next pass asks again, gets "on" and
// announces it. When the count drops to 0 the hold is released and that is announced.
TEST_F(SleepWatchTest, BusyHoldsWhileTasksRun) {
  config.settings.keep_awake = "busy";
  auto w = watch();
  w.pass(0);
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(calls.takes, 0);
  calls.answers = {"starting", "on"};
  w.pass(1);
  EXPECT_TRUE(newLines().empty());  // "starting" is not announced
  w.pass(2);
  EXPECT_EQ(newLines(), std::vector<std::string>{"INFO  Keeping this machine awake while it runs tasks"});
  w.pass(1);
  w.pass(0);
  EXPECT_EQ(newLines(), std::vector<std::string>{"INFO  This machine may sleep again (no task running)"});
  EXPECT_EQ(calls.takes, 2);
  EXPECT_EQ(calls.releases, 1);
  Json::Value body(Json::objectValue);
  w.addToHeartbeat(body);
  EXPECT_EQ(body["keep_awake"].asString(), "off");
  EXPECT_FALSE(body.isMember("slept"));
}

TEST_F(SleepWatchTest, ARefusedHoldIsAskedForAgainWhenATaskStarts) {
  struct Pass {
    int busy;
    int takes;
    int releases;
  };
  struct Case {
    const char* setting;
    std::vector<Pass> passes;
  } cases[] = {
      // Wanted all along: a task's start asks again beside the pass's own asking.
      {"always", {{0, 1, 0}, {0, 2, 0}, {1, 4, 1}, {1, 5, 1}, {2, 7, 2}, {1, 8, 2}}},
      // Wanted from the first task on: that start is the pass's own first asking.
      {"busy", {{0, 0, 0}, {1, 1, 0}, {1, 2, 0}, {2, 4, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    config.settings.keep_awake = c.setting;
    calls = Calls{0, 0, {"unavailable: no login manager"}};
    SleepWatch w = watch();
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      w.pass(c.passes[i].busy);
      EXPECT_EQ(calls.takes, c.passes[i].takes) << "pass " << i;
      EXPECT_EQ(calls.releases, c.passes[i].releases) << "pass " << i;
    }
    // After repeated refusals the reported status is still the refusal's text.
    EXPECT_EQ(w.reportedStatus(), "unavailable: no login manager");
  }
}

TEST_F(SleepWatchTest, AnnouncementsBySetting) {
  auto w = watch();  // "always"
  w.pass(0);
  EXPECT_EQ(newLines(), std::vector<std::string>{
                            "INFO  Keeping this machine awake, ready for tasks (Worker settings: Keep this machine awake)"});
  // Turning the setting off makes the hold off, and that is logged only when it was caused by the
  // settings.
  config.settings.keep_awake = "never";
  w.pass(0);
  EXPECT_TRUE(newLines().empty());  // off because of the settings: nothing to say
  config.settings.keep_awake = "always";
  // A partial hold is announced with its own status text.
  calls.answers = {"on (partly) the display may still sleep"};
  w.pass(0);
  EXPECT_EQ(newLines(), std::vector<std::string>{"INFO  Keeping this machine awake, on (partly) the display may still sleep"});
  // A refusal is reported in the heartbeat, retried every pass, never announced.
  config.settings.keep_awake = "never";
  w.pass(0);
  config.settings.keep_awake = "always";
  calls.answers = {"unavailable: the login manager is not reachable"};
  // Five passes each ask again and get the refusal, yet no line is logged. Only the heartbeat
  // shows it.
  for (int i = 0; i < 5; ++i) w.pass(0);
  EXPECT_TRUE(newLines().empty());
  Json::Value body(Json::objectValue);
  w.addToHeartbeat(body);
  EXPECT_EQ(body["keep_awake"].asString(), "unavailable: the login manager is not reachable");
}

TEST_F(SleepWatchTest, SleepsAreNoticedAndReportedOnce) {
  config.settings.keep_awake = "never";
  auto w = watch();
  // Gaps of 5 s are not sleeps, and they are not added together either: 5+5 would reach 10 s.
  suspended += 5;  // 5 s: not a sleep, and not carried over
  w.pass(0);
  suspended += 5;
  w.pass(0);
  EXPECT_TRUE(newLines().empty());
  Json::Value body(Json::objectValue);
  w.addToHeartbeat(body);
  EXPECT_FALSE(body.isMember("slept"));

  // A gap of 6 s and one of 180 s are each logged, the second as 3 min.
  suspended += 6;
  wall += 100;
  w.pass(0);
  suspended += 180;
  wall += 200;
  w.pass(0);
  EXPECT_EQ(newLines(), (std::vector<std::string>{
                            "WARN  This machine was asleep for 6 s (Worker settings: Keep this machine awake is off). "
                            "Running tasks may have been given to another machine.",
                            "WARN  This machine was asleep for 3 min (Worker settings: Keep this machine awake is off). "
                            "Running tasks may have been given to another machine."}));
  // The heartbeat reports the sum of the sleeps, 6+180 = 186 s, and the wall time of the latest
  // pass, 100+200 = 300 s after the start.
  w.addToHeartbeat(body);
  EXPECT_EQ(body["slept"]["seconds"].asUInt64(), 186u);
  EXPECT_EQ(body["slept"]["until"].asInt64(), 1'800'000'300);
  // After a successful heartbeat the sleeps are cleared, so the next body carries none.
  w.heartbeatSucceeded();
  Json::Value next(Json::objectValue);
  w.addToHeartbeat(next);
  EXPECT_FALSE(next.isMember("slept"));
}

// The two kernel clocks read with fractions of a second that differ, 250 ms of a pass between
// the readings: a sleep of exactly 5 s is never a sleep, and one of exactly 6 s is reported as
// 6 s, whatever the fractions.
TEST_F(SleepWatchTest, FractionsOfTheClockReadingsNeverShiftASleepByASecond) {
  constexpr std::int64_t kNs = 1'000'000'000;
  constexpr std::int64_t kPassNs = 250'000'000;
  struct Case {
    std::int64_t bootNs;   // the clock that counts suspended time, at the first reading
    std::int64_t awakeNs;  // the clock that does not
    std::int64_t sleptNs;
    const char* warning;   // "" for none
  } cases[] = {
      {105 * kNs + 900'000'000, 100 * kNs + 100'000'000, 5 * kNs, ""},  // in whole seconds: 6
      {105 * kNs + 100'000'000, 100 * kNs + 800'000'000, 5 * kNs, ""},
      {105 * kNs + 100'000'000, 100 * kNs + 800'000'000, 6 * kNs, "6 s"},  // in whole seconds: 5
      {105 * kNs + 900'000'000, 100 * kNs + 100'000'000, 6 * kNs, "6 s"},
      {100 * kNs, 100 * kNs, 5 * kNs, ""},
  };
  config.settings.keep_awake = "never";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bootNs) + " " + std::to_string(c.awakeNs) + " " + std::to_string(c.sleptNs));
    // Case 1 worked through: the clocks read 105.9 s and 100.1 s. After 0.25 s and a 5 s sleep
    // they read 111.15 s and 100.35 s. Truncating each clock separately would give 105-100 = 5 and
    // then 111-100 = 11, a 6 s sleep where 5 s happened. The expected result, no warning, rules
    // out that reading.
    suspended = platform::suspendedSecondsBetween(c.bootNs, c.awakeNs);
    auto w = watch();
    suspended = platform::suspendedSecondsBetween(c.bootNs + kPassNs + c.sleptNs, c.awakeNs + kPassNs);
    w.pass(0);
    const std::vector<std::string> lines = newLines();
    // An empty warning string means no line is expected.
    if (*c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(std::string("WARN  This machine was asleep for ") + c.warning + " (", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

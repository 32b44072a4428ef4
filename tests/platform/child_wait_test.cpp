// The wait of a running program: how long each wait asks for, and what ends it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/cancel_flag.h"
#include "platform/common/child_wait.h"

using tarnix::platform::CancelFlag;
using tarnix::platform::detail::ChildEnd;
using tarnix::platform::detail::waitForChild;

namespace {

// The answers of the program's wait, in turn; after the last, the program has ended. Each call
// may set the cancel first, as a cancel arriving during that wait does (and so wakes it).
struct ScriptedWait {
  struct Step {
    bool cancelDuring = false;
    bool ended = false;
  };
  std::vector<Step> steps;
  CancelFlag* cancel = nullptr;
  std::vector<int> asked;  // the milliseconds of each wait

  bool operator()(int milliseconds) {
    asked.push_back(milliseconds);
    if (asked.size() > steps.size()) return true;
    const Step& step = steps[asked.size() - 1];
    if (step.cancelDuring) cancel->store(true);
    return step.ended;
  }
};

}  // namespace

TEST(ChildWait, EndsOnWhatComesFirstAndWaitsWithoutSlices) {
  struct Case {
    const char* name;
    bool canceledBefore;
    std::vector<ScriptedWait::Step> steps;
    ChildEnd end;
    std::vector<int> asked;
  };
  const std::vector<Case> cases = {
      {"ends by itself: one wait without limit", false, {{false, true}}, ChildEnd::ByItself, {-1}},
      {"a wake without a cancel waits again", false, {{false, false}, {false, true}}, ChildEnd::ByItself, {-1, -1}},
      {"a cancel during the wait ends it", false, {{true, false}}, ChildEnd::Canceled, {-1}},
      {"canceled before: only whether it ended", true, {{false, false}}, ChildEnd::Canceled, {0}},
      {"canceled before but already ended", true, {{false, true}}, ChildEnd::ByItself, {0}},
  };
  for (const Case& c : cases) {
    CancelFlag cancel{c.canceledBefore};
    ScriptedWait wait{c.steps, &cancel, {}};
    EXPECT_EQ(waitForChild(std::ref(wait), 0, cancel), c.end) << c.name;
    EXPECT_EQ(wait.asked, c.asked) << c.name;
  }
}

// With a time limit, a wait asks for the time left, and the limit ends the program's wait.
TEST(ChildWait, WaitsForTheTimeLeftOfTheLimit) {
  CancelFlag cancel;
  std::vector<int> asked;
  const ChildEnd end = waitForChild(
      [&](int milliseconds) {
        asked.push_back(milliseconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return false;
      },
      1, cancel);
  EXPECT_EQ(end, ChildEnd::TimeLimit);
  ASSERT_FALSE(asked.empty());
  EXPECT_GT(asked.front(), 900);
  EXPECT_LE(asked.front(), 1000);
}

TEST(CancelFlag, WakesItsWatchesWhileTheyLive) {
  CancelFlag cancel;
  int woken = 0;
  {
    const CancelFlag::Watch watch(cancel, [&] { ++woken; });
    cancel.store(false);  // clearing wakes nobody
    EXPECT_EQ(woken, 0);
    cancel = true;
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(cancel.load());
  }
  cancel.store(true);  // the watch has ended
  EXPECT_EQ(woken, 1);
}

// The run loop's side of a self-update: which offers are taken, what the heartbeat says, when the
// update thread starts, the hour a failure holds the worker back, and the loop that restarts
// into a new program. Clocks are injected, so the hour passes at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/agent.h"
#include "config/json.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "inventory/sha256.h"
#include "log/log.h"
#include "test_support.h"
#include "update/self_update.h"
#include "json_text.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

// The fake clock counts in nanoseconds, so 3600 * kSecond is one hour and env.sleep below takes
// nanoseconds as well.
constexpr std::int64_t kSecond = 1'000'000'000;

// This is the lowercase hex SHA-256 of the exact bytes of text. Offers carry it so that it matches
// the program the fake server sends.
std::string sha256Text(const std::string& text) {
  Sha256 hash;
  hash.update(text.data(), text.size());
  return hash.finalHex();
}

// The fixture builds a fake platform that serves the worker routes, a config pointing at that
// platform, and a program folder holding a script that prints version 0.13.2. It also sends the
// log to a file that logged() searches.
class SelfUpdateTest : public ::testing::Test {
 protected:
  // dir and serverDir are declared before server, so serverDir exists when the server is built
  // from its path.
  SelfUpdateTest() : server({.folder = serverDir.path()}), client(config) {
    fake::serveWorker(server);
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_test_token";
    config.worker_name = "test-box";
    config.data_folder = dir.file("data");
    client.timeoutCapMs = 10000;
    fs::create_directories(dir.file("program"));
    place.programFolder = dir.file("program");
    place.platformTag = "linux-x64";
    // A one-second limit keeps the check of a new program short in these tests.
    place.checkTimeoutSeconds = 1;
    writeScript(place.programFile(), "#!/bin/sh\necho 'tarnix-worker 0.13.2'\n");
    Log::setFile(dir.file("worker.log"));
  }
  ~SelfUpdateTest() override { Log::setFile(""); }

  // The update reads the time through this lambda, so advancing the atomic clock moves the
  // update's time at once. The tests change config and see the change in the same update, but they
  // change place only before making a new update.
  std::unique_ptr<update::SelfUpdate> makeUpdate() {
    return std::make_unique<update::SelfUpdate>(config, client, [this] { return clock.load(); }, place);
  }
  // The result holds only the members that addToHeartbeat adds to an empty object. busy stands for
  // the number of running tasks.
  Json::Value heartbeat(const update::SelfUpdate& updates, int busy) const {
    Json::Value body(Json::objectValue);
    updates.addToHeartbeat(body, busy);
    return body;
  }
  // The expected text must end a line, so a message that is only the start of a longer logged line
  // does not match.
  bool logged(const std::string& line) const {
    return readFile(dir.file("worker.log")).find(line + "\n") != std::string::npos;
  }

  TempDir dir;
  TempDir serverDir;
  fake::FakePlatform server;
  WorkerConfig config;
  ApiClient client;
  update::UpdatePlace place;
  // The clock starts at 1000 s, not zero. It is atomic because the server's handlers and the
  // update read it while the test advances it.
  std::atomic<std::int64_t> clock{1000 * kSecond};
};

}  // namespace

// Parts are compared as numbers, so 0.13.10 beats the running 0.13.2. The per-platform sha256 wins
// over a top-level one. An offer with no object for linux-x64 is still taken, with an empty sha.
// Offers at the same or a lower version, or with a missing, empty, non-numeric or non-string
// version, are refused.
TEST_F(SelfUpdateTest, WhichOffersAreTaken) {
  struct Case {
    const char* offer;
    bool taken;
    const char* sha;
  };
  const Case cases[] = {
      {R"({"version": "0.13.10", "binary": {"linux-x64": {"sha256": "ab12"}}})", true, "ab12"},
      {R"({"version": "0.14", "binary": {"linux-x64": {"sha256": "cd34", "size": 5}}, "sha256": "ffff"})", true, "cd34"},
      {R"({"version": "0.14", "binary": {"windows-x64": {"sha256": "cd34"}}})", true, ""},
      {R"({"version": "0.14", "binary": {"linux-x64": "cd34"}})", true, ""},
      {R"({"version": "0.13.2", "binary": {"linux-x64": {"sha256": "ab12"}}})", false, ""},
      {R"({"version": "0.13.1"})", false, ""},
      {R"({"version": "latest"})", false, ""},
      {R"({"version": ""})", false, ""},
      {R"({"version": 14})", false, ""},
      {R"({"binary": {"linux-x64": {"sha256": "ab12"}}})", false, ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh update, because a waiting offer makes later offers be ignored.
    auto updates = makeUpdate();
    updates->handleOffer(parseJsonText(c.offer));
    EXPECT_EQ(updates->offerWaiting(), c.taken) << c.offer;
    EXPECT_EQ(updates->offer().binary_sha256, c.sha) << c.offer;
  }
  // Of all the offers, only the first (0.13.10) gives the expected log line.
  EXPECT_TRUE(logged("INFO  Tarnix offers worker 0.13.10: it is installed once the running tasks end (no new task "
                     "is taken meanwhile)"));
}

// There are three gates: self-update turned off, a program folder that fails the check, and an
// offer already waiting.
TEST_F(SelfUpdateTest, OffersAreIgnoredWhenSelfUpdateCannotOrMayNot) {
  const Json::Value offer = parseJsonText(R"({"version": "0.14.0"})");
  config.self_update = false;
  auto updates = makeUpdate();
  updates->handleOffer(offer);
  EXPECT_FALSE(updates->offerWaiting());

  config.self_update = true;
  place.programFolder = dir.file("missing");
  updates = makeUpdate();
  updates->handleOffer(offer);
  EXPECT_FALSE(updates->offerWaiting());

  place.programFolder = dir.file("program");
  updates = makeUpdate();
  updates->handleOffer(offer);
  // While 0.14.0 waits, the 0.15.0 offer is dropped rather than replacing it.
  updates->handleOffer(parseJsonText(R"({"version": "0.15.0"})"));
  EXPECT_EQ(updates->offer().version, "0.14.0");
}

// With no offer, the heartbeat holds only self_update. A waiting offer adds an update object whose
// message counts the busy tasks.
TEST_F(SelfUpdateTest, HeartbeatMembers) {
  auto updates = makeUpdate();
  EXPECT_EQ(heartbeat(*updates, 0), parseJsonText(R"({"self_update": true})"));

  updates->handleOffer(parseJsonText(R"({"version": "0.14.0"})"));
  EXPECT_EQ(heartbeat(*updates, 2), parseJsonText(R"({"self_update": true, "update": {"state": "waiting",
      "version": "0.14.0", "message": "Waiting for 2 running task(s) to end"}})"));

  config.self_update = false;
  // The same update follows the config change, and simply turning self-update off adds no note.
  EXPECT_FALSE(heartbeat(*updates, 0)["self_update"].asBool());
  EXPECT_FALSE(heartbeat(*updates, 0).isMember("self_update_note"));

  config.self_update = true;
  place.programFolder = dir.file("missing");
  updates = makeUpdate();
  Json::Value body = heartbeat(*updates, 0);
  EXPECT_FALSE(body["self_update"].asBool());
  // rfind with position 0 returning 0 means the note begins with this text.
  EXPECT_EQ(body["self_update_note"].asString().rfind("the service cannot write its folder " + place.programFolder, 0),
            0u)
      << body;
}

// pass runs with 2 busy tasks and then with none. The update starts only with none, and this offer
// has no binary, so the update thread fails.
TEST_F(SelfUpdateTest, StartsWhenNoTaskRunsAndAFailureHoldsForAnHour) {
  auto updates = makeUpdate();
  updates->handleOffer(parseJsonText(R"({"version": "0.14.0"})"));  // no program for this platform
  EXPECT_FALSE(updates->pass(clock, 2));
  EXPECT_FALSE(updates->status().running);
  EXPECT_EQ(heartbeat(*updates, 2)["update"]["state"].asString(), "waiting");

  EXPECT_FALSE(updates->pass(clock, 0));
  // Waiting for the thread makes its result visible before the status is read.
  updates->waitForThread();
  EXPECT_TRUE(updates->status().failed);
  EXPECT_FALSE(updates->status().running);
  const std::string error = "Tarnix offers no ready-made worker 0.14.0 for linux-x64 yet";
  EXPECT_EQ(heartbeat(*updates, 0)["update"],
            parseJsonText(R"({"state": "failed", "version": "0.14.0", "message": ")" + error + R"("})"));
  EXPECT_TRUE(logged("INFO  Updating to worker 0.14.0"));
  EXPECT_TRUE(logged("WARN  Update failed: " + error));

  // A new offer is ignored, the old one waits (no tasks) and nothing starts again for an hour.
  updates->handleOffer(parseJsonText(R"({"version": "0.15.0"})"));
  // The clock has not moved since the failure, so this is the time of the failure.
  const std::int64_t failedAt = clock;
  // Exactly 3600 s later the failure still holds, the old offer stays and 0.15.0 is still ignored.
  // The hold ends only past the hour.
  clock += 3600 * kSecond;
  EXPECT_FALSE(updates->pass(clock, 0));
  EXPECT_TRUE(updates->offerWaiting());
  EXPECT_EQ(updates->offer().version, "0.14.0");
  EXPECT_EQ(heartbeat(*updates, 0)["update"]["state"].asString(), "failed");

  // At 3601 s the pass drops the failed offer and clears the failure, and the heartbeat goes back
  // to its bare form.
  clock = failedAt + 3601 * kSecond;
  EXPECT_FALSE(updates->pass(clock, 0));
  EXPECT_FALSE(updates->offerWaiting());
  EXPECT_FALSE(updates->status().failed);
  EXPECT_EQ(heartbeat(*updates, 0), parseJsonText(R"({"self_update": true})"));
  updates->handleOffer(parseJsonText(R"({"version": "0.15.0"})"));
  EXPECT_EQ(updates->offer().version, "0.15.0");
}

// The offer is taken while the folder is fine. The folder then changes through place(), so the
// check at the start of the update fails before any download.
TEST_F(SelfUpdateTest, AFolderThatBecameReadOnlyFailsWithTheNote) {
  auto updates = makeUpdate();
  updates->handleOffer(parseJsonText(R"({"version": "0.14.0", "binary": {"linux-x64": {"sha256": "ab"}}})"));
  updates->place().programFolder = dir.file("gone");
  updates->pass(clock, 0);
  updates->waitForThread();
  const std::string message = heartbeat(*updates, 0)["update"]["message"].asString();
  EXPECT_EQ(message.rfind("the service cannot write its folder " + dir.file("gone"), 0), 0u) << message;
  // No GET proves that the failure came before the download step.
  EXPECT_TRUE(server.requests("GET", fake::FakePlatform::api("/update/binary")).empty());
}

// ---- The run loop ----

class SelfUpdateLoopTest : public SelfUpdateTest {
 protected:
  // Each heartbeat is recorded with the virtual time and gets a 600 s interval, and only the first
  // answer carries the offer. Each claim is recorded and asks the loop to stop, so a run ends at
  // its first claim.
  SelfUpdateLoopTest() {
    config.settings.presets = {"sweep-demo"};
    config.settings.allow_code = false;
    server.on("POST", fake::FakePlatform::api("/heartbeat"), [this](const fake::Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      beats.push_back({clock.load(), request.json()});
      Json::Value answer = parseJsonText(R"({"heartbeat_seconds": 600})");
      if (beats.size() == 1) answer["update"] = offer;
      return fake::Reply::json(answer);
    });
    server.on("POST", fake::FakePlatform::api("/jobs/claim"), [this](const fake::Request&) {
      std::lock_guard<std::mutex> lock(mutex);
      claims.push_back(clock.load());
      stop.request_stop();  // the loop stops at the top of its next pass
      return fake::Reply::json(parseJsonText(R"({"reason": "no_task"})"));
    });
  }

  // The agent runs on the virtual clock, where sleeping only advances the clock. The run ends once
  // the clock passes stopAfter or a claim stops it. configureUpdates records the service name the
  // agent passed in, then swaps in the fixture's program place.
  int run(std::int64_t stopAfter, const std::string& serviceName = platform::kDefaultServiceName) {
    AgentEnvironment env = AgentEnvironment::system(stop.get_token());
    env.now = [this] { return clock.load(); };
    env.sleep = [this, stopAfter](std::int64_t ns) {
      clock += ns;
      // Give the update thread real time while the loop's clock races ahead.
      if (clock < realSleepUntil) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // This is what stops a run that never reaches a claim.
      if (clock.load() > stopAfter) stop.request_stop();
    };
    env.inventory = [](const WorkerConfig&) { return std::make_pair(Json::Value(Json::objectValue), "hash"); };
    env.python = [] { return PythonInfo{}; };
    Agent agent(config, dir.file("worker.json"), false, env, serviceName);
    agent.configureUpdates = [this](update::SelfUpdate& updates) {
      updateServiceName = updates.place().serviceName;
      updates.place() = place;
    };
    return agent.run(false, true, 1);
  }

  struct Beat {
    std::int64_t at;
    Json::Value body;
  };
  Json::Value offer;
  // INT64_MAX means no real sleeping unless a test lowers it.
  std::int64_t realSleepUntil = INT64_MAX;
  std::mutex mutex;
  std::stop_source stop;  // the worker's stop; a claim or the time limit requests it
  std::vector<Beat> beats;
  std::vector<std::int64_t> claims;
  std::string updateServiceName;  // the service the self-update was given
};

// The service's name ("--service-name") reaches the self-update, which names it in the fix for a
// program folder the service cannot write.
TEST_F(SelfUpdateLoopTest, TheServiceNameReachesTheUpdate) {
  // With no service name given, the update receives the default name.
  EXPECT_EQ(run(clock + kSecond), 0);
  EXPECT_EQ(updateServiceName, "TarnixWorker");
  EXPECT_EQ(run(clock + kSecond, "TarnixWorker-gpu4"), 0);
  EXPECT_EQ(updateServiceName, "TarnixWorker-gpu4");
}

// This runs the whole update through the loop. The served program matches the offered sum, a stale
// .old file and the updates folder already exist, and the run ends with 75 without claiming any
// task.
TEST_F(SelfUpdateLoopTest, PutsTheProgramInPlaceAndEndsWith75) {
  const std::string program = "#!/bin/sh\necho 'tarnix-worker 0.14.0 (linux, x86_64)'\n";
  server.always("GET", fake::FakePlatform::api("/update/binary"),
                fake::Reply::text(200, program, "application/octet-stream"));
  offer["version"] = "0.14.0";
  offer["binary"]["linux-x64"]["sha256"] = sha256Text(program);
  writeFile(place.oldFile(), "left by an earlier update");
  fs::create_directories(place.programFolder + "/updates");

  // The hour limit is ample here, because the run returns 75 as soon as the program is in place.
  EXPECT_EQ(run(clock + 3600 * kSecond), 75);
  EXPECT_EQ(readFile(place.programFile()), program);
  // The stale .old content has been replaced by the program that was running.
  EXPECT_EQ(readFile(place.oldFile()), "#!/bin/sh\necho 'tarnix-worker 0.13.2'\n");
  EXPECT_TRUE(logged("INFO  Worker 0.14.0 built"));
  EXPECT_TRUE(logged("INFO  Worker 0.14.0 is in place: restarting into it"));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats.back().body, parseJsonText(R"({"state": "idle", "version": "0.13.2", "update": {"state": "restarting",
      "version": "0.14.0", "message": "Restarting into 0.14.0"}})"));
  // No claim at all: the worker takes no task between taking the offer and restarting.
  EXPECT_TRUE(claims.empty());
}

// The offer has no binary, so the update fails near the start while the first 60 virtual seconds
// give its thread real time. Beats fall at 0, 600 and so on up to 3600 s, which makes 7. The first
// claim lands just after the hour and ends the run.
TEST_F(SelfUpdateLoopTest, AFailedUpdateHoldsClaimsForAnHour) {
  offer["version"] = "0.14.0";  // no program for this platform: fails at once
  const std::int64_t start = clock;
  realSleepUntil = start + 60 * kSecond;
  EXPECT_EQ(run(start + 4000 * kSecond), 0);  // stops at the first claim
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_GT(claims.front(), start + 3600 * kSecond);
  EXPECT_LT(claims.front(), start + 3660 * kSecond);
  ASSERT_EQ(beats.size(), 7u);  // every 600 s
  for (std::size_t i = 1; i < beats.size(); ++i) {
    // Every beat after the offer reports the failure and a paused worker.
    EXPECT_EQ(beats[i].body["update"]["state"].asString(), "failed") << i;
    EXPECT_EQ(beats[i].body["state"].asString(), "paused") << i;
  }
}

// The run loop in this process against the fake platform, with a clock that only moves when
// the loop sleeps, so minutes of heartbeats pass in an instant.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/agent.h"
#include "agent/job_side.h"
#include "config/json.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "log/log.h"
#include "test_support.h"
#include "json_text.h"
#include "wait_until.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// Nanoseconds per second. The loop's clock and its sleeps count in nanoseconds, so a 10 s sleep
// adds 10 * kSecond.
constexpr std::int64_t kSecond = 1'000'000'000;

// One heartbeat as the server saw it: the loop's clock in seconds and the body.
struct Beat {
  // The loop's clock when the server handler ran, from seconds(). The values are whole numbers
  // here because the loop only sleeps whole seconds.
  double at;
  Json::Value body;
};

// Each test makes one or more Agent runs against the same fake platform, config file and log.
// Beats, answer scripts and the stop source are used by both the test thread and the server's
// handler thread, so they are only touched under mutex.
class AgentLoopTest : public ::testing::Test {
 protected:
  // The server is built from dir. Members are initialised in declaration order, so dir must stay
  // declared before server.
  AgentLoopTest() : server({.folder = dir.path()}) {
    fake::serveWorker(server);
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_test_token";
    config.worker_id = 7;
    config.worker_name = "test-box";
    config.data_folder = dir.file("data");
    configPath = dir.file("worker.json");
    // The config file exists before any run. RejectionRemovesTheToken and
    // SettingsHoldAcrossARestart read it back with readConfig.
    writeConfig(config, configPath);
    // The DEBUG threshold lets lines such as "DEBUG Ignoring unknown command" reach the log file
    // that logged() searches.
    Log::setThreshold(Log::DEBUG);
    Log::setFile(dir.file("worker.log"));
    // This handler records the time and body of each heartbeat. Once stopAfterBeats beats are
    // recorded in total, it asks the run to stop. The count includes earlier runs of the same
    // test, because beats is never cleared between runs. It answers from script in order.
    server.on("POST", fake::FakePlatform::api("/heartbeat"), [this](const fake::Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      beats.push_back({seconds(), request.json()});
      // The loop stops at the top of its next pass, after the last heartbeat it was to send.
      if (beats.size() >= stopAfterBeats) stop.request_stop();
      // The default answer keeps the loop on a 30 s cadence, with no settings and no commands.
      if (script.empty()) return fake::Reply::json(parseJsonText(R"({"heartbeat_seconds": 30})"));
      fake::Reply reply = script.front();
      script.pop_front();
      return reply;
    });
    // This handler records each inventory post. It answers from inventoryScript first, then
    // accepts every later post with a fixed body.
    server.on("POST", fake::FakePlatform::api("/inventory"), [this](const fake::Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      inventoryPosts.push_back({seconds(), request.json()});
      if (inventoryScript.empty()) return fake::Reply::json(parseJsonText(R"({"accelerators": 2})"));
      fake::Reply reply = inventoryScript.front();
      inventoryScript.pop_front();
      return reply;
    });
  }
  // Puts back the global log file and threshold set in the constructor, so later tests do not
  // write into this test's temporary folder.
  ~AgentLoopTest() override {
    Log::setFile("");
    Log::setThreshold(Log::INFO);
  }

  // For example, a clock of 610 * kSecond gives 610.0.
  double seconds() const { return static_cast<double>(clock.load()) / kSecond; }

  // Builds the loop's hooks with a new stop_source on each call, because a source that has been
  // stopped cannot be reset. The swap is under mutex because the heartbeat handler calls
  // stop.request_stop() from the server thread.
  AgentEnvironment environment() {
    AgentEnvironment env;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = std::stop_source();
      env.stop = stop.get_token();
    }
    // Time moves only by what sleep adds, so minutes of cadence cost no real time beyond the
    // requests themselves.
    env.now = [this] { return clock.load(); };
    env.sleep = [this](std::int64_t ns) { advance(ns); };
    env.localTime = [this] { return localTime; };
    // Each scan returns the front of hashes and pops it only while more than one entry is left, so
    // the last entry repeats. With {"hash-1", "hash-2"} the scans give hash-1, then hash-2 every
    // time after. An empty deque gives "hash-1".
    env.inventory = [this](const WorkerConfig&) {
      std::string hash = hashes.empty() ? "hash-1" : hashes.front();
      if (hashes.size() > 1) hashes.pop_front();
      ++scans;
      Json::Value doc(Json::objectValue);
      doc["accelerators"] = parseJsonText(accelerators);
      doc["hash"] = hash;
      doc["docker"]["running"] = dockerRunning;
      return std::make_pair(doc, hash);
    };
    env.python = [this] { return python; };
    return env;
  }

  // The loop's sleep: the clock moves on, and a loop still running after 100000 s stops.
  void advance(std::int64_t ns) {
    clock += ns;
    // Past 100000 s the loop is stopped anyway, so a test whose beats never reach stopAfterBeats
    // still ends.
    if (clock.load() > 100000 * kSecond) stop.request_stop();
  }

  // Each call makes a new Agent with a new stop token. The tests expect the return value to be 0
  // after a stop, 1 when the one heartbeat of a once run fails, and 3 when the worker is not
  // paired or is rejected.
  int run(bool once = false, bool takeJobs = true, int slots = 0) {
    Agent agent(config, configPath, service, environment());
    return agent.run(once, takeJobs, slots);
  }

  // Each text is parsed as JSON and queued as one heartbeat answer. Answers are used in order, one
  // per heartbeat.
  void queue(const std::vector<std::string>& answers) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& a : answers) script.push_back(fake::Reply::json(parseJsonText(a)));
  }
  void queue(const fake::Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back(reply);
  }

  // The times are copied under mutex because the server thread may still be appending beats.
  std::vector<double> beatTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> times;
    for (const auto& b : beats) times.push_back(b.at);
    return times;
  }
  std::vector<double> inventoryTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> times;
    for (const auto& b : inventoryPosts) times.push_back(b.at);
    return times;
  }
  std::string log() const { return readFile(dir.file("worker.log")); }
  // The appended "\n" makes the text match only at the end of a log line. So "INFO  Paused by the
  // dashboard: " matches the line with an empty reason, but not "...: maintenance".
  bool logged(const std::string& levelAndText) const { return log().find(levelAndText + "\n") != std::string::npos; }
  size_t loggedCount(const std::string& levelAndText) const {
    std::string text = log();
    size_t n = 0;
    // The search restarts one character after each hit, so overlapping hits count too.
    for (size_t p = text.find(levelAndText + "\n"); p != std::string::npos; p = text.find(levelAndText + "\n", p + 1)) ++n;
    return n;
  }

  TempDir dir;
  fake::FakePlatform server;
  WorkerConfig config;
  std::string configPath;
  // Passed to Agent as its service flag. StartUpAsAServiceWithoutPython shows that true leaves out
  // the "Running in this window" notice.
  bool service = false;
  std::atomic<std::int64_t> clock{0};
  // Local noon lies outside the 20:00-07:00 window used in HeartbeatBody, so that run reports
  // paused.
  std::tm localTime = [] {
    std::tm t{};
    t.tm_hour = 12;
    return t;
  }();
  PythonInfo python;
  // Parsed again on every scan. Its two entries give "Found 2 accelerator(s)".
  std::string accelerators = "[{}, {}]";  // the inventory's "accelerators"
  bool dockerRunning = false;
  std::deque<std::string> hashes;
  int scans = 0;
  // The total number of beats, over all runs of a test, after which the heartbeat handler requests
  // a stop.
  size_t stopAfterBeats = 3;

  std::mutex mutex;
  std::stop_source stop;  // the worker's stop of the current run
  // Heartbeat answers, used front first. When empty, the handler answers with 30 s.
  std::deque<fake::Reply> script;
  std::deque<fake::Reply> inventoryScript;
  std::vector<Beat> beats;
  std::vector<Beat> inventoryPosts;
};

}  // namespace

// With stopAfterBeats 1, the heartbeat at 0 s requests the stop. The loop ends at the top of its
// next pass, after the start-up lines and the inventory post.
TEST_F(AgentLoopTest, StartUpMessagesAndStop) {
  python.command = {"/usr/bin/python3"};
  python.version = "3.11.7";
  config.settings.presets = {"sweep-demo"};
  stopAfterBeats = 1;
  // The 2 slots passed to run() appear in "Taking jobs (native runner, 2 slots)".
  EXPECT_EQ(run(false, true, 2), 0);
  EXPECT_TRUE(logged("INFO  Tarnix worker 0.13.2 started as \"test-box\" (server " + server.baseUrl() + ")"));
  EXPECT_TRUE(logged("INFO  Running in this window: press Ctrl+C to stop it (running tasks are stopped too). To run "
                     "it in the background, install it as a service."));
  EXPECT_TRUE(logged("INFO  Scanning this machine..."));
  EXPECT_TRUE(logged("INFO  Found 2 accelerator(s); inventory hash-1"));
  EXPECT_TRUE(logged("INFO  Python 3.11.7 found (/usr/bin/python3): blueprint blocks can run here"));
  EXPECT_TRUE(logged("INFO  Taking jobs (native runner, 2 slots): sweep-demo"));
  EXPECT_TRUE(logged("INFO  Inventory sent: 2 accelerator(s)"));
  EXPECT_TRUE(logged("INFO  Stopped"));
  EXPECT_EQ(beatTimes(), std::vector<double>{0});
}

TEST_F(AgentLoopTest, StartUpAsAServiceWithoutPython) {
  service = true;
  config.settings.allow_code = false;
  EXPECT_EQ(run(true), 0);
  // Running as a service, the Ctrl+C notice is not logged.
  EXPECT_EQ(log().find("Running in this window"), std::string::npos);
  EXPECT_TRUE(logged("INFO  Python 3 not found: blueprint blocks cannot run here until it is installed"));
  // A once run sends exactly one heartbeat, so beats[0] belongs to this run.
  EXPECT_TRUE(beats.at(0).body["service"].asBool());

  // This second run keeps allow_code false, so the found Python is logged with "(turned off in
  // Worker settings)".
  python.command = {"python3"};
  python.version = "3.12.1";
  EXPECT_EQ(run(true), 0);
  EXPECT_TRUE(logged("INFO  Python 3.12.1 found (python3): blueprint blocks can run here (turned off in Worker "
                     "settings)"));
}

// Without a token the run returns 3 before it scans the machine or sends any request.
TEST_F(AgentLoopTest, NotPairedSendsNothing) {
  config.token.clear();
  EXPECT_EQ(run(), 3);
  EXPECT_TRUE(logged("ERROR This worker is not paired. Run: tarnix-worker pair <CODE>"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(scans, 0);
}

TEST_F(AgentLoopTest, HeartbeatBody) {
  config.settings.version = 5;
  config.settings.slots = 3;
  config.settings_error = "The data folder cannot be used.";
  config.self_update = false;
  EXPECT_EQ(run(true), 0);
  ASSERT_EQ(beats.size(), 1u);
  const Json::Value& body = beats[0].body;
  EXPECT_EQ(body["state"].asString(), "idle");
  EXPECT_EQ(body["slots"].asInt(), 3);
  EXPECT_EQ(body["running"].asInt(), 0);
  EXPECT_EQ(body["settings_version"].asInt(), 5);
  EXPECT_EQ(body["settings_error"].asString(), "The data folder cannot be used.");
  EXPECT_EQ(body["service"].asBool(), false);
  EXPECT_EQ(body["version"].asString(), "0.13.2");
  EXPECT_EQ(body["self_update"].asBool(), false);
  // Only the type of uptime is checked, since its value depends on real time.
  EXPECT_TRUE(body["uptime_s"].isUInt64());
  EXPECT_EQ(body["inventory_hash"].asString(), "hash-1");
  EXPECT_TRUE(body["usage"].isObject());
  EXPECT_FALSE(body["usage"].isMember("note"));
  EXPECT_EQ(body["data_folder"].asString(), dir.file("data"));

  // Outside the working hours: paused, with the note; reporting only: idle without it.
  config.settings_error.clear();
  config.settings.hours_mode = "window";
  config.settings.hours_from = "20:00";
  config.settings.hours_to = "07:00";
  config.data_folder.clear();
  // Noon (localTime) is outside 20:00-07:00, so this beat reports paused with the note. With
  // data_folder cleared, the body still names a non-empty folder.
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(beats[1].body["state"].asString(), "paused");
  EXPECT_EQ(beats[1].body["usage"]["note"].asString(), "Outside working hours (20:00-07:00)");
  EXPECT_FALSE(beats[1].body.isMember("settings_error"));
  EXPECT_FALSE(beats[1].body["data_folder"].asString().empty());
  // With takeJobs false the worker is reporting only, so the working hours do not pause it.
  EXPECT_EQ(run(true, false), 0);
  EXPECT_EQ(beats[2].body["state"].asString(), "idle");
  EXPECT_FALSE(beats[2].body["usage"].isMember("note"));
}

// The answers set the gap to the next heartbeat. Five gives 10 (0 to 10), 1000 gives 600 (10 to
// 610), {} gives 30 (to 640), 45 gives 45 (to 685), and the default 30 ends at 715.
TEST_F(AgentLoopTest, CadenceFollowsTheServer) {
  queue({R"({"heartbeat_seconds": 5})", R"({"heartbeat_seconds": 1000})", R"({})", R"({"heartbeat_seconds": 45})"});
  stopAfterBeats = 6;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(beatTimes(), (std::vector<double>{0, 10, 610, 640, 685, 715}));
}

TEST_F(AgentLoopTest, BackoffAndReconnection) {
  // Five failures with doubling waits from 10 s: beats at 0, 10, 30, 70, 150 and 310 s, the last
  // wait being 160 s.
  for (int i = 0; i < 5; ++i) queue(fake::Reply::error(503, "busy", "Server busy"));
  // At 310 s a 200 answer without JSON is a failure too, and the wait is held at 300 s, giving
  // 610.
  queue(fake::Reply::empty(200));  // an answer without a body
  // At 610 s two beats are recorded: the one on the open connection and the retry on a new one.
  // Both fail, and the next try is at 910.
  queue(fake::Reply::drop());  // no answer on the warm connection, nor on a new one
  queue(fake::Reply::drop());
  stopAfterBeats = 10;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(beatTimes(), (std::vector<double>{0, 10, 30, 70, 150, 310, 610, 610, 910, 940}));
  EXPECT_TRUE(logged("WARN  Heartbeat failed (Server busy); retrying in 10 s"));
  EXPECT_TRUE(logged("WARN  Heartbeat failed (Server busy); retrying in 160 s"));
  EXPECT_TRUE(logged("WARN  Heartbeat failed (The server answered, but not with JSON. Is the server address "
                     "right?); retrying in 300 s"));
  EXPECT_EQ(loggedCount("retrying in 300 s"), 2u);
  // Seven attempts failed: five 503 answers, the answer without a body, and the pair of drops at
  // 610 s counted as one.
  EXPECT_EQ(loggedCount("INFO  Connected again after 7 failed attempt(s)"), 1u);
  // The inventory waits for the first answer.
  EXPECT_EQ(inventoryTimes(), std::vector<double>{910});
}

// Settings in the first answer bring the next heartbeat 1 s later instead of after 60 s, to report
// version 4. The default 30 s answer then puts the third beat at 31.
TEST_F(AgentLoopTest, SettingsAreAppliedAndReportedOneSecondLater) {
  queue({R"({"heartbeat_seconds": 60, "settings": {"version": 4, "slots": 3, "presets": ["sweep-demo"]}})"});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(beatTimes(), (std::vector<double>{0, 1, 31}));
  EXPECT_EQ(beats[0].body["settings_version"].asInt(), 0);
  EXPECT_EQ(beats[1].body["settings_version"].asInt(), 4);
  EXPECT_EQ(beats[1].body["slots"].asInt(), 3);
  EXPECT_TRUE(logged("INFO  Settings v4 from the dashboard: 3 task(s) at a time, 1 preset(s), kept awake, data "
                     "folder " + dir.file("data")));
  // The applied settings are also saved to the config file.
  EXPECT_EQ(readConfig(configPath).settings.version, 4);
}

// The accelerator sharing and the job-file limit hold after a restart, although the server
// sends no settings again for the version the worker reports.
TEST_F(AgentLoopTest, SettingsHoldAcrossARestart) {
  // Two accelerators in "each" mode make the two one-device groups expected in the heartbeat.
  accelerators = R"([{"index": 0, "vendor": "nvidia", "vendor_index": 0},
                     {"index": 1, "vendor": "nvidia", "vendor_index": 1}])";
  const std::string bigFile = dir.file("data/jobs/12/task-01-1/results.bin");
  std::filesystem::create_directories(std::filesystem::path(bigFile).parent_path());
  writeFile(bigFile, "");
  // 2ull << 30 bytes is above the 1 GB limit, so with disk_full "wait" the worker reports
  // disk_full and claims nothing.
  std::filesystem::resize_file(bigFile, 2ull << 30);  // sparse: 2 GiB of job files
  // The claim route is answered in case a claim is sent; the check at the end expects none.
  server.always("POST", fake::FakePlatform::api("/jobs/claim"), fake::Reply::json(parseJsonText(R"({"task": null})")));
  queue({R"({"heartbeat_seconds": 30, "settings": {"version": 6, "presets": ["sweep-demo"], "gpu_mode": "each",
            "max_disk_gb": 1, "disk_full": "wait"}})"});
  stopAfterBeats = 2;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(beats.size(), 2u);

  // The restart: the configuration as the file has it, and answers without settings.
  config = readConfig(configPath);
  // beats still holds the first run's two entries. A limit of 3 therefore stops the second run
  // after its first heartbeat, which is beats[2].
  stopAfterBeats = 3;
  // The clock restarts for the second run, as it would in a new process.
  clock = 0;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(beats.size(), 3u);
  const Json::Value& body = beats[2].body;
  EXPECT_EQ(body["settings_version"].asInt(), 6);
  EXPECT_EQ(toCompactJson(body["gpu_groups"]), R"([{"busy":false,"gpus":[0]},{"busy":false,"gpus":[1]}])");
  EXPECT_TRUE(body["disk_full"].asBool());
  EXPECT_EQ(body["usage"]["note"].asString(), "Job files reached the limit (2.0 GB of 1 GB): waiting");
  EXPECT_EQ(server.count("POST", fake::FakePlatform::api("/jobs/claim")), 0u);
}

// Fields of the wrong type are skipped. The string "20" leaves the 30 s default, and string or
// array settings are never applied. Among the commands, only the object with a type counts.
TEST_F(AgentLoopTest, AnswersOfTheWrongShapeAreIgnored) {
  queue({R"({"heartbeat_seconds": "20", "settings": "slots=9", "commands": ["pause", 5, {"type": "pause"}]})",
         R"({"settings": [1, 2], "commands": {"type": "pause"}, "send_inventory": "yes"})"});
  stopAfterBeats = 4;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(beatTimes(), (std::vector<double>{0, 30, 60, 90}));
  // Only the {"type": "pause"} entry of the first answer pauses; "pause" and 5 are skipped.
  EXPECT_EQ(loggedCount("INFO  Paused by the dashboard: "), 1u);
  EXPECT_EQ(loggedCount("INFO  Resumed by the dashboard"), 1u);
  EXPECT_EQ(beats[3].body["settings_version"].asInt(), 0);
  EXPECT_EQ(log().find("Settings v"), std::string::npos);
}

// Each beat reports the state left by the answer to the beat before it.
TEST_F(AgentLoopTest, PauseAndResumeCommands) {
  queue({R"({"commands": [{"type": "pause", "reason": "maintenance"}, {"type": "pause", "reason": "second"}]})",
         R"({"commands": [{"type": "pause", "reason": "again"}, {"type": "forget_jobs", "jobs": [3]}]})",
         R"({"commands": [{"type": "reboot"}]})", R"({})",
         R"({"commands": [{"type": "pause"}]})"});
  stopAfterBeats = 6;
  EXPECT_EQ(run(), 0);
  std::vector<std::string> states;
  for (const auto& b : beats) states.push_back(b.body["state"].asString());
  // The beats trace as follows. Beat 2 is paused by the first answer. Beat 3 is paused again, with
  // the repeat not logged. Beat 4 is idle after an answer with only "reboot". Beat 5 is idle after
  // {}. Beat 6 is paused by a pause without a reason.
  EXPECT_EQ(states, (std::vector<std::string>{"idle", "paused", "paused", "idle", "idle", "paused"}));
  EXPECT_EQ(loggedCount("INFO  Paused by the dashboard: maintenance"), 1u);
  EXPECT_EQ(log().find("second"), std::string::npos);
  EXPECT_EQ(log().find("again"), std::string::npos);
  // Resumed by the answer with only an unknown command, and by the last (default) answer.
  EXPECT_EQ(loggedCount("INFO  Resumed by the dashboard"), 2u);
  EXPECT_EQ(loggedCount("DEBUG Ignoring unknown command 'reboot'"), 1u);
  EXPECT_EQ(log().find("forget_jobs"), std::string::npos);
  EXPECT_EQ(loggedCount("INFO  Paused by the dashboard: "), 1u);  // the empty reason of the last
}

// With reporting only, neither the stored paused setting nor a pause command changes the reported
// state.
TEST_F(AgentLoopTest, ReportingOnlyIsNeverPaused) {
  queue({R"({"commands": [{"type": "pause", "reason": "x"}]})"});
  config.settings.paused = true;
  EXPECT_EQ(run(false, false), 0);
  for (const auto& b : beats) EXPECT_EQ(b.body["state"].asString(), "idle");
}

TEST_F(AgentLoopTest, InventoryUntilAcceptedAndAfterChanges) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first inventory post fails; the one at 400 s is accepted by the default reply.
    inventoryScript.push_back(fake::Reply::error(500, "down", "Inventory store is down"));
  }
  hashes = {"hash-1", "hash-2"};
  queue({R"({"heartbeat_seconds": 400})", R"({"heartbeat_seconds": 400})", R"({"heartbeat_seconds": 400})",
         R"({"heartbeat_seconds": 400, "send_inventory": true})", R"({"heartbeat_seconds": 400})"});
  stopAfterBeats = 6;
  EXPECT_EQ(run(), 0);
  // Every answer sets 400 s, so the beats are 400 s apart.
  EXPECT_EQ(beatTimes(), (std::vector<double>{0, 400, 800, 1200, 1600, 2000}));
  // Rescans at 800 (hash changed) and 1600 (unchanged).
  EXPECT_EQ(scans, 3);
  EXPECT_TRUE(logged("WARN  Could not send the inventory: Inventory store is down"));
  EXPECT_TRUE(logged("INFO  Hardware or software changed; inventory hash-2"));
  // Posts happen at 0 (failed), 400 (retry), 800 (hash changed to hash-2) and 1200 (send_inventory
  // in the 1200 s answer). The scan at 1600 finds hash-2 again and posts nothing.
  EXPECT_EQ(inventoryTimes(), (std::vector<double>{0, 400, 800, 1200}));
  EXPECT_EQ(beats[2].body["inventory_hash"].asString(), "hash-2");
  EXPECT_EQ(inventoryPosts[2].body["hash"].asString(), "hash-2");
}

// A once run returns 0 when its heartbeat is answered, returns 1 when it fails, and makes no claim
// in either case.
TEST_F(AgentLoopTest, OnceReturnsTheHeartbeatOutcome) {
  EXPECT_EQ(run(true), 0);
  queue(fake::Reply::error(500, "down", "Try later"));
  EXPECT_EQ(run(true), 1);
  EXPECT_TRUE(logged("WARN  Heartbeat failed (Try later); retrying in 10 s"));
  EXPECT_EQ(beats.size(), 2u);
  EXPECT_EQ(server.count("POST", fake::FakePlatform::api("/jobs/claim")), 0u);
}

// The first answer {} succeeds and the second is a 401. The run returns 3, with the token cleared
// both in memory and in the file, while worker_id stays.
TEST_F(AgentLoopTest, RejectionRemovesTheToken) {
  queue({R"({})"});
  queue(fake::Reply::error(401, "unauthorized", "Unknown token"));
  EXPECT_EQ(run(), 3);
  EXPECT_EQ(beats.size(), 2u);
  EXPECT_TRUE(logged("ERROR The server no longer accepts this worker (Unknown token)"));
  EXPECT_EQ(config.token, "");
  EXPECT_EQ(readConfig(configPath).token, "");
  EXPECT_EQ(readConfig(configPath).worker_id, 7);

  // A configuration that cannot be written: the token is still gone for this run.
  config.token = "twk_test_token";
  // Any lock file left by the first run is removed so a directory can take its place. Locking then
  // fails with the system's "Is a directory" text.
  std::filesystem::remove(configPath + ".lock");
  std::filesystem::create_directories(configPath + ".lock/x");
  queue(fake::Reply::error(401, "unauthorized", "Unknown token"));
  EXPECT_EQ(run(), 3);
  EXPECT_TRUE(logged("WARN  Cannot lock " + configPath + ".lock: Is a directory"));
  EXPECT_EQ(config.token, "");
}

// What the claim cycle asks for, by the code and runner settings and what the machine has.
TEST_F(AgentLoopTest, ClaimDecisions) {
  // How to read the table. Claims go out when the worker can run something: a preset, or blocks,
  // which need code allowed and either Python (native runner) or a running Docker (docker runner).
  // "blocks" is listed in capabilities only when blocks can run, and "python" is in the claim only
  // when Python was found. Paused never claims.
  struct Case {
    std::string settings;  // the dashboard settings of the first answer
    bool python;
    bool docker;
    bool claims;
    std::string capabilities;
  } cases[] = {
      {R"({"presets": []})", true, false, true, R"(["blocks"])"},
      {R"({"presets": []})", false, false, false, ""},
      {R"({"presets": ["sweep-demo"]})", false, false, true, "[]"},
      {R"({"presets": [], "allow_code": false})", true, true, false, ""},
      {R"({"presets": ["gpu-benchmark"], "allow_code": false})", true, true, true, "[]"},
      {R"({"presets": ["sweep-demo"], "block_runner": "docker"})", true, false, true, "[]"},
      {R"({"presets": [], "block_runner": "docker"})", true, false, false, ""},
      {R"({"presets": [], "block_runner": "docker"})", false, true, true, R"(["blocks"])"},
      {R"({"presets": ["sweep-demo"], "paused": true})", true, false, false, ""},
  };
  // Each case resets the shared state, reinstalls the claim route and sends the case's settings in
  // the first answer. The second beat ends the run, leaving a claim cycle between the two.
  for (const auto& c : cases) {
    server.clearRequests();
    {
      std::lock_guard<std::mutex> lock(mutex);
      beats.clear();
      // Both are cleared under mutex, since the server thread reads script and appends beats.
      script.clear();
    }
    clock = 0;
    python = PythonInfo();
    if (c.python) python = {{"/usr/bin/python3"}, "3.11.7"};
    dockerRunning = c.docker;
    server.always("POST", fake::FakePlatform::api("/jobs/claim"), fake::Reply::json(parseJsonText(R"({"task": null})")));
    Json::Value first = parseJsonText(R"({"heartbeat_seconds": 30})");
    first["settings"] = parseJsonText(c.settings);
    queue(fake::Reply::json(first));
    stopAfterBeats = 2;
    EXPECT_EQ(run(), 0);
    auto claims = server.requests("POST", fake::FakePlatform::api("/jobs/claim"));
    ASSERT_EQ(claims.empty(), !c.claims) << c.settings << " python " << c.python << " docker " << c.docker;
    if (!c.claims) continue;
    Json::Value body = claims[0].json();
    EXPECT_EQ(toCompactJson(body["capabilities"]), c.capabilities) << c.settings;
    // The claim names Python exactly when the machine has it, whatever the runner.
    EXPECT_EQ(body.isMember("python"), c.python) << c.settings;
    EXPECT_FALSE(body.isMember("gpu_groups_free"));
  }
}

TEST_F(AgentLoopTest, ClaimAnswersThatStartNothing) {
  Json::Value first = parseJsonText(R"({"heartbeat_seconds": 30})");
  first["settings"] = parseJsonText(R"({"presets": ["sweep-demo"]})");
  queue(fake::Reply::json(first));
  const std::string claim = fake::FakePlatform::api("/jobs/claim");
  // Three claim answers are given in turn, then "task": null for every later claim. None of them
  // starts a task.
  server.enqueue("POST", claim,
                 {fake::Reply::json(parseJsonText(R"({"reason": "update_worker"})")),
                  fake::Reply::json(parseJsonText(R"({"task": {"id": 3}, "job": {"id": 1}})")),
                  fake::Reply::error(503, "busy", "Try later")});
  server.always("POST", claim, fake::Reply::json(parseJsonText(R"({"task": null})")));
  stopAfterBeats = 4;  // 0 s, 1 s, then every 30 s: claims at 0, 10, 20 and 30 s
  EXPECT_EQ(run(), 0);
  EXPECT_GE(server.count("POST", claim), 3u);
  std::string log = readFile(dir.file("worker.log"));
  EXPECT_NE(log.find("WARN  Update the worker.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  The server sent a task this worker cannot read\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG No task (Try later)\n"), std::string::npos) << log;
  // The task with id 3 that the worker cannot read is never reported on.
  EXPECT_EQ(server.count("POST", fake::FakePlatform::api("/tasks/3/events")), 0u);
}

// An idle worker wakes once for a heartbeat and the claim due near it: the claims move to the
// heartbeats, whose times stay the server's cadence.
TEST_F(AgentLoopTest, ClaimsGoOutWithTheHeartbeatsNearThem) {
  // With settings first, beats fall at 0, 1, 11, 21, 31, 41. The claim is at 0, then every claim
  // goes with the beat at 11, 21, 31 and 41. Without settings the beats are 0, 10, 20, 30, 40, and
  // the claims are at 2, then with the beats from 10 on.
  struct Case {
    const char* name;
    bool settingsFirst;  // the first answer carries settings: a heartbeat 1 s later, a claim at once
    std::vector<double> beats, claims;
  } cases[] = {
      {"claims due just before the heartbeats", true, {0, 1, 11, 21, 31, 41}, {0, 11, 21, 31, 41}},
      {"claims due just after the heartbeats", false, {0, 10, 20, 30, 40}, {2, 10, 20, 30, 40}},
  };
  const std::string claim = fake::FakePlatform::api("/jobs/claim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    std::vector<double> claims;
    {
      std::lock_guard<std::mutex> lock(mutex);
      beats.clear();
      script.clear();
    }
    clock = 0;
    // This handler replaces the claim route for each case and records claim times in this case's
    // local vector. The vector is read under mutex after the run.
    server.on("POST", claim, [&](const fake::Request&) {
      std::lock_guard<std::mutex> lock(mutex);
      claims.push_back(seconds());
      return fake::Reply::json(parseJsonText(R"({"task": null})"));
    });
    Json::Value first = parseJsonText(R"({"heartbeat_seconds": 10})");
    if (c.settingsFirst) first["settings"] = parseJsonText(R"({"presets": ["sweep-demo"]})");
    queue(fake::Reply::json(first));
    for (int i = 0; i < 10; ++i) queue({R"({"heartbeat_seconds": 10})"});
    // One run per case, ended by the case's last expected beat.
    stopAfterBeats = c.beats.size();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(beatTimes(), c.beats);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(claims, c.claims);
  }
}

// A once run claims nothing, even with a preset that could run.
TEST_F(AgentLoopTest, OnceMakesNoClaim) {
  Json::Value first = parseJsonText(R"({"heartbeat_seconds": 30})");
  first["settings"] = parseJsonText(R"({"presets": ["sweep-demo"]})");
  queue(fake::Reply::json(first));
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(server.count("POST", fake::FakePlatform::api("/jobs/claim")), 0u);
}

TEST_F(AgentLoopTest, TwoSlotsGiveEachBuiltInTaskItsShareOfTheProcessors) {
  // The task program writes the thread count it was given into its folder, which stays
  // on this machine (policy "small").
  writeScript(dir.file("prog.sh"), "#!/bin/sh\nprintf '%s' \"$TARNIX_TASK_THREADS\" > threads.txt\n");
  // Two slots and one preset; the claim answers then offer tasks 901 and 902 of job 41 at indexes
  // 0 and 1.
  Json::Value first = parseJsonText(R"({"heartbeat_seconds": 30})");
  first["settings"] = parseJsonText(R"({"slots": 2, "presets": ["sweep-demo"]})");
  queue(fake::Reply::json(first));
  auto task = [](int id, int index) {
    return parseJsonText(R"({"job": {"id": 41, "preset": {"code": "sweep-demo"}}, "task": {"id": )" + std::to_string(id) +
                R"(, "index": )" + std::to_string(index) + R"(, "count": 2, "attempt": 1},
                    "results": {"upload": "small"}})");
  };
  const std::string claim = fake::FakePlatform::api("/jobs/claim");
  server.enqueue("POST", claim, {fake::Reply::json(task(901, 0)), fake::Reply::json(task(902, 1))});
  server.always("POST", claim, fake::Reply::json(parseJsonText(R"({"task": null})")));
  for (const char* id : {"901", "902"}) {
    server.always("POST", fake::FakePlatform::api(std::string("/tasks/") + id + "/events"),
                  fake::Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", fake::FakePlatform::api(std::string("/tasks/") + id + "/finish"),
                  fake::Reply::json(Json::Value(Json::objectValue)));
  }
  // The expected paths show task folders task-01-1 and task-02-1 for indexes 0 and 1 at attempt 1.
  const std::vector<std::string> files = {dir.file("data/jobs/41/task-01-1/threads.txt"),
                                          dir.file("data/jobs/41/task-02-1/threads.txt")};
  AgentEnvironment env = environment();
  // Each loop sleep also waits 5 ms of real time, so the task programs, which run in real time,
  // make progress while the loop's clock jumps.
  env.sleep = [this](std::int64_t ns) {
    advance(ns);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the tasks run in real time
    // Both tasks finished: the loop stops at the top of its next pass.
    if (server.count("POST", fake::FakePlatform::api("/tasks/901/finish")) == 1 &&
        server.count("POST", fake::FakePlatform::api("/tasks/902/finish")) == 1) {
      stop.request_stop();
    }
  };
  Agent agent(config, configPath, service, env);
  // configureJobs receives the agent's JobSide, and here points its runner at prog.sh.
  agent.configureJobs = [this](JobSide& jobs) { jobs.runner().ownProgram = dir.file("prog.sh"); };
  EXPECT_EQ(agent.run(false, true, 0), 0);

  // hardware_concurrency may return 0, so the inner max keeps the count at least 1 and the outer
  // max keeps each task's share at least 1. For example, 8 processors give "4" and 1 processor
  // gives "1".
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  const std::string expected = std::to_string(std::max(1, std::max(processors, 1) / 2));
  for (const auto& file : files) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file << "\n" << log();
    EXPECT_EQ(readFile(file), expected) << file;
  }
}

TEST_F(AgentLoopTest, ATaskThatEndsBringsTheNextClaimAtOnce) {
  // One slot and two tasks offered one after the other; the task program ends at once. Each
  // task runs to its end within one of the loop's sleeps, so the loop's clock only says when
  // the loop looked.
  writeScript(dir.file("prog.sh"), "#!/bin/sh\nexit 0\n");
  Json::Value first = parseJsonText(R"({"heartbeat_seconds": 30})");
  first["settings"] = parseJsonText(R"({"slots": 1, "presets": ["sweep-demo"]})");
  queue(fake::Reply::json(first));
  stopAfterBeats = 100;  // the loop stops when the second task has finished
  auto task = [](int id) {
    return parseJsonText(R"({"job": {"id": 41, "preset": {"code": "sweep-demo"}}, "task": {"id": )" + std::to_string(id) +
                         R"(, "index": 0, "count": 1, "attempt": 1}, "results": {"upload": "small"}})");
  };
  const std::string claim = fake::FakePlatform::api("/jobs/claim");
  std::vector<double> claimedAt;
  // Task 901 is offered first, then 902, then "task": null for every later claim.
  std::deque<Json::Value> offers{task(901), task(902)};
  server.on("POST", claim, [&](const fake::Request&) {
    std::lock_guard<std::mutex> lock(mutex);
    claimedAt.push_back(seconds());
    if (offers.empty()) return fake::Reply::json(parseJsonText(R"({"task": null})"));
    Json::Value offer = offers.front();
    offers.pop_front();
    return fake::Reply::json(offer);
  });
  // Counts the finish posts of one task.
  const auto finished = [this](const char* id) {
    return server.count("POST", fake::FakePlatform::api(std::string("/tasks/") + id + "/finish"));
  };
  for (const char* id : {"901", "902"}) {
    server.always("POST", fake::FakePlatform::api(std::string("/tasks/") + id + "/events"),
                  fake::Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", fake::FakePlatform::api(std::string("/tasks/") + id + "/finish"),
                  fake::Reply::json(Json::Value(Json::objectValue)));
  }
  // Set by configureJobs. It stays null until the agent builds its JobSide, so earlier sleeps skip
  // the wait.
  JobSide* jobs = nullptr;
  AgentEnvironment env = environment();
  env.sleep = [&](std::int64_t ns) {
    advance(ns);
    // A task that was handed out runs to its end (in real time) before the loop looks again.
    if (jobs != nullptr) {
      // Waits up to 30 s of real time, checking every 2 ms, until no slot is busy.
      waitUntil([&] { return jobs->busyCount() == 0; }, std::chrono::seconds(30), std::chrono::milliseconds(2));
    }
    // The run ends once the second task has finished.
    if (finished("902") == 1) stop.request_stop();
  };
  Agent agent(config, configPath, service, env);
  agent.configureJobs = [&](JobSide& side) {
    side.runner().ownProgram = dir.file("prog.sh");
    jobs = &side;
  };
  EXPECT_EQ(agent.run(false, true, 0), 0);

  std::lock_guard<std::mutex> lock(mutex);
  // At least two claims are needed: one for each task.
  ASSERT_GE(claimedAt.size(), 2u) << log();
  EXPECT_EQ(finished("901"), 1u);
  // The next claim follows the end within a pass or two, not the claim interval (10 s) later.
  EXPECT_LT(claimedAt[1] - claimedAt[0], 2.0) << claimedAt[0] << " then " << claimedAt[1];
}

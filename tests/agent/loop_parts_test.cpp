// The parts that act inside the run loop, seen through the loop against the fake platform:
// the job-file limit, keep-awake and sleep detection, accelerator groups. The loop's clock only
// moves when it sleeps, and a suspend ends a sleep as the system's sleep does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "../inventory/fake_tools.h"
#include "../platform/fake_inhibit.h"
#include "agent/agent.h"
#include "agent/job_side.h"
#include "config/json.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "log/log.h"
#include "test_support.h"
#include "json_text.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kGiB = 1ull << 30;

std::string api(const std::string& path) { return fake::FakePlatform::api(path); }

class LoopPartsTest : public ::testing::Test {
 protected:
  LoopPartsTest() : server({.folder = dir.path()}) {
    fake::serveWorker(server);
    server.always("POST", api("/jobs/claim"), fake::Reply::json(parseJsonText(R"({"task": null})")));
    server.on("POST", api("/heartbeat"), [this](const fake::Request&) { return beat(); });
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_test_token";
    config.worker_name = "test-box";
    config.data_folder = dir.file("data");
    config.settings.presets = {"sweep-demo"};
    configPath = dir.file("worker.json");
    writeConfig(config, configPath);
    Log::setFile(dir.file("worker.log"));
  }
  ~LoopPartsTest() override { Log::setFile(""); }

  AgentEnvironment environment() {
    AgentEnvironment env;
    env.stop = stop.get_token();
    env.now = [this] { return clock.load(); };
    env.sleep = [this](std::int64_t ns) {
      // As the system's sleep: a suspend ends it when the machine wakes. The loop's clock, like the
      // monotonic clock, does not count the suspend itself.
      const std::uint64_t suspended = suspendedAt(clock.load());
      for (const std::int64_t end = clock.load() + ns; clock.load() < end;) {
        clock += std::min(end - clock.load(), kSecond / 4);
        if (suspendedAt(clock.load()) != suspended) break;
      }
      if (clock.load() > 100000 * kSecond) stop.request_stop();  // a loop still running after 100000 s
    };
    env.localTime = [] {
      std::tm t{};
      t.tm_hour = 12;
      return t;
    };
    env.inventory = [this](const WorkerConfig&) { return std::make_pair(inventory, std::string("hash-1")); };
    env.python = [] { return PythonInfo(); };
    env.wallClock = [this] { return 1'800'000'000 + clock.load() / kSecond; };
    env.suspendedSeconds = [this] { return suspendedAt(clock.load()); };
    env.sleepInhibitor = sleepInhibitor;
    return env;
  }
  int run(bool once = false) {
    Agent agent(config, configPath, false, environment());
    return agent.run(once, true, 0);
  }
  // Heartbeat answers, one per heartbeat, then the fake's default.
  void answers(const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : texts) scripted.push_back(fake::Reply::json(parseJsonText(t)));
  }
  // The server's answer to a heartbeat: the next of answers(), else {"heartbeat_seconds": 30}.
  // Once stopAfterBeats heartbeats came, the loop stops at the top of its next pass.
  fake::Reply beat() {
    std::lock_guard<std::mutex> lock(mutex);
    if (server.count("POST", api("/heartbeat")) >= stopAfterBeats) stop.request_stop();
    if (scripted.empty()) return fake::Reply::json(parseJsonText(R"({"heartbeat_seconds": 30})"));
    fake::Reply reply = scripted.front();
    scripted.pop_front();
    return reply;
  }
  std::vector<Json::Value> beats() const {
    std::vector<Json::Value> out;
    for (const auto& r : server.requests("POST", api("/heartbeat"))) out.push_back(r.json());
    return out;
  }
  std::string log() const { return readFile(dir.file("worker.log")); }
  size_t logged(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }
  // A job folder holding one sparse file, last written two hours ago.
  void jobFolder(const std::string& name, std::uint64_t bytes) {
    const fs::path folder = fs::path(config.data_folder) / "jobs" / name;
    fs::create_directories(folder);
    writeFile((folder / "out.bin").string(), "");
    fs::resize_file(folder / "out.bin", bytes);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(folder / "out.bin", when);
    fs::last_write_time(folder, when);
  }

  TempDir dir;
  fake::FakePlatform server;
  WorkerConfig config;
  std::string configPath;
  std::atomic<std::int64_t> clock{0};
  size_t stopAfterBeats = 3;
  std::stop_source stop;  // the worker's stop
  std::mutex mutex;
  std::deque<fake::Reply> scripted;
  std::function<std::uint64_t(std::int64_t)> suspendedAt = [](std::int64_t) { return 0; };
  std::function<std::unique_ptr<platform::SleepInhibitor>()> sleepInhibitor;
  Json::Value inventory = parseJsonText(R"({"accelerators": []})");
};

}  // namespace

TEST_F(LoopPartsTest, FullJobFolderStopsClaimsButStaysIdle) {
  jobFolder("3", 2 * kGiB);
  jobFolder("scratch", 1024);
  config.settings.max_disk_gb = 2;
  stopAfterBeats = 2;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(server.count("POST", api("/jobs/claim")), 0u);
  auto b = beats();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["state"].asString(), "idle");
  EXPECT_TRUE(b[1]["disk_full"].asBool());
  EXPECT_EQ(b[1]["jobs_disk_bytes"].asUInt64(), 2 * kGiB + 1024);
  EXPECT_EQ(toCompactJson(b[1]["job_bytes"]), R"({"3":2147483648,"scratch":1024})");
  EXPECT_EQ(b[1]["usage"]["note"].asString(), "Job files reached the limit (2.0 GB of 2 GB): waiting");
  EXPECT_EQ(logged("WARN  Job files use 2.0 GB of the 2 GB allowed"), 1u);
}

TEST_F(LoopPartsTest, SettingsAndCommandsForceACheck) {
  jobFolder("3", 2 * kGiB);
  jobFolder("4", 1024);
  // New settings cap the job files: the next heartbeat, a second later, already knows.
  // Then the dashboard forgets job 3: claims resume.
  answers({R"({"settings": {"max_disk_gb": 1, "presets": ["sweep-demo"]}})",
           R"({"commands": [{"type": "forget_jobs", "reason": "", "jobs": [3, "4", null]}]})"});
  stopAfterBeats = 3;
  EXPECT_EQ(run(), 0);
  auto b = beats();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_FALSE(b[0].isMember("disk_full"));
  EXPECT_TRUE(b[1]["disk_full"].asBool());
  EXPECT_FALSE(b[2].isMember("disk_full"));
  EXPECT_EQ(toCompactJson(b[2]["job_bytes"]), R"({"4":1024})");
  EXPECT_FALSE(fs::exists(config.data_folder + "/jobs/3"));
  EXPECT_EQ(logged("INFO  Forgetting projects' files. Deleted 1 job folder(s), 2.0 GB freed.\n"), 1u);
  EXPECT_EQ(logged("INFO  Job files are under the limit again: taking tasks\n"), 1u);
  EXPECT_GE(server.count("POST", api("/jobs/claim")), 1u);
}

TEST_F(LoopPartsTest, AThreeMinuteSleepIsWarnedAndReportedOnce) {
  config.settings.keep_awake = "never";
  // The machine sleeps for three minutes 40 s after the start (the loop's clock does not see it).
  suspendedAt = [](std::int64_t now) -> std::uint64_t { return now >= 40 * kSecond ? 7 + 180 : 7; };
  stopAfterBeats = 4;
  EXPECT_EQ(run(), 0);
  auto b = beats();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_FALSE(b[1].isMember("slept"));
  EXPECT_EQ(toCompactJson(b[2]["slept"]), R"({"seconds":180,"until":1800000040})");
  EXPECT_FALSE(b[3].isMember("slept"));
  for (const auto& beat : b) EXPECT_EQ(beat["keep_awake"].asString(), "off");
  EXPECT_EQ(logged("WARN  This machine was asleep for 3 min (Worker settings: Keep this machine awake is off). "
                   "Running tasks may have been given to another machine.\n"),
            1u);
}

TEST_F(LoopPartsTest, TheSleepLockIsHeldWhileTheLoopRuns) {
  FakeTools tools;
  const std::string lock = dir.file("sleep.lock"), record = dir.file("inhibit.txt");
  writeFakeSystemdInhibit(tools.path(), lock, record);
  sleepInhibitor = [] { return platform::makeSleepInhibitor("Tarnix worker: testing"); };
  std::atomic<bool> heldDuringBeat{false};
  server.on("POST", api("/heartbeat"), [&](const fake::Request&) {
    if (lockHeld(lock)) heldDuringBeat = true;
    return beat();
  });
  stopAfterBeats = 2;
  EXPECT_EQ(run(), 0);
  auto b = beats();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["keep_awake"].asString(), "on");
  EXPECT_TRUE(heldDuringBeat);
  EXPECT_FALSE(lockHeld(lock));  // released when the loop ended
  EXPECT_EQ(readFile(record).find("take "), 0u);
  EXPECT_EQ(readFile(record).find("take ", 1), std::string::npos);  // taken once
  EXPECT_EQ(logged("INFO  Keeping this machine awake, ready for tasks (Worker settings: Keep this machine awake)\n"),
            1u);
}

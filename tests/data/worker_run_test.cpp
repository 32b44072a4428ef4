// The real program's run loop with the data role against the fake platform: the folders it
// announces and reports in its heartbeats, the transfers its data thread runs, and that thread
// ending with every way the loop returns.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/agent.h"
#include "config/json.h"
#include "eventually.h"
#include "worker_fixture.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

// Runs the worker program with the data role on: a storage limit of 20 GB, a read-only share
// Photos, a writable share Gone whose folder is never created, and data folder 4, Scans. The
// config is written to configPath so the program reads it at start.
class DataRoleRunTest : public WorkerProgramTest {
 protected:
  DataRoleRunTest() : photos(dir.file("photos")), scans(dir.file("scans")) {
    fs::create_directories(photos);
    fs::create_directories(scans);
    WorkerConfig config = pairedConfig();
    config.storage_max_gb = 20;
    config.shares = {{"Photos", photos, false}, {"Gone", dir.file("gone"), true}};
    config.settings.version = 3;
    config.settings.data_role = true;
    config.settings.data_folders = {DataFolder{.id = 4, .name = "Scans", .path = scans, .writable = true}};
    writeConfig(config, configPath);
    fake::serveWorker(server);
  }

  // Polls every 20 ms for up to 60 seconds and shows the worker's error output if the step never
  // comes.
  void waitFor(const std::function<bool()>& done, WatchedProcess& process) {
    ASSERT_TRUE(eventually(done, std::chrono::seconds(60), "the awaited step", std::chrono::milliseconds(20)))
        << process.err();
  }

  std::string photos, scans;
};

TEST_F(DataRoleRunTest, FoldersAreReportedTransfersRunAndTheThreadEndsWithTheWorker) {
  writeFile(scans + "/a.txt", "from the scans folder");
  Json::Value answer;
  ASSERT_TRUE(parseJson(R"({"transfers": [
      {"id": 11, "op": "get", "path": "a.txt", "folder": 4},
      {"id": 12, "op": "put", "path": "in/new.txt", "folder": 4, "size": 9}]})", answer));
  // The queued answer comes once; later polls get the empty object set up with always.
  server.enqueue("GET", api("/data/requests"), fake::Reply::json(answer));
  server.always("GET", api("/data/requests"), fake::Reply::json(Json::Value(Json::objectValue)));
  server.always("GET", api("/data/transfers/12/content"), fake::Reply::text(200, "from Tarn", "application/octet-stream"));

  auto process = workerInBackground({"run", "--no-jobs"});
  // Waiting for transfer 12's finish and a heartbeat means both transfers ran and the folders were
  // reported before the worker is told to stop.
  waitFor([&] { return server.count("POST", api("/data/transfers/12/finish")) == 1 &&
                       server.count("POST", api("/heartbeat")) >= 1; }, *process);
  process->signal(SIGTERM);
  const ProcessOutput r = process->finish(10);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Start-up: one line per machine folder, then the data role.
  EXPECT_NE(r.err.find("INFO  Shares Storage: " + dataFolder + "/storage (writable, up to 20 GB)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO  Shares Photos: " + photos + " (read-only)\n"), std::string::npos);
  EXPECT_NE(r.err.find("INFO  Shares Gone: " + dir.file("gone") + " (writable)\n"), std::string::npos);
  EXPECT_NE(r.err.find("INFO  Data role on: 1 shared folder(s); scans and transfers run here when the dashboard asks\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("INFO  Stopped\n"), std::string::npos);

  // The transfers, on real files.
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/data/transfers/11/content"))),
            "from the scans folder");
  EXPECT_EQ(readFile(scans + "/in/new.txt"), "from Tarn");
  const auto polls = server.requests("GET", api("/data/requests"));
  ASSERT_GE(polls.size(), 1u);
  // Polls carry role=1 and the token from the config.
  EXPECT_EQ(polls[0].param("role"), "1");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer twk_test_token");

  // The heartbeat's folder reports.
  const Json::Value body = server.requests("POST", api("/heartbeat"))[0].json();
  const Json::Value& machine = body["machine_folders"];
  ASSERT_EQ(machine.size(), 3u) << body;
  EXPECT_EQ(machine[0]["key"], "storage");
  // 20 GB counts as 20'000'000'000 bytes.
  EXPECT_EQ(machine[0]["max_bytes"].asUInt64(), 20'000'000'000u);
  EXPECT_EQ(machine[0]["ok"], true);
  EXPECT_TRUE(machine[0].isMember("free_bytes"));
  EXPECT_EQ(machine[1]["key"], "share:Photos");
  EXPECT_EQ(machine[1]["writable"], false);
  EXPECT_EQ(machine[2]["ok"], false);
  // Gone's folder was never created, so its report is not ok and names the path.
  EXPECT_EQ(machine[2]["error"], "Not found on this machine: " + dir.file("gone"));
  ASSERT_EQ(body["data_folders"].size(), 1u);
  EXPECT_EQ(body["data_folders"][0]["id"], 4);
  EXPECT_EQ(body["data_folders"][0]["ok"], true);
}

// The loop in this process, with an instant clock and inventory: every way run returns stops
// the data thread (a thread still running when run returns would end the program).
class DataRoleLoopTest : public DataRoleRunTest {
 protected:
  // Runs Agent::run in this process with an instant clock and a fixed inventory; the heartbeat
  // handler requests stop from the third heartbeat on.
  DataRoleLoopTest() {
    // The fake's usual answer; the loop stops at the top of the pass after the third heartbeat.
    server.on("POST", api("/heartbeat"), [this](const fake::Request&) {
      if (server.count("POST", api("/heartbeat")) >= 3) {
        // The mutex keeps this request_stop from racing with runLoop replacing the stop source.
        std::lock_guard<std::mutex> lock(mutex);
        stop.request_stop();
      }
      Json::Value answer(Json::objectValue);
      answer["heartbeat_seconds"] = 30;
      return fake::Reply::json(answer);
    });
  }

  // Each call gets a fresh stop source, since one that has already stopped cannot be used again.
  int runLoop(bool once) {
    WorkerConfig config = readConfig(configPath);
    config.ca_bundle = server.caFile();
    AgentEnvironment env;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = std::stop_source();
      env.stop = stop.get_token();
    }
    env.now = [this] { return clock.load(); };
    // Sleeping only moves the clock forward, so waits between passes take no real time.
    env.sleep = [this](std::int64_t ns) { clock += ns; };
    env.localTime = [] { return std::tm{}; };
    env.inventory = [](const WorkerConfig&) { return std::make_pair(Json::Value(Json::objectValue), std::string("h")); };
    env.python = [] { return PythonInfo{}; };
    Agent agent(config, configPath, false, env);
    return agent.run(once, false, 0);
  }
  std::atomic<std::int64_t> clock{0};
  std::mutex mutex;
  std::stop_source stop;  // the worker's stop of the current run
};

TEST_F(DataRoleLoopTest, EveryReturnOfRunStopsTheDataThread) {
  // A single pass returns 0.
  EXPECT_EQ(runLoop(true), 0);
  const Json::Value body = server.requests("POST", api("/heartbeat"))[0].json();
  EXPECT_EQ(body["machine_folders"].size(), 3u);
  EXPECT_EQ(body["data_folders"].size(), 1u);

  // Settings that turn the data folders off: the next heartbeat reports none.
  Json::Value answer;
  ASSERT_TRUE(parseJson(R"({"settings": {"version": 4, "data_role": false, "data_folders": []}})", answer));
  // Only the next heartbeat gets this answer; later ones go back to the handler above.
  server.enqueue("POST", api("/heartbeat"), fake::Reply::json(answer));
  server.clearRequests();
  EXPECT_EQ(runLoop(false), 0);
  const auto beats = server.requests("POST", api("/heartbeat"));
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].json()["data_folders"].size(), 1u);
  // After the settings turn the data role off, data_folders is left out entirely while the machine
  // folders are still reported.
  EXPECT_FALSE(beats[1].json().isMember("data_folders"));
  EXPECT_EQ(beats[1].json()["machine_folders"].size(), 3u);

  server.always("POST", api("/heartbeat"), fake::Reply::error(401, "unauthorized", "Removed in the dashboard."));
  server.clearRequests();
  // A 401 heartbeat makes run return 3.
  EXPECT_EQ(runLoop(false), 3);
  const std::size_t polls = server.count("GET", api("/data/requests"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No polls after 300 ms show the data thread ended when run returned.
  EXPECT_EQ(server.count("GET", api("/data/requests")), polls);
}

}  // namespace

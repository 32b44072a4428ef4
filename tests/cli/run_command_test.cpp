// run of the real program against the fake platform: --once, rejection, and a stop by signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.h"
#include "worker_fixture.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// serveWorker installs the fake platform's default answers. Each test adds its own heartbeat
// answer where it needs one.
class RunTest : public WorkerProgramTest {
 protected:
  RunTest() { fake::serveWorker(server); }
};

}  // namespace

TEST_F(RunTest, OnceSendsOneHeartbeatAndTheInventory) {
  writePairedConfig();
  // The slot value " 4x" is accepted and read as 4, as both the log line and the heartbeat body
  // below show.
  ProcessOutput r = worker({"run", "--once", "--slots", " 4x"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("INFO  Tarnix worker 0.13.2 started as \"test-box\" (server " + server.baseUrl() + ")\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO  Running in this window: press Ctrl+C to stop it"), std::string::npos);
  // "none" because the default settings allow no preset.
  EXPECT_NE(r.err.find("INFO  Taking jobs (native runner, 4 slots): none (no preset allowed in Worker settings)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO  Inventory sent: 0 accelerator(s)\n"), std::string::npos) << r.err;
  auto beats = server.requests("POST", api("/heartbeat"));
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_NE(beats[0].header("Authorization").find("twk_test_token"), std::string::npos);
  Json::Value body = beats[0].json();
  EXPECT_EQ(body["slots"].asInt(), 4);
  EXPECT_EQ(body["state"].asString(), "idle");
  EXPECT_EQ(body["service"].asBool(), false);
  EXPECT_EQ(body["data_folder"].asString(), dataFolder);
  EXPECT_EQ(server.count("POST", api("/inventory")), 1u);
  // With --once, the worker sends one heartbeat and the inventory, then exits without claiming.
  EXPECT_EQ(server.count("POST", api("/jobs/claim")), 0u);
}

TEST_F(RunTest, ServiceFlagRunsInTheForeground) {
  writePairedConfig();
  ProcessOutput r = worker({"run", "--once", "--service", "--no-jobs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With --service, the interactive Ctrl+C hint is not printed.
  EXPECT_EQ(r.err.find("Running in this window"), std::string::npos);
  EXPECT_NE(r.err.find("INFO  Reporting only: no jobs will be taken (--no-jobs)\n"), std::string::npos);
  EXPECT_EQ(server.requests("POST", api("/heartbeat"))[0].json()["service"].asBool(), true);
}

TEST_F(RunTest, OnceFailuresAndRejection) {
  // Not paired: no request at all.
  ProcessOutput r = worker({"run", "--once"});
  // Exit code 3 means not paired or refused; an unreachable server exits with 1 below.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("ERROR This worker is not paired. Run: tarnix-worker pair <CODE>\n"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());

  // Unreachable server.
  writePairedConfig();
  WorkerConfig config = savedConfig();
  // Nothing listens on port 1, so the connection fails immediately.
  config.server = "https://127.0.0.1:1";
  writeConfig(config, configPath);
  r = worker({"run", "--once"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("WARN  Heartbeat failed (Couldn't connect to server); retrying in 10 s\n"), std::string::npos)
      << r.err;

  // Rejected: the token is removed and saved.
  writePairedConfig();
  server.always("POST", api("/heartbeat"), fake::Reply::error(401, "unauthorized", "Unknown token"));
  r = worker({"run", "--once"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("ERROR The server no longer accepts this worker (Unknown token)\n"), std::string::npos) << r.err;
  // On refusal, only the token is cleared. worker_id 7 from the paired configuration stays in the
  // file.
  EXPECT_EQ(savedConfig().token, "");
  EXPECT_EQ(savedConfig().worker_id, 7);
}

TEST_F(RunTest, RejectionWithAConfigurationThatCannotBeWritten) {
  writePairedConfig();
  // Locking the configuration fails, so the refusal cannot be saved. The run still exits with 3
  // and warns about the lock file.
  blockConfigWrites();
  server.always("POST", api("/heartbeat"), fake::Reply::error(401, "unauthorized", "Unknown token"));
  ProcessOutput r = worker({"run"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("WARN  Cannot lock " + configPath + ".lock: "), std::string::npos) << r.err;
}

TEST_F(RunTest, StopsOnSigterm) {
  writePairedConfig();
  // Without --once, the run continues until a signal. The inventory post comes after the first
  // heartbeat, so waiting for it means startup is done.
  auto process = workerInBackground({"run", "--no-jobs"});
  (void)eventually([&] { return server.count("POST", api("/inventory")) > 0; }, std::chrono::seconds(60),
                   "the inventory post", std::chrono::milliseconds(20));
  ASSERT_EQ(server.count("POST", api("/heartbeat")), 1u) << process->err();
  process->signal(SIGTERM);
  ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("INFO  Stopped\n"), std::string::npos) << r.err;
  // No second heartbeat was sent, either before the stop or while stopping.
  EXPECT_EQ(server.count("POST", api("/heartbeat")), 1u);
}

// While the worker runs, a share is added and the machine is paired anew. Applying the dashboard's
// settings keeps the share, and the refusal of the old token does not erase the new one.
TEST_F(RunTest, ChangesMadeWhileItRunsSurvive) {
  writePairedConfig("twk_old");
  std::atomic<int> beats{0};
  // The first heartbeat writes a share and a new token into the file on disk, the way another
  // command would while run is active. It then answers settings version 5. Every later heartbeat
  // is refused.
  server.on("POST", api("/heartbeat"), [&](const fake::Request&) {
    if (++beats == 1) {
      updateConfig(configPath, [](WorkerConfig& c) {
        c.shares.push_back({"late", "/srv/late", true});
        c.token = "twk_new";
        return true;
      });
      Json::Value answer;
      answer["heartbeat_seconds"] = 30;
      answer["settings"]["version"] = 5;
      answer["settings"]["slots"] = 2;
      return fake::Reply::json(answer);
    }
    return fake::Reply::error(401, "unauthorized", "Unknown token");
  });
  // Without --once, the run ends at the refusal, with code 3.
  ProcessOutput r = worker({"run", "--no-jobs"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  WorkerConfig saved = savedConfig();
  // The worker's save of version 5 kept the share and the token written meanwhile. The refusal of
  // twk_old did not clear twk_new.
  EXPECT_EQ(saved.settings.version, 5) << r.err;
  ASSERT_EQ(saved.shares.size(), 1u) << readFile(configPath);
  EXPECT_EQ(saved.shares[0].name, "late");
  EXPECT_EQ(saved.token, "twk_new");

  // Refused with the token still in the file: it is cleared.
  r = worker({"run", "--no-jobs"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(savedConfig().token, "");
}

// The --ca-bundle given to a command is stored by every save of the configuration it makes:
// the dashboard's settings applied by run, the refusal of the token, and unpair.
TEST_F(RunTest, TheCaBundleOptionIsStoredByEverySave) {
  Json::Value settings;
  settings["heartbeat_seconds"] = 30;
  settings["settings"]["version"] = 5;
  struct Case {
    const char* name;
    fake::Reply heartbeat;
    std::vector<std::string> args;
    int exitCode;
    // An empty string here means the save removed the token.
    std::string token;  // as saved
  };
  // unpair exits 0 even when the server refuses the token, and it still clears the token.
  const Case cases[] = {
      {"settings", fake::Reply::json(settings), {"run", "--once"}, 0, "twk_test_token"},
      {"refusal", fake::Reply::error(401, "unauthorized", "Unknown token"), {"run", "--once"}, 3, ""},
      {"unpair", fake::Reply::error(401, "unauthorized", "Unknown token"), {"unpair"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePairedConfig("twk_test_token");
    // A freshly paired configuration has no bundle, so the value checked below can only come from
    // this command's save.
    ASSERT_EQ(savedConfig().ca_bundle, "");
    server.always("POST", api("/heartbeat"), c.heartbeat);
    const ProcessOutput r = worker(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const WorkerConfig saved = savedConfig();
    EXPECT_EQ(saved.token, c.token);
    // The saved bundle must be the fake server's certificate file.
    EXPECT_EQ(saved.ca_bundle, server.caFile());
  }
}

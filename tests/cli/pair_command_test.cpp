// pair, status and unpair of the real program against the fake platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/paths.h"
#include "inventory/inventory.h"
#include "worker_fixture.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// Printed after a successful pair, just before the dashboard line; tests compare the whole output
// against it.
const std::string kStartLine =
    "Start the worker with: tarnix-worker run   (or install it as a service: tarnix-worker service install)\n";

class PairTest : public WorkerProgramTest {
 protected:
  // Registers the fake worker routes so that ping and pair answer by default; a test replaces a
  // single route with always().
  PairTest() { fake::serveWorker(server); }
};

}  // namespace

TEST_F(PairTest, PairsSavesAndSendsTheInventory) {
  Json::Value answer = fake::pairingAnswer({});
  // The dashboard link in the pairing answer is printed as the last line of output.
  answer["dashboard_url"] = "https://app.tarnix.example/computing/7";
  server.always("POST", api("/pair"), fake::Reply::json(answer));

  // Arguments carry stray spaces and a trailing letter. The code " abc-123 " reaches the server as
  // ABC123, the storage path is trimmed to /srv/store, and "12x" is read as 12 by the
  // leading-number rule.
  ProcessOutput r = worker({"pair", " abc-123 ", "--data-folder", dataFolder, "--storage", "  /srv/store ",
                            "--storage-max-gb", "12x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Paired as \"test-box\" in Acme Labs.\n"
                   "Scanning this machine...\n"
                   "Sent the hardware inventory (0 accelerator(s)).\n"
                   "Configuration saved in " + configPath + "\n" + kStartLine +
                   "Dashboard: https://app.tarnix.example/computing/7\n");

  auto pairs = server.requests("POST", api("/pair"));
  ASSERT_EQ(pairs.size(), 1u);
  Json::Value body = pairs[0].json();
  EXPECT_EQ(body["code"].asString(), "ABC123");
  EXPECT_EQ(body["hostname"].asString(), hostName());
  OsInfo os = readOsInfo();
  EXPECT_EQ(body["os"].asString(), os.name + " " + os.version);
  EXPECT_EQ(body["arch"].asString(), "x86_64");
  EXPECT_EQ(body["version"].asString(), "0.13.2");
  EXPECT_FALSE(body.isMember("instance"));
  // Ping and pair go out without a token; only the inventory sent after pairing carries the new
  // token in its Authorization header.
  EXPECT_FALSE(pairs[0].hasHeader("Authorization"));
  ASSERT_EQ(server.count("GET", api("/ping")), 1u);
  EXPECT_FALSE(server.requests("GET", api("/ping"))[0].hasHeader("Authorization"));

  auto inventory = server.requests("POST", api("/inventory"));
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_NE(inventory[0].header("Authorization").find("twk_test_token"), std::string::npos);
  EXPECT_TRUE(inventory[0].json().isMember("hash"));

  // The saved configuration joins the server's answer (token, id, name, organization) with the
  // command's options and the fake server's CA file.
  WorkerConfig saved = savedConfig();
  EXPECT_EQ(saved.token, "twk_test_token");
  EXPECT_EQ(saved.worker_id, 7);
  EXPECT_EQ(saved.worker_name, "test-box");
  EXPECT_EQ(saved.organization, "Acme Labs");
  EXPECT_EQ(saved.server, server.baseUrl());
  EXPECT_EQ(saved.data_folder, dataFolder);
  EXPECT_EQ(saved.storage_path, "/srv/store");
  EXPECT_EQ(saved.storage_max_gb, 12);
  EXPECT_EQ(saved.ca_bundle, server.caFile());
}

TEST_F(PairTest, InstanceNameAndNoOrganization) {
  fake::WorkerRoutes routes;
  routes.organization = "";
  server.always("POST", api("/pair"), fake::Reply::json(fake::pairingAnswer(routes)));
  // A failing inventory upload does not fail pairing: the exit code stays 0 and the program says
  // the inventory is sent when the worker starts.
  server.always("POST", api("/inventory"), fake::Reply::error(500, "oops", "Inventory store is down"));
  // A code already shaped like a token is sent as given, without uppercasing or dropping the dash,
  // and a negative storage limit is saved as 0.
  ProcessOutput r = worker({"pair", "twk_given-token", "--instance", "gpu4", "--storage-max-gb", "-3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // rfind at position 0 checks only that the output begins with these lines.
  EXPECT_EQ(r.out.rfind("Paired as \"test-box\".\nScanning this machine...\n"
                        "Could not send the inventory yet (Inventory store is down); it is sent when the worker "
                        "starts.\n",
                        0),
            0u)
      << r.out;
  Json::Value body = server.requests("POST", api("/pair"))[0].json();
  EXPECT_EQ(body["instance"].asString(), "gpu4");
  EXPECT_EQ(body["code"].asString(), "twk_given-token");
  EXPECT_EQ(savedConfig().storage_max_gb, 0);
}

TEST_F(PairTest, SameWorkerKeepsSettingsAnotherWorkerResetsThem) {
  WorkerConfig config;
  config.server = server.baseUrl();
  config.worker_id = 7;
  config.settings.version = 9;
  config.settings.slots = 4;
  config.settings_error = "old trouble";
  writeConfig(config, configPath);

  // The default pairing answer is worker 7, the id already saved, so the settings version and
  // slots survive the re-pair.
  ASSERT_EQ(worker({"pair", "CODE1"}).exitCode, 0);
  EXPECT_EQ(savedConfig().settings.version, 9);
  EXPECT_EQ(savedConfig().settings.slots, 4);

  fake::WorkerRoutes other;
  other.workerId = 8;
  server.always("POST", api("/pair"), fake::Reply::json(fake::pairingAnswer(other)));
  // Pairing as a different worker, 8, resets the settings to version 0 and one slot and clears the
  // settings error.
  ASSERT_EQ(worker({"pair", "CODE2"}).exitCode, 0);
  WorkerConfig saved = savedConfig();
  EXPECT_EQ(saved.worker_id, 8);
  EXPECT_EQ(saved.settings.version, 0);
  EXPECT_EQ(saved.settings.slots, 1);
  EXPECT_EQ(saved.settings_error, "");
}

TEST_F(PairTest, FailuresSaveNothing) {
  writePairedConfig("twk_old");
  const std::string before = readFile(configPath);
  Json::Value noToken = fake::pairingAnswer({});
  noToken.removeMember("token");

  // setUp changes the fake server's routes before the run. err is matched as a prefix because some
  // messages end with system-given text, as in the unreachable case.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> setUp;
    int exitCode;
    std::string err;
  } cases[] = {
      {"no code", {"pair"}, [] {}, 2,
       "Give the pairing code from the dashboard: tarnix-worker pair ABC123 --server https://app.tarnix.example\n"},
      {"plain http elsewhere", {"pair", "X", "--server", "http://example.com"}, [] {}, 2,
       "The server address must start with https:// (http:// is only allowed for localhost during development).\n"},
      {"ping fails", {"pair", "X"},
       [&] { server.always("GET", api("/ping"), fake::Reply::error(404, "not_found", "No such page")); }, 1,
       "Cannot reach the Tarnix server at " + server.baseUrl() + ": No such page\n"},
      {"unreachable", {"pair", "X", "--server", "https://127.0.0.1:1/api/worker/v1/"}, [] {}, 1,
       "Cannot reach the Tarnix server at https://127.0.0.1:1: "},
      {"refused", {"pair", "X"},
       [&] {
         // The ping case above left ping failing, so the worker routes are served again before
         // pair is made to refuse the code.
         fake::serveWorker(server);
         server.always("POST", api("/pair"), fake::Reply::error(400, "bad_code", "This code has expired."));
       },
       1, "Pairing failed: This code has expired.\n"},
      {"no token", {"pair", "X"}, [&] { server.always("POST", api("/pair"), fake::Reply::json(noToken)); }, 1,
       "The server did not return a token.\n"},
  };
  // Cases run in order and share one server, so each setUp builds on the routes the previous case
  // left.
  for (const auto& c : cases) {
    c.setUp();
    // Clearing here makes the inventory count cover only this case's run.
    server.clearRequests();
    ProcessOutput r = worker(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Every failure must leave the earlier paired configuration byte for byte, print nothing on
    // stdout and send no inventory.
    EXPECT_EQ(readFile(configPath), before) << c.name;
    EXPECT_EQ(server.count("POST", api("/inventory")), 0u) << c.name;
  }
  // Refused before any request.
  server.clearRequests();
  // An http address whose host merely begins with localhost is refused without any request
  // reaching the fake server.
  worker({"pair", "X", "--server", "http://localhost.evil.example"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PairTest, ConfigurationThatCannotBeWritten) {
  // With writes blocked, the lock file beside the configuration cannot be taken, so pairing exits
  // 1 and no configuration file appears.
  blockConfigWrites();
  ProcessOutput r = worker({"pair", "X"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Error: Cannot lock " + configPath + ".lock: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(configPath));
}

TEST_F(PairTest, Status) {
  writePairedConfig();
  ProcessOutput r = worker({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Version      0.13.2\n"
                   "Config       " + configPath + "\n"
                   "Server       " + server.baseUrl() + "\n"
                   "Paired       yes, as \"test-box\" (worker 7) in Acme Labs\n"
                   "Data folder  " + dataFolder + "\n"
                   "Server check reachable, platform tarnix-fake, API v1\n");

  WorkerConfig config = savedConfig();
  config.token.clear();
  writeConfig(config, configPath);
  // With the token cleared and ping failing, status reports not paired and not reachable, and
  // exits 1.
  server.always("GET", api("/ping"), fake::Reply::error(404, "not_found", "No such page"));
  r = worker({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Paired       no\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Server check NOT reachable: No such page\n"), std::string::npos) << r.out;

  // An empty ping reply still counts as reachable; the absent platform name and API version print
  // as ? and v0.
  server.always("GET", api("/ping"), fake::Reply::json(Json::Value(Json::objectValue)));
  r = worker({"status"});
  EXPECT_NE(r.out.find("Server check reachable, platform ?, API v0\n"), std::string::npos) << r.out;
}

TEST_F(PairTest, Unpair) {
  writePairedConfig();
  // A success and a 401 both unpair without a message; any other error is shown, but the local
  // token is removed in every case.
  struct Case {
    fake::Reply reply;
    std::string out;
  } cases[] = {
      {fake::Reply::json(Json::Value(Json::objectValue)), ""},
      {fake::Reply::error(401, "unauthorized", "Unknown token"), ""},
      {fake::Reply::error(500, "down", "Try later"),
       "The server could not be told (Try later); the token is removed here anyway.\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from a freshly paired configuration, since the previous unpair cleared the
    // token.
    writePairedConfig();
    server.always("POST", api("/unpair"), c.reply);
    ProcessOutput r = worker({"unpair"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out + "Unpaired. To connect again, create a new pairing code in the dashboard.\n");
    WorkerConfig saved = savedConfig();
    EXPECT_EQ(saved.token, "");
    // Only the token is cleared; the worker id and name stay in the saved configuration.
    EXPECT_EQ(saved.worker_id, 7);
    EXPECT_EQ(saved.worker_name, "test-box");
  }
  // With no token left, unpair sends no request and says the worker is not paired.
  server.clearRequests();
  ProcessOutput r = worker({"unpair"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "This worker is not paired.\n");
  EXPECT_EQ(server.count("POST", api("/unpair")), 0u);
}

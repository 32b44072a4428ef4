#include <gtest/gtest.h>

#include "config/config.h"
#include "config/json.h"
#include "json_text.h"
#include "net/worker_api.h"

namespace tarnix::net {
namespace {

using test::parseJsonText;

TEST(WorkerApiTest, NormalizeServerStripsSlashesAndTheBasePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://app.example", "https://app.example"},
      {"https://app.example/", "https://app.example"},
      {"https://app.example//", "https://app.example"},
      {"  https://app.example/api/worker/v1/ \t", "https://app.example"},
      {"https://app.example/api/worker/v1", "https://app.example"},
      {"https://app.example/api/worker/v1//", "https://app.example"},
      {"https://app.example/sub/", "https://app.example/sub"},
      {"https://app.example/api/worker/v2", "https://app.example/api/worker/v2"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeServer(in), out) << in;
}

TEST(WorkerApiTest, EndpointUrlJoinsServerBasePathAndPath) {
  WorkerConfig config;
  config.server = " https://app.example/api/worker/v1/ ";
  EXPECT_EQ(endpointUrl(config, "/tasks/3/events"), "https://app.example/api/worker/v1/tasks/3/events");
}

TEST(WorkerApiTest, OnlyHttpsOrTheLocalMachineIsAllowed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://app.example", true},
      {"HTTPS://APP.EXAMPLE", true},
      {"https://x", true},
      {"https://", false},
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"HTTP://LOCALHOST:8080/", true},
      {"http://localhost/", true},
      {"http://localhost.evil.example", false},
      {"http://localhostx", false},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:3000", true},
      {"http://127.0.0.10", false},
      {"http://[::1]:3000", true},
      {"http://[::1]", true},
      {"http://192.168.1.2", false},
      {"http://app.example", false},
      {"ftp://app.example", false},
      {"app.example", false},
      {"", false},
      // Forms that name one host to a simple text test and another one to libcurl.
      {"http://localhost:@evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://[::1]@evil.example", false},
      {"https://user:secret@app.example", false},
      {"https://user@app.example", false},
      {"http://localhost%2eevil.example", false},
      {"http://localhost:99999", false},
      {" http://evil.example", false},
      {"https://app.example/api/worker/v1/heartbeat", true},
      {"http://127.0.0.1:3000/api/worker/v1/pair", true},
  };
  for (const auto& [in, allowed] : cases) EXPECT_EQ(isAllowedServer(in), allowed) << in;
}

TEST(WorkerApiTest, PairingCodeIsNormalisedButATokenPassesThrough) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ab12-cd34 ", "AB12CD34"},
      {" ab 12-cd\t34\n", "AB12CD34"},
      {"AB12CD34", "AB12CD34"},
      {"  twk_AbC-d e  ", "twk_AbC-d e"},
      {"TWK_abc", "TWK_ABC"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizePairingCode(in), out) << in;
}

TEST(WorkerApiTest, HeartbeatSecondsAreClampedAndDefaulted) {
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"heartbeat_seconds": 5})", 10},     {R"({"heartbeat_seconds": 9999})", 600},
      {R"({})", 30},                           {R"({"heartbeat_seconds": 45})", 45},
      {R"({"heartbeat_seconds": -3})", 10},    {R"({"heartbeat_seconds": 1e300})", 600},
      {R"({"heartbeat_seconds": "60"})", 30},  {R"({"heartbeat_seconds": 99999999999999})", 600},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(readHeartbeatAnswer(parseJsonText(text)).heartbeat_seconds, seconds) << text;
  }
}

TEST(WorkerApiTest, HeartbeatAnswerReadsCommandsSettingsAndUpdate) {
  const HeartbeatAnswer answer = readHeartbeatAnswer(parseJsonText(R"({
    "send_inventory": true,
    "settings": {"slots": 2},
    "update": {"version": "0.14.0"},
    "commands": ["pause", {"type": "forget_jobs", "reason": "full", "jobs": [3, "x", 4.5, 7]}, 5]
  })"));
  EXPECT_TRUE(answer.send_inventory);
  EXPECT_EQ(answer.settings["slots"].asInt(), 2);
  EXPECT_EQ(answer.update["version"].asString(), "0.14.0");
  ASSERT_EQ(answer.commands.size(), 1u);
  EXPECT_EQ(answer.commands[0].type, "forget_jobs");
  EXPECT_EQ(answer.commands[0].reason, "full");
  EXPECT_EQ(answer.commands[0].jobs, (std::vector<std::int32_t>{3, 7}));

  const HeartbeatAnswer empty = readHeartbeatAnswer(parseJsonText("{}"));
  EXPECT_FALSE(empty.send_inventory);
  EXPECT_TRUE(empty.settings.isNull());
  EXPECT_TRUE(empty.update.isNull());
  EXPECT_TRUE(empty.commands.empty());
  EXPECT_EQ(readHeartbeatAnswer(parseJsonText(R"({"commands": {"type": "pause"}})")).commands.size(), 0u);
}

TEST(WorkerApiTest, OneAnswerYieldsABoundedNumberOfCommandsAndJobs) {
  Json::Value answer(Json::objectValue);
  Json::Value commands(Json::arrayValue);
  Json::Value jobs(Json::arrayValue);
  for (int i = 0; i < 1500; ++i) jobs.append(i);
  for (int i = 0; i < 150; ++i) {
    Json::Value command(Json::objectValue);
    command["type"] = "forget_jobs";
    command["jobs"] = jobs;
    commands.append(command);
  }
  answer["commands"] = commands;
  const HeartbeatAnswer read = readHeartbeatAnswer(answer);
  ASSERT_EQ(read.commands.size(), kMaxCommands);
  EXPECT_EQ(read.commands[0].jobs.size(), kMaxCommandJobs);
  EXPECT_EQ(read.commands[0].jobs.back(), static_cast<std::int32_t>(kMaxCommandJobs - 1));
}

TEST(WorkerApiTest, ClaimBodyHasTheFixedMembersAndOptionalOnes) {
  ClaimRequest plain;
  plain.slots = 1;
  plain.presets = {"bench"};
  EXPECT_EQ(toCompactJson(claimBody(plain)),
            R"({"capabilities":[],"presets":["bench"],"protocol":3,"runners":["native"],"slots":1})");

  ClaimRequest full;
  full.blocks = true;
  full.python = "3.11.4";
  full.slots = 4;
  full.presets = {"bench", "sweep-demo"};
  full.gpu_groups_free = std::vector<std::int32_t>{0, 2};
  EXPECT_EQ(toCompactJson(claimBody(full)),
            R"({"capabilities":["blocks"],"gpu_groups_free":[0,2],"presets":["bench","sweep-demo"],)"
            R"("protocol":3,"python":"3.11.4","runners":["native"],"slots":4})");
  full.gpu_groups_free = std::vector<std::int32_t>{};
  EXPECT_TRUE(claimBody(full)["gpu_groups_free"].isArray());
}

TEST(WorkerApiTest, PairingAndPingAnswersFallBackToDefaults) {
  const PairingAnswer full = readPairingAnswer(parseJsonText(
      R"({"token": "twk_x", "worker": {"id": 42, "name": "lab", "organization": "Acme"}, "dashboard_url": "https://d"})"));
  EXPECT_EQ(full.token, "twk_x");
  EXPECT_EQ(full.worker_id, 42);
  EXPECT_EQ(full.worker_name, "lab");
  EXPECT_EQ(full.organization, "Acme");
  EXPECT_EQ(full.dashboard_url.value_or(""), "https://d");

  const PairingAnswer empty = readPairingAnswer(parseJsonText(R"({"worker": "odd", "token": 5})"));
  EXPECT_EQ(empty.token, "");
  EXPECT_EQ(empty.worker_id, 0);
  EXPECT_FALSE(empty.dashboard_url);

  EXPECT_EQ(readPingAnswer(parseJsonText("{}")).platform, "?");
  EXPECT_EQ(readPingAnswer(parseJsonText("{}")).api, 0);
  const PingAnswer ping = readPingAnswer(parseJsonText(R"({"platform": "tarnix", "api": 3})"));
  EXPECT_EQ(ping.platform, "tarnix");
  EXPECT_EQ(ping.api, 3);
}

TEST(WorkerApiTest, PairingBodyAddsTheNormalisedCode) {
  Json::Value details;
  details["hostname"] = "lab";
  details["code"] = "stale";
  const Json::Value body = pairingBody(" x1-y2 ", details);
  EXPECT_EQ(toCompactJson(body), R"({"code":"X1Y2","hostname":"lab"})");
}

}  // namespace
}  // namespace tarnix::net

// The data service's request thread against the fake platform: the role parameter and its
// message, what it runs, its waits measured on a clock that only moves when it waits, and stop.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/json.h"
#include "data/data_service.h"
#include "fakeplatform/fake_platform.h"
#include "log/log.h"
#include "eventually.h"
#include "test_support.h"
#include "json_text.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

WorkerSettings roleSettings(bool on, int folders) {
  WorkerSettings s;
  s.data_role = on;
  for (int i = 1; i <= folders; ++i) {
    s.data_folders.push_back(
        DataFolder{.id = i, .name = "Folder " + std::to_string(i), .path = "/nowhere/" + std::to_string(i)});
  }
  return s;
}

// One poll as the server saw it: the service's clock in seconds and the role parameter.
struct Poll {
  double at;
  std::string role;
};

class DataServiceTest : public ::testing::Test {
 protected:
  DataServiceTest() : server({.folder = dir.path()}) {
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_test_token";
    config.data_folder = dir.file("data");
    Log::setThreshold(Log::DEBUG);
    Log::setFile(dir.file("worker.log"));
    server.on("GET", fake::FakePlatform::api("/data/requests"), [this](const fake::Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      polls.push_back({static_cast<double>(clockMs.load()) / 1000, request.param("role")});
      if (onPoll) onPoll(polls.size());
      if (answers.empty()) return fake::Reply::json(parseJsonText(R"({"transfers": [], "scans": []})"));
      fake::Reply reply = answers.front();
      answers.pop_front();
      return reply;
    });
  }
  ~DataServiceTest() override {
    service.reset();
    Log::setFile("");
    Log::setThreshold(Log::INFO);
  }

  // A service whose waits move the clock instead of sleeping.
  data::DataService& makeService(bool realWaits = false) {
    service = std::make_unique<data::DataService>(config);
    if (!realWaits) {
      service->sleepStep = [this](std::chrono::milliseconds step) {
        clockMs += step.count();
        std::this_thread::yield();
      };
    }
    return *service;
  }

  void answer(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(fake::Reply::json(parseJsonText(body)));
  }
  void answer(const fake::Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(reply);
  }

  // Waits (in real time) until the server has seen this many polls.
  // Succeeds once the service has polled `count` times.
  ::testing::AssertionResult polled(std::size_t count) {
    return eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return polls.size() >= count;
        },
        std::chrono::seconds(30), "the service to poll " + std::to_string(count) + " times");
  }

  std::vector<Poll> seenPolls() {
    std::lock_guard<std::mutex> lock(mutex);
    return polls;
  }
  std::string log() const { return readFile(dir.file("worker.log")); }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  TempDir dir;
  fake::FakePlatform server;
  WorkerConfig config;
  std::unique_ptr<data::DataService> service;
  std::atomic<std::int64_t> clockMs{0};
  std::mutex mutex;
  std::vector<Poll> polls;
  std::deque<fake::Reply> answers;
  std::function<void(std::size_t)> onPoll;
};

TEST_F(DataServiceTest, IdlePollsSlowDownAndWorkBringsThemBack) {
  for (int i = 0; i < 10; ++i) answer(R"({"transfers": []})");
  answer(R"({"transfers": [{"id": 31, "op": "move", "path": "a.txt", "folder": 1}]})");
  data::DataService& s = makeService();
  s.start();
  ASSERT_TRUE(polled(13));
  s.stop();
  const auto polls = seenPolls();
  const std::vector<double> expected = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 46, 46.2, 50.2};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(polls[i].at, expected[i], 1e-9) << "poll " << i + 1;
  EXPECT_EQ(server.count("POST", fake::FakePlatform::api("/data/transfers/31/finish")), 1u);
  EXPECT_EQ(count("WARN  Transfer move a.txt: Unknown transfer move\n"), 1u);
}

TEST_F(DataServiceTest, RoleParameterAndItsAnnouncement) {
  // The settings in force at each poll; the next poll's are applied while one is answered.
  const std::vector<WorkerSettings> settings = {roleSettings(true, 2), roleSettings(true, 2), roleSettings(false, 2),
                                                roleSettings(true, 2), roleSettings(true, 0), roleSettings(true, 1)};
  data::DataService& s = makeService();
  s.applySettings(settings[0]);
  onPoll = [&](std::size_t n) {
    if (n < settings.size()) service->applySettings(settings[n]);
  };
  s.start();
  ASSERT_TRUE(polled(settings.size()));
  s.stop();
  std::vector<std::string> roles;
  for (const auto& p : seenPolls()) roles.push_back(p.role);
  roles.resize(settings.size());
  EXPECT_EQ(roles, (std::vector<std::string>{"1", "1", "0", "1", "0", "1"}));
  const std::string on = " shared folder(s); scans and transfers run here when the dashboard asks\n";
  EXPECT_EQ(count("INFO  Data role on: 2" + on), 2u);
  EXPECT_EQ(count("INFO  Data role on: 1" + on), 1u);
  EXPECT_EQ(count("Data role on"), 3u);
}

TEST_F(DataServiceTest, TransfersRunWithTheRoleOffScansOnlyWithItOn) {
  // Role off: the transfer runs (a pass with work: 0.2 s), the scan does not (an idle pass: 4 s).
  answer(R"({"transfers": [{"id": 5, "op": "get", "path": "a.txt", "folder": 1}]})");
  answer(R"({"scans": [{"id": 8}]})");
  answer(R"({"scans": [{"id": 9}]})");
  data::DataService& s = makeService();
  s.applySettings(roleSettings(false, 1));
  onPoll = [&](std::size_t n) {
    if (n == 2) service->applySettings(roleSettings(true, 0));  // on, but no folder listed
  };
  s.start();
  ASSERT_TRUE(polled(4));
  s.stop();
  const auto polls = seenPolls();
  EXPECT_EQ(server.count("POST", fake::FakePlatform::api("/data/transfers/5/finish")), 1u);
  EXPECT_NEAR(polls[1].at - polls[0].at, 0.2, 1e-9);  // the transfer was work
  EXPECT_NEAR(polls[2].at - polls[1].at, 4, 1e-9);    // the scan with the role off was not
  EXPECT_NEAR(polls[3].at - polls[2].at, 0.2, 1e-9);  // with the role on (role parameter 0) it was
  EXPECT_EQ(polls[3].role, "0");
  EXPECT_EQ(count("Data role on"), 0u);
}

TEST_F(DataServiceTest, FailedPollsAreRetriedAndFolderSizesRefreshed) {
  answer(fake::Reply::error(503, "busy", "The server is busy."));
  answer(fake::Reply::error(404, "not_found", "No data requests here."));
  answer(fake::Reply::error(500, "oops"));
  answer(fake::Reply::drop());
  fs::create_directories(dir.file("share"));
  writeFile(dir.file("share/f.bin"), std::string(1234, 'f'));
  data::DataService& s = makeService();
  s.setMachineFolders({{"share:S", "S", dir.file("share"), true, 0}});
  EXPECT_FALSE(s.machineFoldersReport()[0].isMember("used_bytes"));
  s.start();
  ASSERT_TRUE(polled(5));
  s.stop();
  EXPECT_EQ(count("DEBUG Data requests: The server is busy.\n"), 1u);
  EXPECT_EQ(count("DEBUG Data requests: oops\n"), 1u);
  EXPECT_EQ(count("Data requests:"), 2u);  // neither the 404 nor the missing answer is logged
  EXPECT_EQ(s.machineFoldersReport()[0]["used_bytes"].asUInt64(), 1234u);
}

TEST_F(DataServiceTest, StopEndsAWaitAtOnceAndStartRunsAgain) {
  data::DataService& s = makeService(true);  // real 100 ms steps
  s.start();
  s.start();  // a second start while it runs changes nothing
  ASSERT_TRUE(polled(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside the 4 s wait
  const auto before = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(s.running());
  EXPECT_EQ(seenPolls().size(), 1u);

  s.start();
  ASSERT_TRUE(polled(2));
  EXPECT_TRUE(s.running());
  service.reset();  // the destructor stops the thread
  EXPECT_EQ(seenPolls().size(), 2u);
}

TEST_F(DataServiceTest, HeartbeatReports) {
  fs::create_directories(dir.file("share"));
  data::DataService& s = makeService();
  s.setMachineFolders({{"share:S", "S", dir.file("share"), true, 0}});
  Json::Value body(Json::objectValue);
  s.addReports(body, roleSettings(true, 0));
  EXPECT_EQ(body["machine_folders"].size(), 1u);
  EXPECT_FALSE(body.isMember("data_folders"));
  s.addReports(body, roleSettings(true, 2));
  ASSERT_EQ(body["data_folders"].size(), 2u);
  EXPECT_EQ(body["data_folders"][1]["id"], 2);
  EXPECT_EQ(body["data_folders"][1]["error"], "Not found on this machine: /nowhere/2");
}

}  // namespace

namespace {

// The dashboard moves the data folder: the next task-folder transfer reaches below the new one.
TEST_F(DataServiceTest, TaskFolderTransfersFollowTheCurrentDataFolder) {
  for (const std::string folder : {"data", "moved"}) {
    fs::create_directories(dir.file(folder + "/jobs/12/run-1"));
    writeFile(dir.file(folder + "/jobs/12/run-1/a.txt"), folder);
  }
  data::DataService& s = makeService();
  const Json::Value remove =
      parseJsonText(R"({"id": 1, "op": "delete", "path": "a.txt", "job": 12, "task_folder": "run-1"})");
  config.data_folder = dir.file("moved");
  s.applySettings(config.settings);
  EXPECT_EQ(s.dataFolder(), dir.file("moved"));
  s.runTransfer(remove, {});
  EXPECT_FALSE(fs::exists(dir.file("moved/jobs/12/run-1/a.txt")));
  EXPECT_EQ(readFile(dir.file("data/jobs/12/run-1/a.txt")), "data");
}

}  // namespace

// The real program's run loop with dataset scans from the data requests, against the fake
// platform: the batches, bytes_seen, previews and finish of a whole scan, and a scan that the
// worker's stop ends with "Stopped.".

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/json.h"
#include "fakeplatform/scan_routes.h"
#include "scan_fixture.h"
#include "eventually.h"
#include "worker_fixture.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

class ScanRunTest : public WorkerProgramTest {
 protected:
  ScanRunTest() : datasets(dir.file("datasets")) {
    fs::create_directories(datasets + "/field");
    WorkerConfig config = pairedConfig();
    config.settings.version = 3;
    config.settings.data_role = true;
    config.settings.data_folders = {DataFolder{.id = 4, .name = "Datasets", .path = datasets}};
    writeConfig(config, configPath);
    fake::serveWorker(server);
    fake::serveScans(server);
  }

  // The scan is handed out by the next poll; later polls find nothing.
  void askForScan(int id, const std::string& extra) {
    Json::Value scan = json(R"({"folder": 4, "root": "field", "dataset": "field trial"})");
    scan["id"] = id;
    const Json::Value more = json(extra);
    for (const auto& name : more.getMemberNames()) scan[name] = more[name];
    Json::Value answer(Json::objectValue);
    answer["scans"].append(scan);
    server.enqueue("GET", api("/data/requests"), fake::Reply::json(answer));
    server.always("GET", api("/data/requests"), fake::Reply::json(Json::Value(Json::objectValue)));
  }

  void files(int count) {
    for (int i = 0; i < count; ++i) writeFile(datasets + "/field/r" + std::to_string(10000 + i) + ".txt", "x\n");
  }

  void waitFor(const std::function<bool()>& done, WatchedProcess& process) {
    ASSERT_TRUE(eventually(done, std::chrono::seconds(120), "the awaited step", std::chrono::milliseconds(20)))
        << process.err();
  }

  std::string datasets;
};

// One worker run: a scan from the data requests to its finish, then one that the worker's stop
// ends while the server holds its first batch. The second is asked for once the run loop runs
// (its first heartbeat), as the loop is what notices the stop.
TEST_F(ScanRunTest, ScansFromTheDataRequestsAndTheWorkersStop) {
  files(1500);
  fs::create_directories(datasets + "/field/cam");
  writeFile(datasets + "/field/cam/a.png", png(320, 200) + std::string(100, '\0'));
  writeFile(datasets + "/field/cam/b.png", png(640, 480) + std::string(100, '\0'));
  askForScan(9, R"({"previews": 1, "checksums": false})");

  auto process = workerInBackground({"run", "--no-jobs"});
  waitFor([&] { return server.count("POST", api("/data/scans/9/finish")) == 1; }, *process);
  waitFor([&] { return server.count("POST", api("/heartbeat")) >= 1; }, *process);
  server.enqueue("POST", api("/data/scans/10/files"),
                 fake::Reply::json(Json::Value(Json::objectValue)).after(std::chrono::milliseconds(1500)));
  askForScan(10, R"({"previews": 0, "checksums": false})");
  waitFor([&] { return server.count("POST", api("/data/scans/10/files")) == 1; }, *process);
  process->signal(SIGTERM);
  const ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  const fake::ReceivedScan whole = fake::receivedScan(server, 9);
  // The first image sends its pending batch (itself) before its preview; then a full batch and
  // the last one.
  ASSERT_EQ(whole.batches.size(), 3u);
  EXPECT_EQ(whole.batches[0]["files"].size(), 1u);
  EXPECT_EQ(whole.batches[1]["files"].size(), 1000u);
  EXPECT_EQ(whole.batches[2]["files"].size(), 501u);
  EXPECT_EQ(whole.batches[0]["bytes_seen"].asUInt64(), png(1, 1).size() + 100);
  EXPECT_EQ(whole.batches[2]["bytes_seen"].asUInt64(), 1500u * 2 + 2 * (png(1, 1).size() + 100));
  EXPECT_EQ(whole.previews, std::vector<std::string>{"cam/a.png"});
  EXPECT_EQ(canon(whole.file("cam/b.png")["meta"]), canon(R"({"format": "png", "width": 640, "height": 480})"));
  ASSERT_TRUE(whole.finish.has_value());
  EXPECT_EQ(canon(*whole.finish), canon(R"({"ok": true})"));
  EXPECT_NE(r.err.find("INFO  Indexing the dataset \"field trial\" in " + datasets + "/field\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO  Indexed 1502 file(s), 1 preview(s)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO  Dataset \"field trial\": scan sent (indexed)\n"), std::string::npos) << r.err;

  // Stopped: the records gathered after the held batch are not sent.
  const fake::ReceivedScan stopped = fake::receivedScan(server, 10);
  EXPECT_EQ(stopped.batches.size(), 1u);
  ASSERT_TRUE(stopped.finish.has_value()) << r.err;
  EXPECT_EQ(canon(*stopped.finish), canon(R"({"ok": false, "error": "Stopped."})"));
  EXPECT_NE(r.err.find("INFO  Dataset \"field trial\": scan failed: Stopped.\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarnix::test

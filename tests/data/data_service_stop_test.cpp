// The real program's data service against a server that never finishes answering: in every phase
// (the poll, a get's upload, a put's download, a delete's report, a scan's batch and preview) the
// worker ends soon after SIGTERM, and a put that was cut off leaves no file behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/json.h"
#include "scan_fixture.h"
#include "eventually.h"
#include "worker_fixture.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

// Far past the stop's bound: a worker that waits for the server does not end in time.
constexpr std::chrono::milliseconds kStall{120000};
// How long the worker may take to end after SIGTERM, with room for a busy machine.
constexpr int kStopBoundSeconds = 10;

fake::Reply answered() { return fake::Reply::json(Json::Value(Json::objectValue)); }
fake::Reply stalled() { return answered().after(kStall); }
std::string api(const std::string& path) { return fake::FakePlatform::api(path); }
const std::string& content() {
  static const std::string bytes(4 << 20, 'c');
  return bytes;
}

// One phase of the data service, held by the server when the stop comes.
struct Phase {
  const char* name;
  std::string requests;  // what the first poll hands out
  std::function<void(fake::FakePlatform&, const std::string& shared)> prepare;  // files, the held request
  std::string method, path;          // the held request
  std::vector<std::string> added;    // what the worker leaves in the shared folder
  std::vector<std::string> removed;  // and what it takes away
};

std::vector<Phase> phases() {
  return {
      {"APollThatGetsNoAnswer", "",
       [](fake::FakePlatform& server, const std::string&) { server.always("GET", api("/data/requests"), stalled()); },
       "GET", "/data/requests", {}, {}},
      {"AGetWhoseUploadIsNotAnswered", R"({"transfers": [{"id": 11, "op": "get", "path": "big.bin", "folder": 4}]})",
       [](fake::FakePlatform& server, const std::string& shared) {
         writeFile(shared + "/big.bin", content());
         server.always("POST", api("/data/transfers/11/content"), stalled());
       },
       "POST", "/data/transfers/11/content", {}, {}},
      {"APutWhoseContentComesAByteASecond",
       R"({"transfers": [{"id": 12, "op": "put", "path": "in/new.bin", "folder": 4, "size": 4194304}]})",
       [](fake::FakePlatform& server, const std::string&) {
         server.always("GET", api("/data/transfers/12/content"),
                       fake::Reply::trickled(200, content(), 1, std::chrono::milliseconds(1000)));
       },
       // The stopped put leaves nothing: neither its file nor the folder "in" it made.
       "GET", "/data/transfers/12/content", {}, {}},
      {"ADeleteWhoseReportIsNotAnswered",
       R"({"transfers": [{"id": 13, "op": "delete", "path": "keep/old.txt", "folder": 4}]})",
       [](fake::FakePlatform& server, const std::string& shared) {
         fs::create_directories(shared + "/keep");
         writeFile(shared + "/keep/old.txt", "old");
         writeFile(shared + "/keep/other.txt", "other");
         server.always("POST", api("/data/transfers/13/finish"), stalled());
       },
       "POST", "/data/transfers/13/finish", {}, {"keep/old.txt"}},
      {"AScanWhoseBatchIsNotAnswered",
       R"({"scans": [{"id": 5, "folder": 4, "dataset": "d", "checksums": false, "previews": 0}]})",
       [](fake::FakePlatform& server, const std::string& shared) {
         for (int i = 0; i < 1200; ++i) writeFile(shared + "/r" + std::to_string(1000 + i) + ".txt", "x");
         server.always("POST", api("/data/scans/5/files"), stalled());
       },
       "POST", "/data/scans/5/files", {}, {}},
      {"AScanWhosePreviewIsNotAnswered",
       R"({"scans": [{"id": 6, "folder": 4, "dataset": "d", "checksums": false, "previews": 5}]})",
       [](fake::FakePlatform& server, const std::string& shared) {
         writeFile(shared + "/a.png", png(64, 48) + std::string(100, '\0'));
         server.always("POST", api("/data/scans/6/files"), answered());
         server.always("POST", api("/data/scans/6/preview"), stalled());
       },
       "POST", "/data/scans/6/preview", {}, {}},
  };
}

class DataServiceStopTest : public WorkerProgramTest, public ::testing::WithParamInterface<Phase> {
 protected:
  DataServiceStopTest() : shared(dir.file("shared")) {
    fs::create_directories(shared);
    WorkerConfig config = pairedConfig();
    config.settings.version = 3;
    config.settings.data_role = true;
    config.settings.data_folders = {DataFolder{.id = 4, .name = "Shared", .path = shared, .writable = true}};
    writeConfig(config, configPath);
    fake::serveWorker(server);
  }

  // Runs the worker until the server holds `method path`, stops it, and checks that it ends
  // in time and with 0.
  void stopWhileHeld(const std::string& method, const std::string& path) {
    ProcessOptions quick = options();
    quick.env["PATH"] = dir.file("no-tools");  // the machine scan finds no outside programs: quicker
    auto process = startWorker(withGlobals({"run", "--no-jobs"}), quick);
    (void)eventually([&] { return server.count(method, api(path)) > 0; }, std::chrono::seconds(60), "the request",
                     std::chrono::milliseconds(20));
    ASSERT_GE(server.count(method, api(path)), 1u) << process->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is under way
    process->signal(SIGTERM);
    const std::optional<int> code = process->wait(kStopBoundSeconds);
    ASSERT_TRUE(code.has_value()) << "the worker did not end within " << kStopBoundSeconds << " s of its stop\n"
                                  << process->err();
    EXPECT_EQ(*code, 0) << process->err();
  }

  // The paths in the shared folder, relative to it.
  std::vector<std::string> sharedFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(shared)) {
      names.push_back(fs::relative(entry.path(), shared).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string shared;
};

TEST_P(DataServiceStopTest, TheWorkerEndsSoonAfterItsStop) {
  const Phase& phase = GetParam();
  server.always("GET", api("/data/requests"), answered());
  if (!phase.requests.empty()) server.enqueue("GET", api("/data/requests"), fake::Reply::json(json(phase.requests)));
  phase.prepare(server, shared);
  std::vector<std::string> expected = sharedFiles();
  expected.insert(expected.end(), phase.added.begin(), phase.added.end());
  for (const std::string& name : phase.removed) ASSERT_EQ(std::erase(expected, name), 1u) << name;
  std::sort(expected.begin(), expected.end());
  stopWhileHeld(phase.method, phase.path);
  EXPECT_EQ(sharedFiles(), expected);
}

INSTANTIATE_TEST_SUITE_P(Phases, DataServiceStopTest, ::testing::ValuesIn(phases()),
                         [](const ::testing::TestParamInfo<Phase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnix::test

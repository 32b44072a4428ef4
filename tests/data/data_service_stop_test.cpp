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
#include "worker_fixture.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

// Far past the stop's bound: a worker that waits for the server does not end in time.
constexpr std::chrono::milliseconds kStall{120000};
// How long the worker may take to end after SIGTERM, with room for a busy machine.
constexpr int kStopBoundSeconds = 10;

class DataServiceStopTest : public WorkerProgramTest {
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
    for (int i = 0; i < 3000 && server.count(method, api(path)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

TEST_F(DataServiceStopTest, EveryPhaseEndsWithTheWorker) {
  const std::string content(4 << 20, 'c');
  const fake::Reply ok = fake::Reply::json(Json::Value(Json::objectValue));
  const fake::Reply stalled = ok.after(kStall);
  struct Case {
    const char* name;
    std::string requests;            // what the first poll hands out
    std::function<void()> prepare;   // the case's files and the request the server holds
    std::string method, path;        // the held request
    std::vector<std::string> added;    // what the worker leaves in the shared folder
    std::vector<std::string> removed;  // and what it takes away
  };
  const Case cases[] = {
      {"a poll that gets no answer", "",
       [&] { server.always("GET", api("/data/requests"), stalled); }, "GET", "/data/requests", {}, {}},
      {"a get whose upload is not answered",
       R"({"transfers": [{"id": 11, "op": "get", "path": "big.bin", "folder": 4}]})",
       [&] {
         writeFile(shared + "/big.bin", content);
         server.always("POST", api("/data/transfers/11/content"), stalled);
       },
       "POST", "/data/transfers/11/content", {}, {}},
      {"a put whose content comes a byte a second",
       R"({"transfers": [{"id": 12, "op": "put", "path": "in/new.bin", "folder": 4, "size": 4194304}]})",
       [&] {
         server.always("GET", api("/data/transfers/12/content"),
                       fake::Reply::trickled(200, content, 1, std::chrono::milliseconds(1000)));
       },
       "GET", "/data/transfers/12/content", {"in"}, {}},
      {"a delete whose report is not answered",
       R"({"transfers": [{"id": 13, "op": "delete", "path": "keep/old.txt", "folder": 4}]})",
       [&] {
         fs::create_directories(shared + "/keep");
         writeFile(shared + "/keep/old.txt", "old");
         writeFile(shared + "/keep/other.txt", "other");
         server.always("POST", api("/data/transfers/13/finish"), stalled);
       },
       "POST", "/data/transfers/13/finish", {}, {"keep/old.txt"}},
      {"a scan whose batch is not answered",
       R"({"scans": [{"id": 5, "folder": 4, "dataset": "d", "checksums": false, "previews": 0}]})",
       [&] {
         for (int i = 0; i < 1200; ++i) writeFile(shared + "/r" + std::to_string(1000 + i) + ".txt", "x");
         server.always("POST", api("/data/scans/5/files"), stalled);
       },
       "POST", "/data/scans/5/files", {}, {}},
      {"a scan whose preview is not answered",
       R"({"scans": [{"id": 6, "folder": 4, "dataset": "d", "checksums": false, "previews": 5}]})",
       [&] {
         writeFile(shared + "/a.png", png(64, 48) + std::string(100, '\0'));
         server.always("POST", api("/data/scans/6/files"), ok);
         server.always("POST", api("/data/scans/6/preview"), stalled);
       },
       "POST", "/data/scans/6/preview", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::create_directories(shared);
    server.clearRequests();
    server.always("GET", api("/data/requests"), ok);
    if (!c.requests.empty()) server.enqueue("GET", api("/data/requests"), fake::Reply::json(json(c.requests)));
    c.prepare();
    std::vector<std::string> expected = sharedFiles();
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    std::sort(expected.begin(), expected.end());
    for (const std::string& name : c.removed) {
      ASSERT_EQ(std::erase(expected, name), 1u) << name;
    }
    stopWhileHeld(c.method, c.path);
    EXPECT_EQ(sharedFiles(), expected);
  }
}

}  // namespace
}  // namespace tarnix::test

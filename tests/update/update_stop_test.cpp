// A real worker, run from a copy of the program in a folder of its own, stopped while its
// self-update waits for a server that never finishes answering or for a new program that never
// ends: it ends soon after SIGTERM, runs nothing it downloaded after the stop, and leaves its
// program file as it was.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "inventory/sha256.h"
#include "eventually.h"
#include "test_support.h"
#include "update/update.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kStall{120000};
// How long the worker may take to end after SIGTERM, with room for a busy machine.
constexpr int kStopBoundSeconds = 10;

class UpdateStopTest : public ::testing::Test {
 protected:
  UpdateStopTest()
      : server({.folder = dir.path()}),
        programFolder(dir.file("program")),
        program(programFolder + "/tarnix-worker"),
        marker(dir.file("new-program-ran")) {
    fs::create_directories(programFolder);
    fs::copy_file(workerBinary(), program);
    fake::serveWorker(server);
    WorkerConfig config;
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_test_token";
    config.worker_id = 7;
    config.data_folder = dir.file("data");
    writeConfig(config, dir.file("config/worker.json"));
  }

  // Heartbeats offer worker 99.0, whose program is `newProgram`, every `seconds`.
  void offer(const std::string& newProgram, int seconds = 30) {
    Json::Value answer(Json::objectValue);
    answer["heartbeat_seconds"] = seconds;
    answer["update"]["version"] = "99.0";
    const std::string sha = sha256File(writeTemp(newProgram));
    answer["update"]["binary"][update::platformTag()]["sha256"] = sha;
    server.always("POST", fake::FakePlatform::api("/heartbeat"), fake::Reply::json(answer));
  }

  std::string writeTemp(const std::string& content) {
    const std::string path = dir.file("offered");
    writeFile(path, content);
    return path;
  }

  // Runs the worker until `held` says the phase is reached, stops it, and checks that it ends
  // in time, with 0, and with its program as it was.
  void stopWhen(const std::function<bool()>& held) {
    const std::string before = sha256File(program);
    ProcessOptions options;
    options.env["HOME"] = dir.path();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.env["PATH"] = dir.file("no-tools") + ":/usr/bin:/bin";  // the script needs sh and sleep
    WatchedProcess worker(program, {"run", "--no-jobs", "--config", dir.file("config/worker.json")}, options);
    (void)eventually(held, std::chrono::seconds(60), "the held phase", std::chrono::milliseconds(20));
    ASSERT_TRUE(held()) << worker.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the phase is under way
    worker.signal(SIGTERM);
    const std::optional<int> code = worker.wait(kStopBoundSeconds);
    ASSERT_TRUE(code.has_value()) << "the worker did not end within " << kStopBoundSeconds << " s of its stop\n"
                                  << worker.err();
    EXPECT_EQ(*code, 0) << worker.err();
    EXPECT_EQ(sha256File(program), before);
    EXPECT_FALSE(fs::exists(program + ".new"));
    EXPECT_FALSE(fs::exists(program + ".old"));
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(programFolder + "/updates", ec)) {
      if (entry.path().filename() != "new-tarnix-worker" || !downloadKept) ADD_FAILURE() << "left: " << entry.path();
    }
  }

  bool downloadKept = false;  // a whole download stays for the clean-up at the next start

  bool requested(const std::string& method, const std::string& path) const {
    return server.count(method, fake::FakePlatform::api(path)) > 0;
  }

  TempDir dir;
  fake::FakePlatform server;
  std::string programFolder, program, marker;
};

TEST_F(UpdateStopTest, AHeartbeatThatGetsNoAnswer) {
  server.always("POST", fake::FakePlatform::api("/heartbeat"),
                fake::Reply::json(Json::Value(Json::objectValue)).after(kStall));
  stopWhen([&] { return requested("POST", "/heartbeat"); });
}

TEST_F(UpdateStopTest, ADownloadThatComesAByteASecondRunsNothing) {
  const std::string newProgram = "#!/bin/sh\ntouch '" + marker + "'\necho 'tarnix-worker 99.0'\n";
  offer(newProgram);
  server.always("GET", fake::FakePlatform::api("/update/binary"),
                fake::Reply::trickled(200, newProgram, 1, std::chrono::milliseconds(1000)));
  stopWhen([&] { return requested("GET", "/update/binary"); });
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateStopTest, ANewProgramThatNeverEndsItsCheck) {
  const std::string newProgram = "#!/bin/sh\ntouch '" + marker + "'\nsleep 120\n";
  offer(newProgram);
  server.always("GET", fake::FakePlatform::api("/update/binary"),
                fake::Reply::text(200, newProgram, "application/octet-stream"));
  downloadKept = true;
  stopWhen([&] { return fs::exists(marker); });
}

// The server refuses the worker while its update downloads: the refusal ends the download too,
// and the worker ends with 3 as soon as its requests' grace allows.
TEST_F(UpdateStopTest, ARefusalEndsADownloadThatComesAByteASecond) {
  const std::string newProgram = "#!/bin/sh\ntouch '" + marker + "'\necho 'tarnix-worker 99.0'\n";
  offer(newProgram, 10);
  server.always("GET", fake::FakePlatform::api("/update/binary"),
                fake::Reply::trickled(200, newProgram, 1, std::chrono::milliseconds(1000)));
  ProcessOptions options;
  options.env["HOME"] = dir.path();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  WatchedProcess worker(program, {"run", "--no-jobs", "--config", dir.file("config/worker.json")}, options);
  (void)eventually([&] { return requested("GET", "/update/binary"); }, std::chrono::seconds(60), "the program download",
                   std::chrono::milliseconds(20));
  ASSERT_TRUE(requested("GET", "/update/binary")) << worker.err();
  const std::size_t beats = server.count("POST", fake::FakePlatform::api("/heartbeat"));
  server.always("POST", fake::FakePlatform::api("/heartbeat"), fake::Reply::error(401, "unauthorized", "Unknown token"));
  (void)eventually([&] { return server.count("POST", fake::FakePlatform::api("/heartbeat")) != beats; },
                   std::chrono::seconds(60), "the next heartbeat", std::chrono::milliseconds(20));
  const std::optional<int> code = worker.wait(kStopBoundSeconds);
  ASSERT_TRUE(code.has_value()) << "the worker did not end within " << kStopBoundSeconds << " s of its refusal\n"
                                << worker.err();
  EXPECT_EQ(*code, 3) << worker.err();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(readConfig(dir.file("config/worker.json")).token, "");
}

}  // namespace

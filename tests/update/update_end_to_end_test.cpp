// A real worker, run from a copy of the program in a folder of its own, updates itself from the
// development server to a build that reports a newer version and goes on as that program.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "config/json.h"
#include "eventually.h"
#include "inventory/sha256.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

// The version the worker reports in its last heartbeat the server kept; empty before the first.
std::string reportedVersion(const std::string& heartbeatFile) {
  // The result is empty when the file is missing or unreadable as JSON, or when it has no string
  // version.
  Json::Value body;
  if (!parseJson(readFile(heartbeatFile), body) || !body.isObject() || !body["version"].isString()) return {};
  return body["version"].asString();
}

}  // namespace

// The update replaces a copy of the worker in a temporary folder, and the test checks both the
// server's record and the log.
TEST(UpdateEndToEnd, AWorkerUpdatesItselfAndRestartsIntoTheNewProgram) {
  TempDir dir;
  const std::string programFolder = dir.file("program");
  const std::string program = programFolder + "/tarnix-worker";
  fs::create_directories(programFolder);
  // Copying keeps the build's own worker binary from being replaced.
  fs::copy_file(workerBinary(), program);

  // The development server offers TARNIX_NEXT_VERSION with TARNIX_WORKER_NEXT_BIN as its program.
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state"), "--update-version", TARNIX_NEXT_VERSION,
                                               "--update-program", TARNIX_WORKER_NEXT_BIN});
  // Only the first line gets the long wait for the server to start.
  const std::string code = server.waitForLine("Pairing code: ", 60).value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string address = server.waitForLine("Address: ").value_or("");
  const std::string ca = server.waitForLine("CA file: ").value_or("");

  ProcessOptions options;
  options.env["HOME"] = dir.path();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["PATH"] = dir.file("no-tools");  // the machine scans find no outside programs: quicker
  const std::string config = dir.file("config/worker.json");
  ProcessOutput paired = runProcess(
      program, {"pair", code, "--server", address, "--ca-bundle", ca, "--config", config, "--data-folder", dir.file("data")},
      options);
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  // --no-jobs keeps the run to heartbeats and the update.
  WatchedProcess worker(program, {"run", "--no-jobs", "--config", config}, options);
  const std::string heartbeat = dir.file("state/workers/1/heartbeat.json");
  // The server prints this line with the update message from the worker's heartbeat.
  std::optional<std::string> restarting = server.waitForLine("Worker 1 update restarting: ", 60);
  ASSERT_TRUE(restarting.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*restarting, std::string("Restarting into ") + TARNIX_NEXT_VERSION);
  (void)eventually([&] { return reportedVersion(heartbeat) == TARNIX_NEXT_VERSION; }, std::chrono::seconds(30),
                   "the new version's heartbeat", std::chrono::milliseconds(100));
  // eventually's own result is ignored, so this assert is the real check.
  ASSERT_EQ(reportedVersion(heartbeat), TARNIX_NEXT_VERSION) << worker.err();

  // The same process runs the new program, and what the update left is gone.
  EXPECT_FALSE(worker.wait(0).has_value());
  const std::string log = worker.err();
  EXPECT_NE(log.find(std::string("INFO  Worker ") + TARNIX_NEXT_VERSION + " is in place: restarting into it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("INFO  Tarnix worker ") + TARNIX_NEXT_VERSION + " started as"), std::string::npos)
      << log;
  // The file on disk is now byte for byte the next build.
  EXPECT_EQ(sha256File(program), sha256File(TARNIX_WORKER_NEXT_BIN));
  // .old, updates and .new are all gone after the new program started, which the log lines above
  // confirm.
  EXPECT_FALSE(fs::exists(program + ".old"));
  EXPECT_FALSE(fs::exists(programFolder + "/updates"));
  EXPECT_FALSE(fs::exists(program + ".new"));

  worker.signal(SIGTERM);
  // SIGTERM ends the updated worker with exit code 0 within 30 s.
  EXPECT_EQ(worker.wait(30).value_or(-1), 0) << worker.err();
  ProcessOutput version = runProcess(program, {"version"});
  EXPECT_EQ(version.out.rfind(std::string("tarnix-worker ") + TARNIX_NEXT_VERSION + " (", 0), 0u) << version.out;
}

// Giving only one of the two options fails with exit code 2. A program that cannot be read fails
// with exit code 1.
TEST(UpdateEndToEnd, TheDevelopmentServerChecksItsUpdateOptions) {
  TempDir dir;
  ProcessOutput half = runProcess(TARNIX_DEVSERVER_BIN, {"--state", dir.path(), "--update-version", "1.0"});
  EXPECT_EQ(half.exitCode, 2);
  EXPECT_NE(half.err.find("--update-version and --update-program go together."), std::string::npos) << half.err;
  ProcessOutput missing = runProcess(
      TARNIX_DEVSERVER_BIN, {"--state", dir.path(), "--update-version", "1.0", "--update-program", dir.file("none")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("Cannot read the program to offer, " + dir.file("none") + "."), std::string::npos)
      << missing.err;
}

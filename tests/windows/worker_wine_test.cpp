// The Windows worker under wine: its version line, and a landing sweep from pairing to the
// combined results, over HTTPS through Schannel to the development server running here, with
// its configuration and data folder below a folder named with a non-ASCII letter and a space.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "test_support.h"
#include "wine_worker.h"

using namespace tarnix;
using namespace tarnix::test;

namespace fs = std::filesystem;

namespace {

class WindowsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = wine::findWineWorker();
    if (worker_.program.empty()) GTEST_SKIP() << worker_.why;
  }
  wine::WineWorker worker_;
};

TEST_F(WindowsWorker, VersionNamesWindows) {
  ProcessOutput out = wine::runWine(worker_, {"version"});
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("tarnix-worker "), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("(windows, x86_64)"), std::string::npos) << out.out;
}

TEST_F(WindowsWorker, PairsRunsASweepAndItsRowsEqualTheLinuxBuilds) {
  TempDir dir;
  const std::string state = dir.file("state");
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--sweep", "2", "--scenarios", "12", "--trials", "4",
                                               "--seed", "5", "--wind-max", "11", "--heartbeat-seconds", "10",
                                               "--exit-when-done"});
  const std::string code = server.waitForLine("Pairing code: ").value_or("");
  const std::string address = wine::withLocalhost(server.waitForLine("Address: ").value_or(""));
  const std::string ca = server.waitForLine("CA file: ").value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();

  // The configuration and the data folder below "Räume 2".
  const std::string home = dir.file("Räume 2");
  fs::create_directories(home);
  const std::string config = wine::windowsPath(home + "/config/worker.json");
  ProcessOutput paired = wine::runWine(worker_, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                                 "--config", config, "--data-folder", wine::windowsPath(home + "/data")});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find("Paired as \""), std::string::npos) << paired.out;
  EXPECT_TRUE(fs::is_regular_file(home + "/config/worker.json")) << paired.out;

  ProcessOutput status = wine::runWine(worker_, {"status", "--config", config});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_NE(status.out.find(address), std::string::npos) << status.out;

  auto run = wine::startWine(worker_, {"run", "--config", config});
  std::optional<int> serverExit = server.wait(400);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << run->err();
  EXPECT_EQ(*serverExit, 0) << server.out() << run->err();
  // Ctrl+C: wine hands SIGINT to the console program as a console control event.
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(60).value_or(-1), 0) << run->out() << run->err();
  EXPECT_TRUE(fs::is_directory(home + "/data/jobs")) << run->err();

  // The combined rows are those of the Linux build sweeping every scenario in one task.
  std::string combined;
  for (const auto& entry : fs::recursive_directory_iterator(state + "/jobs")) {
    if (entry.path().filename() == "all-results.csv") combined = readFile(entry.path().string());
  }
  ASSERT_FALSE(combined.empty()) << server.out();
  TempDir single;
  ProcessOptions inSingle;
  inSingle.workingFolder = single.path();
  ProcessOutput whole = runWorker({"task", "sweep", "--index", "0", "--count", "1", "--scenarios", "12", "--seed", "5",
                                   "--wind-max", "11", "--trials", "4"},
                                  inSingle);
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  std::string difference;
  EXPECT_TRUE(wine::sameRows(combined, readFile(single.file("results.csv")), difference)) << difference;
}

}  // namespace


// The development server and a real worker: a landing sweep split into tasks and its combine
// step, from pairing to the combined results.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "sweep_rows.h"
#include "test_support.h"

using namespace tarnix::test;

namespace fs = std::filesystem;

TEST(EndToEnd, SplitSweepAndCombineMatchASingleTask) {
  TempDir dir;
  const std::string state = dir.file("state");
  // 30 scenarios over 3 tasks with seed 5, wind-max 11 and 6 trials. The same values go to
  // oneTaskSweepRows below, so the split run is compared with one task that does every scenario.
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--sweep", "3", "--scenarios", "30", "--trials", "6",
                                               "--seed", "5", "--wind-max", "11", "--heartbeat-seconds", "10",
                                               "--exit-when-done"});
  const std::string code = server.waitForLine("Pairing code: ").value_or("");
  const std::string address = server.waitForLine("Address: ").value_or("");
  const std::string ca = server.waitForLine("CA file: ").value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();

  ProcessOptions options;
  options.env["HOME"] = dir.path();
  // XDG_CONFIG_HOME is given as nullopt, so the worker's config and data come from the paths
  // passed explicitly below.
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  const std::string config = dir.file("worker/config/worker.json");
  ProcessOutput paired = runWorker({"pair", code, "--server", address, "--ca-bundle", ca, "--config", config,
                                    "--data-folder", dir.file("worker/data")},
                                   options);
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find("Paired as \""), std::string::npos) << paired.out;

  // Unlike pairing, the run gets no options; the config path alone ties it to the paired setup.
  WatchedProcess worker(workerBinary(), {"run", "--config", config});
  // Up to 240 seconds for three run tasks and the combine step, ending with the server's own exit.
  std::optional<int> serverExit = server.wait(240);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*serverExit, 0) << server.out() << worker.err();
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(60).value_or(-1), 0) << worker.err();

  // The combine step's rows are the rows of one task that sweeps every scenario.
  const std::string combined = combinedSweepRows(state);
  ASSERT_FALSE(combined.empty()) << server.out();
  // Equal rows show that splitting the sweep into tasks and combining them neither loses nor
  // repeats a scenario.
  EXPECT_EQ(combined, oneTaskSweepRows({.scenarios = 30, .seed = 5, .windMax = 11, .trials = 6}));
  EXPECT_NE(server.out().find("All jobs are done."), std::string::npos) << server.out();
}

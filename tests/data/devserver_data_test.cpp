// The development server's data folders and transfers with a real worker: a file fetched into
// the state folder, one stored and one deleted in the shared folder, each printed as it happens.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "config/config.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

TEST(DevServerData, TransfersQueuedOnTheCommandLine) {
  TempDir dir;
  const std::string state = dir.file("state");
  const std::string shared = dir.file("shared");
  fs::create_directories(shared + "/notes");
  writeFile(shared + "/notes/today.txt", "a note from the worker's machine");
  writeFile(shared + "/old/stale.txt", "stale");
  writeFile(dir.file("upload.txt"), "a file from the server");

  WatchedProcess server(TARNIX_DEVSERVER_BIN,
                        {"--state", state, "--data-folder", shared, "--transfer", "get:notes/today.txt", "--transfer",
                         "put:inbox/from-server.txt=" + dir.file("upload.txt"), "--transfer", "put:inbox/hello.txt",
                         "--transfer", "delete:old/stale.txt", "--exit-when-done"});
  const std::string code = server.waitForLine("Pairing code: ").value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  EXPECT_NE(server.out().find("Data folder 1: " + shared + "\n"), std::string::npos) << server.out();
  EXPECT_NE(server.out().find("Transfer 2: put inbox/from-server.txt (from " + dir.file("upload.txt") + ")\n"),
            std::string::npos);

  ProcessOptions options;
  options.env["HOME"] = dir.path();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  const std::string configPath = dir.file("worker/config/worker.json");
  const std::string address = server.out().substr(server.out().find("Address: ") + 9);
  ProcessOutput paired =
      runWorker({"pair", code, "--server", address.substr(0, address.find('\n')), "--ca-bundle",
                 state + "/server/ca.pem", "--config", configPath, "--data-folder", dir.file("worker/data")},
                options);
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  // The settings the server sends, already in place: the first poll has the data role on.
  WorkerConfig config = readConfig(configPath);
  config.settings.version = 1;
  config.settings.data_role = true;
  DataFolder folder;
  folder.id = 1;
  folder.name = "shared";
  folder.path = shared;
  folder.writable = true;
  config.settings.data_folders = {folder};
  writeConfig(config, configPath);

  WatchedProcess worker(workerBinary(), {"run", "--no-jobs", "--config", configPath}, options);
  const std::optional<int> serverExit = server.wait(60);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*serverExit, 0) << server.out();
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(60).value_or(-1), 0) << worker.err();

  const std::string out = server.out();
  EXPECT_EQ(readFile(state + "/data/transfers/1/today.txt"), "a note from the worker's machine");
  EXPECT_NE(out.find("transfer 1 (get notes/today.txt): received 32 bytes into " + state +
                     "/data/transfers/1/today.txt\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("transfer 1 (get notes/today.txt): done (32 bytes)\n"), std::string::npos) << out;
  EXPECT_EQ(readFile(shared + "/inbox/from-server.txt"), "a file from the server");
  EXPECT_EQ(readFile(shared + "/inbox/hello.txt"), "Written by the Tarnix development server.\n");
  EXPECT_NE(out.find("transfer 3 (put inbox/hello.txt): done (42 bytes)\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(shared + "/old"));
  EXPECT_NE(out.find("transfer 4 (delete old/stale.txt): done\n"), std::string::npos) << out;
}

// storage and share of the real program: reports, changes, refusals and failed saves.

#include <gtest/gtest.h>

#include <filesystem>

#include "worker_fixture.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// This restart hint ends the output of every saved change made without --service.
const std::string kHint = "The worker applies this when it starts: stop tarnix-worker run and start it again.\n";

class StorageTest : public WorkerProgramTest {
 protected:
  StorageTest() { writePairedConfig(); }
};

}  // namespace

// A plain storage command only reports: the configuration file stays byte for byte the same.
TEST_F(StorageTest, ReportWithoutChanges) {
  const std::string before = readFile(configPath);
  ProcessOutput r = worker({"storage"});
  EXPECT_EQ(r.exitCode, 0);
  // Neither the storage folder nor the data folder exist: no free space is shown.
  EXPECT_EQ(r.out, "Storage      " + dataFolder + "/storage\nSize         no cap but the disk\n");
  EXPECT_EQ(readFile(configPath), before);

  // Once the data folder exists, a free-space part follows the size line. Only its start and its
  // GB ending are compared, because the amount depends on the disk.
  std::filesystem::create_directories(dataFolder);
  r = worker({"storage"});
  EXPECT_EQ(r.out.rfind("Storage      " + dataFolder + "/storage\nSize         no cap but the disk \xC2\xB7 ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(" GB free on the disk\n"), std::string::npos) << r.out;
}

TEST_F(StorageTest, Changes) {
  // The spaces around the path are trimmed before it is saved, so "  /srv/tarnix " is stored as
  // /srv/tarnix.
  ProcessOutput r = worker({"storage", "--path", "  /srv/tarnix ", "--max-gb", "250"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Storage      /srv/tarnix\nSize         up to 250 GB", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - kHint.size()), kHint);
  EXPECT_EQ(savedConfig().storage_path, "/srv/tarnix");
  EXPECT_EQ(savedConfig().storage_max_gb, 250);

  // --on given after --off leaves storage on, and the hint still follows.
  r = worker({"storage", "--off", "--on"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(savedConfig().storage_on);
  EXPECT_NE(r.out.find(kHint), std::string::npos);

  // --path= with nothing after it clears the saved path. With storage off, the report shrinks to
  // the single off line.
  r = worker({"storage", "--off", "--path="});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Storage      off (this machine shares no storage of its own)\n" + kHint);
  EXPECT_FALSE(savedConfig().storage_on);
  EXPECT_EQ(savedConfig().storage_path, "");
}

// Each refusal exits with 2, prints exactly the expected line on stderr, and leaves the
// configuration file untouched.
TEST_F(StorageTest, Refusals) {
  const std::string before = readFile(configPath);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"storage", "--path", "relative/folder"},
       "Give the storage folder as a full path, like D:\\Tarnix\\storage or /data/tarnix.\n"},
      {{"storage", "--max-gb", "-1"}, "--max-gb takes a whole number of GB (0 = no cap but the disk).\n"},
      {{"storage", "--max-gb", "many", "--off"}, "--max-gb takes a whole number of GB (0 = no cap but the disk).\n"},
      {{"share", "add", "a:b", "/srv/x"}, "Give the folder a short name (no / \\ or :).\n"},
      {{"share", "add", "  ", "/srv/x"}, "Give the folder a short name (no / \\ or :).\n"},
      {{"share", "add", std::string(61, 'n'), "/srv/x"}, "Give the folder a short name (no / \\ or :).\n"},
      {{"share", "add", "data", "srv/x"}, "Give the folder as a full path without \"..\".\n"},
      {{"share", "add", "data", "/srv/a..b/x"}, "Give the folder as a full path without \"..\".\n"},
      {{"share", "add", "data"}, "Use: tarnix-worker share add NAME PATH [--writable]\n"},
      {{"share", "remove"}, "Use: tarnix-worker share remove NAME\n"},
      {{"share", "rename", "x"}, "Use: tarnix-worker share list | add NAME PATH [--writable] | remove NAME\n"},
  };
  for (const auto& c : cases) {
    ProcessOutput r = worker(c.args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(readFile(configPath), before);
  }
  // Removing a name that is not shared is a failure (exit 1), not a usage error (exit 2), and it
  // also saves nothing.
  ProcessOutput r = worker({"share", "remove", "nothing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "No shared folder is named nothing.\n");
  EXPECT_EQ(readFile(configPath), before);
}

// Walks one share list through add, replace, list and remove, checking the printed text at each
// step.
TEST_F(StorageTest, Shares) {
  ProcessOutput r = worker({"share"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No folder is shared besides the storage (" + dataFolder + "/storage).\n");

  // The test folder exists, so no "does not exist" note comes before the confirmation.
  const std::string existing = dir.path();
  r = worker({"share", "add", " photos ", " " + existing + " "});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Sharing photos: " + existing + " (read-only)\n" + kHint);

  // A missing folder is still accepted, with a note printed before the confirmation.
  r = worker({"share", "add", "scratch", "/nonexistent/scratch", "--writable"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Note: /nonexistent/scratch does not exist yet (or this account cannot see it). The dashboard will "
                   "show it as not found until it does.\nSharing scratch: /nonexistent/scratch (writable)\n" + kHint);

  // Adding under a name that is already shared replaces that entry and reports it as changed, so
  // the list keeps two entries.
  r = worker({"share", "add", "photos", "/nonexistent/photos", "--writable"});
  EXPECT_NE(r.out.find("Changed photos: /nonexistent/photos (writable)\n"), std::string::npos) << r.out;

  r = worker({"share", "list"});
  EXPECT_EQ(r.out, "photos\t/nonexistent/photos\twritable\nscratch\t/nonexistent/scratch\twritable\n");

  // The storage report lists the shares even when storage is off.
  r = worker({"storage", "--off"});
  EXPECT_NE(r.out.find("Share        photos: /nonexistent/photos (writable)\n"
                       "Share        scratch: /nonexistent/scratch (writable)\n"),
            std::string::npos)
      << r.out;

  r = worker({"share", "remove", "photos"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No longer sharing photos. Datasets in it stay listed in the dashboard (as not found) until you "
                   "delete them.\n" + kHint);
  // After the removal, only scratch is left in the saved file.
  ASSERT_EQ(savedConfig().shares.size(), 1u);
  EXPECT_EQ(savedConfig().shares[0].name, "scratch");

  // A bare share command prints the list once some folder is shared.
  r = worker({"share"});
  EXPECT_EQ(r.out, "scratch\t/nonexistent/scratch\twritable\n");
}

// A failed save exits with 1 and names the configuration path. Its message ends with the
// administrator hint, and the defaults stay: max GB 0 and no shares.
TEST_F(StorageTest, SaveFailuresGiveTheHint) {
  blockConfigWrites();
  const std::string hint =
      "The worker of a service keeps its configuration in a system folder: run this as an administrator (Windows) "
      "or with sudo.\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"storage", "--max-gb", "3"}, {"share", "add", "x", "/srv/x"}}) {
    ProcessOutput r = worker(args);
    EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.err.rfind("Cannot write " + configPath + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint);
    EXPECT_EQ(savedConfig().storage_max_gb, 0);
    EXPECT_TRUE(savedConfig().shares.empty());
  }
}

TEST_F(StorageTest, ServiceModeHint) {
  // --service replaces the restart hint with the service stop and start commands.
  ProcessOutput r = worker({"storage", "--on", "--service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("The worker applies this when it starts: restart the service (tarnix-worker service stop, "
                       "then tarnix-worker service start).\n"),
            std::string::npos)
      << r.out;
}

// share add and storage run at the same moment in separate processes: every change is kept.
TEST_F(StorageTest, ConcurrentCommandsKeepEveryChange) {
  // Five share adds and one storage change run as separate processes at once. All five shares, the
  // cap of 7 and the paired token must survive, so each command must keep the others' saved
  // changes.
  std::vector<std::unique_ptr<WatchedProcess>> commands;
  for (int i = 0; i < 5; ++i) {
    commands.push_back(workerInBackground({"share", "add", "s" + std::to_string(i), "/srv/s" + std::to_string(i)}));
  }
  commands.push_back(workerInBackground({"storage", "--max-gb", "7"}));
  for (auto& c : commands) EXPECT_EQ(c->finish(30).exitCode, 0) << c->err();
  WorkerConfig saved = savedConfig();
  EXPECT_EQ(saved.shares.size(), 5u);
  EXPECT_EQ(saved.storage_max_gb, 7);
  EXPECT_EQ(saved.token, "twk_test_token");
}

// Writers of one configuration file: the lock, the re-read under it, and the owner of the file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "test_support.h"

using namespace tarnix;
using tarnix::test::TempDir;

namespace {

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace

TEST(UpdateConfig, ChangesOnlyWhatTheEditOwns) {
  TempDir dir;
  const std::string path = dir.file("w.json");
  WorkerConfig mine;
  mine.token = "twk_a";
  writeConfig(mine, path);

  // Another writer adds a share after this one read the file.
  updateConfig(path, [](WorkerConfig& c) {
    c.shares.push_back({"late", "/srv/late", false});
    return true;
  });
  WorkerConfig result = updateConfig(path, [](WorkerConfig& c) {
    c.settings.version = 9;
    return true;
  });
  EXPECT_EQ(result.settings.version, 9);
  ASSERT_EQ(readConfig(path).shares.size(), 1u);
  EXPECT_EQ(readConfig(path).settings.version, 9);
  EXPECT_EQ(readConfig(path).token, "twk_a");

  // An edit that declines writes nothing; one that throws writes nothing and passes the error on.
  auto before = std::filesystem::last_write_time(path);
  updateConfig(path, [](WorkerConfig& c) {
    c.token = "twk_lost";
    return false;
  });
  EXPECT_THROW(updateConfig(path,
                            [](WorkerConfig& c) -> bool {
                              c.token = "twk_lost";
                              throw std::runtime_error("no");
                            }),
               std::runtime_error);
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  EXPECT_EQ(readConfig(path).token, "twk_a");

  // A file that cannot be read is not overwritten.
  tarnix::test::writeFile(path, "not json");
  EXPECT_THROW(updateConfig(path, [](WorkerConfig&) { return true; }), std::runtime_error);
  EXPECT_EQ(tarnix::test::readFile(path), "not json");
}

// Writers on several threads, each holding the lock through its own open of the lock file, as
// separate processes do: no update is lost and no temporary file is left.
TEST(UpdateConfig, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = dir.file("config/w.json");
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        updateConfig(path, [&](WorkerConfig& c) {
          c.shares.push_back({"s" + std::to_string(t) + "-" + std::to_string(i), "/srv/x", false});
          return true;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(readConfig(path).shares.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("config"))) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A command run with sudo on the service account's file leaves it to the service account, and the
// lock file it makes stays usable by that account.
TEST(WriteConfig, KeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "only an administrator can write a file that keeps another owner";
  TempDir dir;
  const std::string folder = dir.file("svc");
  const std::string path = folder + "/w.json";
  writeConfig(WorkerConfig(), path);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::filesystem::remove(path + ".lock");

  WorkerConfig c;
  c.token = "twk_root";
  writeConfig(c, path);
  EXPECT_EQ(statOf(path).st_uid, 65534u);
  EXPECT_EQ(statOf(path).st_gid, 65534u);
  EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
  EXPECT_EQ(statOf(path + ".lock").st_uid, 65534u);
  EXPECT_EQ(readConfig(path).token, "twk_root");

  updateConfig(path, [](WorkerConfig& saved) {
    saved.worker_name = "box";
    return true;
  });
  EXPECT_EQ(statOf(path).st_uid, 65534u);

  // A new file is the writer's own.
  writeConfig(c, dir.file("fresh/w.json"));
  EXPECT_EQ(statOf(dir.file("fresh/w.json")).st_uid, 0u);
}

// Dataset folders, the machine's folders and their reports, folder sizes and the idle waits.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "data/data_service.h"
#include "data/dataset_folder.h"
#include "data/folder_size.h"
#include "data/folders.h"
#include "log/log.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

// Builds a DataFolder that is writable and has max_bytes 0 unless the caller says otherwise.
DataFolder folder(int id, const std::string& name, const std::string& path, bool writable = true,
                  std::uint64_t maxBytes = 0) {
  return DataFolder{.id = id, .name = name, .path = path, .writable = writable, .max_bytes = maxBytes};
}

TEST(ResolveDatasetFolder, CasesAndMessages) {
  // Id 3 appears twice, so the cases below show which of the two is resolved.
  const std::vector<DataFolder> folders = {folder(3, "Scans", "/srv/scans"), folder(5, "Archive", "/srv/archive", false),
                                           folder(3, "Scans again", "/srv/scans2")};
  struct Case {
    int id;
    std::string subfolder;
    bool writing;
    std::string path;
    std::string error;
  };
  // Each case gives the expected path and error: a rejected subfolder yields an empty path, and an
  // accepted one yields an empty error.
  const std::vector<Case> cases = {
      {3, "", false, "/srv/scans2", ""},  // the last of two with one id
      {3, "  a/b  ", true, "/srv/scans2/a/b", ""},
      {3, "a//b/", false, "/srv/scans2/a/b/", ""},
      {5, "x", false, "/srv/archive/x", ""},
      {7, "", false, "",
       "This machine does not share the folder that holds this data (shared folder #7). Add it in its Worker settings."},
      {5, "x", true, "", "Blocks may not write in the shared folder \"Archive\" (Worker settings: Blocks may write)."},
      {3, "/abs", false, "", "A dataset subfolder must be relative to its shared folder."},
      {3, "\\abs", false, "", "A dataset subfolder must be relative to its shared folder."},
      {3, "a/../b", false, "", "A dataset subfolder cannot contain \"..\"."},
      {3, "./a", false, "", "A dataset subfolder cannot contain \"..\"."},
      {3, "a/..", false, "", "A dataset subfolder cannot contain \"..\"."},
      {3, "..", false, "", "A dataset subfolder cannot contain \"..\"."},
      {3, std::string("a\0b", 3), false, "", "A dataset subfolder cannot contain a NUL character."},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value proves that every call sets the error, clearing it to empty
    // on success.
    std::string error = "stale";
    EXPECT_EQ(data::resolveDatasetFolder(folders, c.id, c.subfolder, c.writing, error), c.path) << c.subfolder;
    EXPECT_EQ(error, c.error) << c.subfolder;
  }
}

TEST(MachineFolders, StorageFirstThenSharesAndTheirLines) {
  TempDir dir;
  WorkerConfig config;
  // With no storage_path set, storage lies in the folder "storage" under data_folder.
  config.data_folder = dir.file("data");
  // Gigabytes are decimal: 250 becomes 250 × 10^9 = 250'000'000'000 bytes.
  config.storage_max_gb = 250;
  config.shares = {{"Photos", dir.file("photos"), false}, {"Scratch", dir.file("scratch"), true}};
  const auto folders = data::machineFolders(config);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].key, "storage");
  EXPECT_EQ(folders[0].name, "Storage");
  EXPECT_EQ(folders[0].path, dir.file("data/storage"));
  // machineFolders creates the storage folder as a side effect.
  EXPECT_TRUE(fs::is_directory(folders[0].path));  // created
  EXPECT_EQ(folders[0].max_bytes, 250'000'000'000u);
  EXPECT_EQ(folders[1].key, "share:Photos");
  EXPECT_EQ(folders[2].key, "share:Scratch");
  EXPECT_EQ(data::sharesLine(folders[0]), "Shares Storage: " + dir.file("data/storage") + " (writable, up to 250 GB)");
  EXPECT_EQ(data::sharesLine(folders[1]), "Shares Photos: " + dir.file("photos") + " (read-only)");
  // A share with max_bytes 0 shows no "up to" part in its line.
  EXPECT_EQ(data::sharesLine(folders[2]), "Shares Scratch: " + dir.file("scratch") + " (writable)");

  config.storage_max_gb = 0;
  config.storage_path = dir.file("own-storage");
  // An explicit storage_path replaces the data_folder/storage default.
  EXPECT_EQ(data::machineFolders(config)[0].path, dir.file("own-storage"));
  EXPECT_EQ(data::machineFolders(config)[0].max_bytes, 0u);

  config.storage_on = false;
  config.shares.clear();
  // With storage off and no shares, nothing is listed.
  EXPECT_TRUE(data::machineFolders(config).empty());
  data::FolderSizes sizes;
  // An empty list still reports as a JSON array, not as null.
  EXPECT_EQ(data::machineFoldersReport({}, sizes), Json::Value(Json::arrayValue));
}

TEST(MachineFolders, StorageThatCannotBeCreatedIsWarnedAndStillListed) {
  TempDir dir;
  writeFile(dir.file("file"), "x");
  WorkerConfig config;
  // The parent is a regular file, so the storage folder cannot be created.
  config.storage_path = dir.file("file/storage");
  // The log goes to a file so the warning can be read back, and is reset to "" right after the
  // call.
  Log::setFile(dir.file("log"));
  const auto folders = data::machineFolders(config);
  Log::setFile("");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(readFile(dir.file("log")).find("WARN  Cannot create the storage folder " + dir.file("file/storage") + ": "),
            std::string::npos);
}

TEST(FolderReports, PresentAndMissingFolders) {
  TempDir dir;
  fs::create_directories(dir.file("share"));
  writeFile(dir.file("share/a.bin"), std::string(1000, 'a'));
  writeFile(dir.file("plain-file"), "x");
  const std::vector<data::MachineFolder> machine = {{"share:A", "A", dir.file("share"), true, 0},
                                                    {"share:B", "B", dir.file("gone"), false, 0},
                                                    {"share:C", "C", dir.file("plain-file"), false, 0}};
  data::FolderSizes sizes;
  Json::Value report = data::machineFoldersReport(machine, sizes);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_TRUE(report[0]["ok"].asBool());
  EXPECT_GT(report[0]["free_bytes"].asUInt64(), 0u);
  // used_bytes appears only once FolderSizes holds a measurement for the path.
  EXPECT_FALSE(report[0].isMember("used_bytes"));  // never measured
  EXPECT_EQ(report[0]["key"], "share:A");
  EXPECT_EQ(report[0]["writable"], true);
  EXPECT_EQ(report[0]["max_bytes"].asUInt64(), 0u);
  EXPECT_FALSE(report[1]["ok"].asBool());
  EXPECT_EQ(report[1]["error"], "Not found on this machine: " + dir.file("gone"));
  // A path that exists as a plain file is reported the same way as a missing one.
  EXPECT_EQ(report[2]["error"], "Not found on this machine: " + dir.file("plain-file"));

  // Walks the share and caches its 1000 bytes, which the next report then includes.
  sizes.size(dir.file("share"), 300);
  report = data::machineFoldersReport(machine, sizes);
  EXPECT_EQ(report[0]["used_bytes"].asUInt64(), 1000u);

  // Data folders report in the same shape, keyed by id instead of key.
  const Json::Value folders =
      data::dataFoldersReport({folder(4, "Here", dir.file("share")), folder(9, "Gone", dir.file("gone"))});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["id"], 4);
  EXPECT_TRUE(folders[0]["ok"].asBool());
  EXPECT_TRUE(folders[0].isMember("free_bytes"));
  EXPECT_EQ(folders[1]["id"], 9);
  EXPECT_FALSE(folders[1]["ok"].asBool());
  EXPECT_EQ(folders[1]["error"], "Not found on this machine: " + dir.file("gone"));
}

TEST(FolderSize, CountsFilesAndLinksToFilesOnly) {
  TempDir dir;
  const std::string root = dir.file("root");
  fs::create_directories(root + "/a/b");
  fs::create_directories(dir.file("outside"));
  writeFile(root + "/one", std::string(100, 'x'));
  writeFile(root + "/a/two", std::string(20, 'x'));
  writeFile(root + "/a/b/three", std::string(3, 'x'));
  writeFile(dir.file("outside/big"), std::string(5000, 'x'));
  fs::create_symlink(root + "/one", root + "/link-to-file");           // counted: 100
  fs::create_symlink(dir.file("outside"), root + "/link-to-folder");   // not followed
  // A dangling link adds no bytes.
  fs::create_symlink(dir.file("nowhere"), root + "/dangling");         // nothing
  fs::create_directories(root + "/closed");
  writeFile(root + "/closed/hidden", std::string(7, 'x'));
  ::chmod((root + "/closed").c_str(), 0);
  const bool privileged = ::geteuid() == 0;
  // Counted without privilege: 100 + 20 + 3 + 100 through link-to-file = 223, plus hidden's 7 =
  // 230 for root; outside/big is never reached.
  EXPECT_EQ(data::walkFolderBytes(root), privileged ? 230u : 223u);
  ::chmod((root + "/closed").c_str(), 0755);
  fs::create_directory_symlink(root, dir.file("root-link"));  // the folder named by a link is walked
  EXPECT_EQ(data::walkFolderBytes(dir.file("root-link")), 230u);
  // A missing folder measures 0 bytes rather than no result.
  EXPECT_EQ(data::walkFolderBytes(dir.file("missing")), 0u);

  std::atomic<bool> stop{true};
  // A stop flag that is already set makes the walk give up with no result.
  EXPECT_EQ(data::walkFolderBytes(root, &stop), std::nullopt);
}

TEST(FolderSize, CacheAgeAndAdditions) {
  TempDir dir;
  writeFile(dir.file("f"), std::string(10, 'x'));
  data::FolderSizes sizes;
  auto now = data::FolderSizes::Clock::time_point{};
  // An injected clock that starts at the epoch and moves only when the test advances it.
  sizes.now = [&] { return now; };
  EXPECT_EQ(sizes.cached(dir.path()), std::nullopt);
  EXPECT_EQ(sizes.size(dir.path(), 300), 10u);
  writeFile(dir.file("g"), std::string(5, 'x'));
  now += std::chrono::seconds(299);
  EXPECT_EQ(sizes.size(dir.path(), 300), 10u);  // still fresh
  // At 299 s the entry is older than 60 s, so the folder is walked again and the new file g
  // counts.
  EXPECT_EQ(sizes.size(dir.path(), 60), 15u);   // older than 60 s: walked again
  // add raises a cached size: 15 + 100 = 115.
  sizes.add(dir.path(), 100);
  EXPECT_EQ(sizes.cached(dir.path()), 115u);
  sizes.add(dir.file("never-measured"), 100);
  // add on a path never measured creates no entry.
  EXPECT_EQ(sizes.cached(dir.file("never-measured")), std::nullopt);
  now += std::chrono::seconds(300);
  // The entry is now exactly 300 s old, which counts as stale, so the hand-added 100 is dropped by
  // a fresh walk.
  EXPECT_EQ(sizes.size(dir.path(), 300), 15u);
}

TEST(IdleWaits, FourSecondsNineTimesThenTenAndBackAfterWork) {
  data::IdleWaits waits;
  std::vector<int> got;
  // Twelve idle calls: nine of 4 s, then three of 10 s.
  for (int i = 0; i < 12; ++i) got.push_back(waits.next(false));
  // A call after work answers 200 ms and resets the idle count, so the next idle call is back to 4
  // s.
  got.push_back(waits.next(true));
  got.push_back(waits.next(false));
  const std::vector<int> expected = {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000,
                                     10000, 10000, 10000, 200, 4000};
  EXPECT_EQ(got, expected);
}

}  // namespace

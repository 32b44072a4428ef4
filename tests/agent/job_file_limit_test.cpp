// The job-file limit against real job folders: sizes from sparse files, ages from file times,
// links to folders elsewhere, and the dashboard's clean-up commands.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "agent/job_file_limit.h"
#include "log/log.h"
#include "eventually.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::int64_t kSecond = 1'000'000'000;

// Sets or clears the immutable flag (root) or the folder's write permission (anyone else), so
// that what lies inside cannot be deleted. False when neither works here.
bool makeUndeletable(const std::string& folder, bool on) {
  // As root, permission bits do not stop a delete, so the inode's immutable flag is used instead.
  // The flags are read first so that only FS_IMMUTABLE_FL changes. Either ioctl can fail on a
  // filesystem without these flags, and then the caller gets false and skips its test.
  if (geteuid() == 0) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
  }
  // For anyone but root, taking away the folder's write bit stops entries inside it from being
  // unlinked, and owner_all gives it back. This branch reports true without checking the result.
  fs::permissions(folder, on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
  return true;
}

class JobFileLimitTest : public ::testing::Test {
 protected:
  // Each test gets its own data folder with an empty jobs folder inside it. The log goes to
  // worker.log so that tests can count its lines, and the destructor points the log away again.
  JobFileLimitTest() {
    config.data_folder = dir.file("data");
    jobs = config.data_folder + "/jobs";
    fs::create_directories(jobs);
    Log::setFile(dir.file("worker.log"));
  }
  ~JobFileLimitTest() override { Log::setFile(""); }

  // A job folder with one sparse file of the given size, last written ageSeconds ago.
  void job(const std::string& name, std::uint64_t bytes, std::int64_t ageSeconds = 7200) {
    const fs::path folder = fs::path(jobs) / name;
    fs::create_directories(folder / "task-01-1");
    const fs::path file = folder / "task-01-1" / "results.bin";
    writeFile(file, "");
    // Resizing an empty file makes it sparse: its length counts as its size but no blocks are
    // written, so jobs of several GiB cost nothing on disk.
    fs::resize_file(file, bytes);
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
    // Creating the file changed the task folder's time, and creating the task folder changed the
    // job folder's time. Setting all three gives the whole tree the requested age, whichever time
    // the limit reads.
    for (const fs::path& p : {file, folder / "task-01-1", folder}) fs::last_write_time(p, when);
  }
  // A limit whose checks wait for their walk, however long it takes.
  std::unique_ptr<JobFileLimit> limit(std::int64_t start = 0) {
    // The lambda reads the fixture's running vector at each call, so a test may change the running
    // ids after the limit is built.
    auto l = std::make_unique<JobFileLimit>(config, [this] { return running; }, start);
    // A negative wait lets check block until its walk ends. The background-walk test later sets
    // zero instead.
    l->setWaitLimit(std::chrono::milliseconds(-1));
    return l;
  }
  std::string log() const { return readFile(dir.file("worker.log")); }
  size_t count(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    // The search moves on one character after each match, so overlapping matches count too. Most
    // tests expect exactly 1 to show that a message was logged only once.
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }
  // symlink_status makes a link count as present by itself, even when its target is a folder or is
  // missing, and it is never followed.
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(fs::path(jobs) / name)); }

  TempDir dir;
  // A second temporary folder outside the data folder serves as the target of links, so the tests
  // can show that nothing behind a link is measured or deleted.
  TempDir elsewhere;
  WorkerConfig config;
  std::string jobs;
  // Ids of the tasks reported as running. Clean-up and dashboard commands keep the folders with
  // these names.
  std::vector<std::int32_t> running;
};

}  // namespace

TEST(JobFileLimitText, FormatSize) {
  // Below 1 GiB the size is shown in whole MiB, so one byte short of a GiB prints as "1024 MB".
  // From 1 GiB up it is shown in GiB with one decimal. Zero prints as "0 MB".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1'610'612'736, "1.5 GB"}, {5'242'880, "5 MB"},     {0, "0 MB"},
      {kGiB - 1, "1024 MB"},     {kGiB, "1.0 GB"},        {10 * kGiB, "10.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(JobFileLimit::formatSize(bytes), text) << bytes;
}

TEST(JobFileLimitText, JobIdOfName) {
  // Only decimal digits count, leading zeros included, and the value must fit in int32. The name
  // "00000000001" (11 characters) is accepted but "000000000001" (12) is not, whatever its value.
  // Empty names, signs and trailing letters give -1.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7", 7},          {"0012", 12}, {"2147483647", 2147483647}, {"2147483648", -1}, {"00000000001", 1},
      {"000000000001", -1}, {"", -1}, {"123abc", -1},             {"tmp", -1},        {"-5", -1},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(JobFileLimit::jobIdOfName(name), id) << name;
}

TEST_F(JobFileLimitTest, FolderSizeCountsFilesAndNeverEntersLinks) {
  job("5", 3 * kMiB);
  writeFile(jobs + "/5/notes.txt", "12345");
  writeFile(elsewhere.file("big.bin"), "");
  fs::resize_file(elsewhere.file("big.bin"), 7 * kGiB);
  fs::create_directory_symlink(elsewhere.path(), jobs + "/5/linked-folder");
  fs::create_symlink(elsewhere.file("big.bin"), jobs + "/5/linked-file");
  // The result is the 3 MiB sparse file plus the 5 bytes of notes.txt. The 7 GiB file reached
  // through either link adds nothing.
  EXPECT_EQ(JobFileLimit::folderSize(jobs + "/5"), 3 * kMiB + 5);
  // A link to a folder, a plain file and a missing path all measure 0.
  EXPECT_EQ(JobFileLimit::folderSize(jobs + "/5/linked-folder"), 0u);
  EXPECT_EQ(JobFileLimit::folderSize(jobs + "/5/notes.txt"), 0u);
  EXPECT_EQ(JobFileLimit::folderSize(jobs + "/missing"), 0u);
}

// The 1000-byte stray.log counts toward the total but is not listed per folder. "tmp" is listed
// although it is not a job id. The link "99" is neither measured nor listed.
TEST_F(JobFileLimitTest, MeasuresEveryEntryButReportsOnlyFolders) {
  job("12", 2 * kMiB);
  job("tmp", 1 * kMiB);
  writeFile(jobs + "/stray.log", std::string(1000, 'x'));
  writeFile(elsewhere.file("big.bin"), "");
  fs::resize_file(elsewhere.file("big.bin"), 5 * kGiB);
  fs::create_directory_symlink(elsewhere.path(), jobs + "/99");
  auto l = limit();
  l->check(0, false);
  EXPECT_EQ(l->jobsDiskBytes(), 3 * kMiB + 1000);
  EXPECT_EQ(l->jobBytes(), (std::map<std::string, std::uint64_t>{{"12", 2 * kMiB}, {"tmp", 1 * kMiB}}));

  Json::Value body(Json::objectValue);
  // The heartbeat carries the total and the per-folder sizes. disk_full and a usage note appear
  // only while the limit is reached.
  l->addToHeartbeat(kSecond, body);
  EXPECT_EQ(body["jobs_disk_bytes"].asUInt64(), 3 * kMiB + 1000);
  EXPECT_EQ(body["job_bytes"]["12"].asUInt64(), 2 * kMiB);
  EXPECT_FALSE(body.isMember("disk_full"));
  EXPECT_FALSE(body["usage"].isMember("note"));
}

TEST_F(JobFileLimitTest, ChecksAreSpacedAMinuteUnlessForced) {
  // Spacing: the check at 1000 s is due at once. At 1059 s only 59 s have passed, so the earlier
  // result stays. At 1060 s exactly 60 s have passed and the check runs. A forced check at 1061 s
  // ignores the spacing.
  auto l = limit(1000 * kSecond);  // the first check is due at once
  l->check(1000 * kSecond, false);
  EXPECT_EQ(l->jobsDiskBytes(), 0u);
  job("1", kMiB);
  l->check(1059 * kSecond, false);
  EXPECT_EQ(l->jobsDiskBytes(), 0u);
  l->check(1060 * kSecond, false);
  EXPECT_EQ(l->jobsDiskBytes(), kMiB);
  job("2", kMiB);
  l->check(1061 * kSecond, true);
  EXPECT_EQ(l->jobsDiskBytes(), 2 * kMiB);
  // A task that ended forces a check only when the settings cap the job files.
  job("3", kMiB);
  // With max_disk_gb still 0 (no cap) an ended task measures nothing. Once the cap is set on the
  // same config object the limit reads, the next ended task forces a check.
  l->taskEnded(1062 * kSecond);
  EXPECT_EQ(l->jobsDiskBytes(), 2 * kMiB);
  config.settings.max_disk_gb = 100;
  l->taskEnded(1063 * kSecond);
  EXPECT_EQ(l->jobsDiskBytes(), 3 * kMiB);
}

TEST_F(JobFileLimitTest, WaitModeStopsClaimsUntilUnderTheLimit) {
  config.settings.max_disk_gb = 10;
  job("1", 6 * kGiB);
  job("2", 4 * kGiB);  // exactly 10 GiB: reached
  auto l = limit();
  // Three forced checks find the folders full, yet the warning below is logged only once, when the
  // state turns to full.
  for (int i = 0; i < 3; ++i) l->check(i * kSecond, true);
  EXPECT_TRUE(l->diskFull());
  EXPECT_EQ(count("WARN  Job files use 10.0 GB of the 10 GB allowed: no new task until space is freed (delete old "
                  "job folders, raise the limit, or choose \"delete the oldest\" in Worker settings)\n"),
            1u);
  EXPECT_TRUE(exists("1"));  // "wait" never deletes

  Json::Value body(Json::objectValue);
  // A note already in the body, here the working-hours one, is replaced by the full-limit note.
  body["usage"]["note"] = "Outside working hours (20:00-07:00)";
  l->addToHeartbeat(10 * kSecond, body);
  EXPECT_TRUE(body["disk_full"].asBool());
  EXPECT_EQ(body["usage"]["note"].asString(), "Job files reached the limit (10.0 GB of 10 GB): waiting");

  fs::remove_all(jobs + "/2");
  // With job 2 removed, 6 GiB is under the limit: the flag clears and the INFO line is logged
  // once.
  l->check(20 * kSecond, true);
  EXPECT_FALSE(l->diskFull());
  EXPECT_EQ(count("INFO  Job files are under the limit again: taking tasks\n"), 1u);

  // Turning the limit off while full clears the flag without a word.
  job("2", 4 * kGiB);
  l->check(30 * kSecond, true);
  EXPECT_TRUE(l->diskFull());
  // A limit of 0 switches the check off. The flag clears, but no "under the limit" line is added,
  // so the count stays at 1.
  config.settings.max_disk_gb = 0;
  l->check(40 * kSecond, true);
  EXPECT_FALSE(l->diskFull());
  EXPECT_EQ(count("under the limit again"), 1u);
}

TEST_F(JobFileLimitTest, CleanModeDeletesTheOldestFinishedFolders) {
  config.settings.max_disk_gb = 10;
  config.settings.disk_full = "clean";
  job("101", 2 * kGiB, 9000);  // oldest
  job("102", 2 * kGiB, 8000);
  job("103", 2 * kGiB, 7000);  // running: protected
  job("tmp", 2 * kGiB, 9500);  // not a job id: never deleted
  job("123abc", 1 * kGiB, 9400);
  job("104", 2 * kGiB, 600);   // written 10 minutes ago: too young
  job("105", 1 * kGiB, 5000);
  fs::create_directory_symlink(elsewhere.path(), jobs + "/100");  // a link: never followed nor deleted
  writeFile(elsewhere.file("keep.txt"), "outside");
  running = {103, 0};
  auto l = limit();
  // Worked through: the jobs add up to 2+2+2+2+1+2+1 = 12 GiB, and the link adds nothing. Only
  // numeric, non-running, old enough folders can go, oldest first: 101, then 102, then 105.
  // Deleting 101 leaves 10 GiB, and deleting 102 leaves 8 GiB, which is at most 9, so 105 stays.
  // The 0 in running matches no folder.
  l->check(0, true);  // 12 GiB: delete 101 and 102 (oldest deletable) down to at most 9 GiB
  EXPECT_FALSE(l->diskFull());
  EXPECT_EQ(l->jobsDiskBytes(), 8 * kGiB);
  for (const char* name : {"103", "tmp", "123abc", "104", "105", "100"}) EXPECT_TRUE(exists(name)) << name;
  for (const char* name : {"101", "102"}) EXPECT_FALSE(exists(name)) << name;
  EXPECT_EQ(l->jobBytes().count("101"), 0u);
  EXPECT_EQ(readFile(elsewhere.file("keep.txt")), "outside");
  EXPECT_EQ(count("INFO  Job files reached the limit of 10 GB: deleted the 2 oldest job folder(s), 4.0 GB freed\n"),
            1u);

  // Only protected, young and unnamed folders are left above the limit: the warning follows.
  job("106", 3 * kGiB, 60);
  // Job 106 is young and brings the total to 11 GiB. Only 105 (1 GiB) can go, which leaves 10 GiB.
  // That still reaches the limit, so the flag is set and the first warning of this test is logged.
  l->check(kSecond, true);
  EXPECT_FALSE(exists("105"));  // the one deletable folder goes, yet 10 GiB remain
  EXPECT_EQ(count("INFO  Job files reached the limit of 10 GB: deleted the 1 oldest job folder(s), 1.0 GB freed\n"), 1u);
  EXPECT_TRUE(l->diskFull());
  EXPECT_EQ(count("WARN  Job files use "), 1u);
  for (const char* name : {"103", "tmp", "123abc", "104", "106"}) EXPECT_TRUE(exists(name)) << name;
}

// A loose file in the jobs folder counts for the clean-up as it counts for the check: with
// 150 MiB of it and a 1 GB limit, deleting the oldest folder alone would leave the folder full.
TEST_F(JobFileLimitTest, CleanModeCountsLooseFilesAsTheCheckDoes) {
  config.settings.max_disk_gb = 1;
  config.settings.disk_full = "clean";
  // Worked through: 300+300+600 MiB of jobs plus the 150 MiB loose file make 1350 MiB. Job 203 is
  // 600 s old, which is too young, as job 104 was above.
  job("201", 300 * kMiB, 3 * 3600);
  job("202", 300 * kMiB, 2 * 3600);
  job("203", 600 * kMiB, 600);  // too young
  writeFile(jobs + "/stray.bin", "");
  fs::resize_file(jobs + "/stray.bin", 150 * kMiB);
  auto l = limit();
  // Deleting 201 leaves 1050 MiB, still too much, and deleting 202 leaves 750 MiB: 203's 600 plus
  // the loose 150. So 600 MB is freed.
  l->check(0, true);  // 1,350 MiB: the two old folders go, 750 MiB remain
  EXPECT_FALSE(exists("201"));
  EXPECT_FALSE(exists("202"));
  EXPECT_TRUE(exists("203"));
  EXPECT_TRUE(exists("stray.bin"));  // measured, never deleted
  EXPECT_EQ(l->jobsDiskBytes(), 750 * kMiB);
  EXPECT_FALSE(l->diskFull());
  EXPECT_EQ(count("INFO  Job files reached the limit of 1 GB: deleted the 2 oldest job folder(s), 600 MB freed\n"), 1u)
      << log();
  EXPECT_EQ(count("WARN  Job files use "), 0u);

  // The direct call aims at the same total.
  job("204", 300 * kMiB, 3 * 3600);
  // Job 204 makes the total 1050 MiB again. With a target of 900 MiB, no running ids and the
  // standard minimum age, only 204 is old enough. Deleting it leaves 750 MiB, and that figure
  // includes the loose file.
  const auto result = JobFileLimit::cleanOldest(jobs, 900 * kMiB, {}, JobFileLimit::kMinimumAgeSeconds);
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(result.remaining, 750 * kMiB);
}

TEST_F(JobFileLimitTest, DashboardCommands) {
  // Each row gives the command's type, reason and job ids, the running ids, the names expected
  // gone and kept, and the one summary line expected. "forget" removes every entry of the jobs
  // folder except running ids. "forget_jobs" removes only the listed ids, and with no list it
  // removes nothing. "wipe" also removes the two cache folders. A non-empty reason replaces the
  // default opening phrase.
  struct Case {
    const char* type;
    const char* reason;
    std::vector<std::int32_t> jobs;
    std::vector<std::int32_t> running;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
    const char* line;
  } cases[] = {
      {"forget", "Project closed.", {}, {12, 15}, {"7", "30", "tmp", "stray.log"}, {"12", "15"},
       "INFO  Project closed. Deleted 4 job folder(s), 8 MB freed. 2 folder(s) of running tasks stay.\n"},
      {"forget", "", {}, {}, {"7", "12", "15", "30", "tmp", "stray.log"}, {},
       "INFO  Forgetting projects' files. Deleted 6 job folder(s), 10 MB freed.\n"},
      {"forget_jobs", "", {7}, {}, {"7"}, {"12", "15", "30", "tmp", "stray.log"},
       "INFO  Forgetting projects' files. Deleted 1 job folder(s), 1 MB freed.\n"},
      {"forget_jobs", "", {7, 1234}, {7}, {}, {"7", "12", "15", "30", "tmp"},
       "INFO  Forgetting projects' files. Nothing was left here. 1 folder(s) of running tasks stay.\n"},
      {"forget_jobs", "Old runs.", {}, {}, {}, {"7", "12", "15", "30", "tmp", "stray.log"},
       "INFO  Old runs. Nothing was left here.\n"},
      {"wipe", "", {}, {7, 12, 15, 30}, {"tmp", "stray.log"}, {"7", "12", "15", "30"},
       "INFO  Wiping the cache. Deleted 2 job folder(s), 5 MB freed. 4 folder(s) of running tasks stay.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.reason);
    // The jobs folder is rebuilt for each case: four numeric jobs, tmp, a one-byte stray.log, and
    // two cache folders beside it.
    fs::remove_all(jobs);
    fs::create_directories(jobs);
    job("7", 1 * kMiB);
    job("12", 1 * kMiB);
    job("15", 1 * kMiB);
    job("30", 2 * kMiB);
    job("tmp", 5 * kMiB);
    writeFile(jobs + "/stray.log", "x");
    fs::create_directories(config.data_folder + "/cache/a");
    writeFile(config.data_folder + "/cache/a/blob", std::string(2048, 'c'));
    fs::create_directories(config.data_folder + "/dataset-cache");
    // Emptying the log lets count see only this case's lines.
    writeFile(dir.file("worker.log"), "");
    running = c.running;

    auto l = limit();
    net::DashboardCommand command{c.type, c.reason, c.jobs};
    l->cleanForCommand(command, 0);
    for (const char* name : c.gone) EXPECT_FALSE(exists(name)) << name;
    for (const char* name : c.kept) EXPECT_TRUE(exists(name)) << name;
    EXPECT_EQ(count(c.line), 1u) << log();
    const bool wiped = std::string(c.type) == "wipe";
    EXPECT_EQ(fs::exists(config.data_folder + "/cache"), !wiped);
    EXPECT_EQ(fs::exists(config.data_folder + "/dataset-cache"), !wiped);
    // The forced check that follows measured what is left.
    EXPECT_EQ(l->jobBytes().size(), c.kept.size() - (std::find(c.kept.begin(), c.kept.end(), std::string("stray.log")) !=
                                                            c.kept.end()
                                                        ? 1
                                                        : 0));
  }
}

TEST_F(JobFileLimitTest, CommandsNeverReachThroughLinks) {
  fs::create_directories(elsewhere.file("data"));
  writeFile(elsewhere.file("data/precious.txt"), "keep me");
  fs::create_directory_symlink(elsewhere.file("data"), jobs + "/40");
  fs::create_directory_symlink(elsewhere.file("data"), config.data_folder + "/cache");
  job("41", kMiB);
  fs::create_directory_symlink(elsewhere.file("data"), jobs + "/41/inputs");
  auto l = limit();
  // wipe removes the link "40" and folder 41 with its inner link, without following either. The
  // cache link is not a real folder and stays. Links measure as 0, so only 41's 1 MiB is reported
  // as freed.
  l->cleanForCommand({"wipe", "", {}}, 0);
  EXPECT_FALSE(exists("40"));
  EXPECT_FALSE(exists("41"));
  EXPECT_TRUE(fs::is_symlink(config.data_folder + "/cache"));  // not a folder: left as it is
  EXPECT_EQ(readFile(elsewhere.file("data/precious.txt")), "keep me");
  EXPECT_EQ(count("INFO  Wiping the cache. Deleted 2 job folder(s), 1 MB freed.\n"), 1u) << log();
}

TEST_F(JobFileLimitTest, AFolderThatCannotBeDeletedIsReportedAndTheRestGoes) {
  job("50", kMiB);
  job("51", kMiB);
  job("52", kMiB);
  // The task folder is protected so that results.bin cannot be unlinked and deleting 51 fails. The
  // test is skipped where no protection works.
  if (!makeUndeletable(jobs + "/51/task-01-1", true)) GTEST_SKIP() << "cannot protect a folder here";
  auto l = limit();
  l->cleanForCommand({"forget", "", {}}, 0);
  // Protection is lifted before any check so the temporary folder can still be removed afterwards.
  makeUndeletable(jobs + "/51/task-01-1", false);
  EXPECT_FALSE(exists("50"));
  EXPECT_FALSE(exists("52"));
  EXPECT_TRUE(exists("51/task-01-1/results.bin"));
  // The failure is logged with the folder's path. The other two folders are still deleted, and the
  // summary counts only those two.
  EXPECT_EQ(count("WARN  Could not delete " + jobs + "/51: "), 1u) << log();
  EXPECT_EQ(count("INFO  Forgetting projects' files. Deleted 2 job folder(s), 2 MB freed.\n"), 1u) << log();
}

TEST_F(JobFileLimitTest, AMissingOrUnreadableJobsFolderIsEmpty) {
  fs::remove_all(jobs);
  // The jobs path is a plain file: it is measured as empty and "forget" leaves it untouched.
  writeFile(jobs, "not a folder");
  auto l = limit();
  // The cap is set after construction. The check reads it from the shared config.
  config.settings.max_disk_gb = 1;
  l->check(0, true);
  EXPECT_EQ(l->jobsDiskBytes(), 0u);
  EXPECT_FALSE(l->diskFull());
  l->cleanForCommand({"forget", "", {}}, 0);
  EXPECT_EQ(readFile(jobs), "not a folder");
  EXPECT_EQ(count("INFO  Forgetting projects' files. Nothing was left here.\n"), 1u);
}

TEST_F(JobFileLimitTest, AWalkThatOutlastsTheWaitIsAppliedByALaterCall) {
  config.settings.max_disk_gb = 1;
  job("8", 2 * kGiB);
  auto l = limit();
  // With a zero wait, check returns while the walk is still running in the background, and
  // measuring() stays true until its result is applied.
  l->setWaitLimit(std::chrono::milliseconds(0));  // the loop goes on at once
  l->check(0, true);
  (void)eventually(
      [&] {
        if (!l->measuring()) return true;
        // At 1 s a non-forced check is not due, so it only picks up a finished walk. The loop
        // polls every millisecond for at most 30 s.
        l->check(kSecond, false);  // not due: only looks whether the walk is done
        return false;
      },
      std::chrono::seconds(30), "the walk's end", std::chrono::milliseconds(1));
  EXPECT_FALSE(l->measuring());
  EXPECT_EQ(l->jobsDiskBytes(), 2 * kGiB);
  EXPECT_TRUE(l->diskFull());
  EXPECT_EQ(count("WARN  Job files use 2.0 GB of the 1 GB allowed"), 1u);
}

// The steps of a self-update: version comparison, the folder check, putting a program in place,
// the clean-up at start, and the whole update against the fake platform with programs that
// start, fail, hang or name another version.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "inventory/sha256.h"
#include "net/api_client.h"
#include "test_support.h"
#include "update/update.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

// The error_code form does not throw on folders it cannot search; it reports false instead.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// This is the lowercase hex digest of the text's bytes, the form an offer carries.
std::string sha256Text(const std::string& text) {
  Sha256 hash;
  hash.update(text.data(), text.size());
  return hash.finalHex();
}

}  // namespace

TEST(UpdateVersions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.13.2", "0.13.10", -1}, {"0.13.10", "0.13.2", 1}, {"1.0", "1.0.0", 0},   {"0.13.2", "0.13.2", 0},
      {"0.13.2", "0.14", -1},    {"0.13.2", "0.13.1", 1},  {"0.13.2", "abc", 1},  {"0.13.2", "", 1},
      {" 1 .2", "1.2", 0},       {"1.2beta", "1.2", 0},     {"-1.0", "0.0", -1},   {"0.13.2", "0.13.2.1", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// x86_64 becomes x64 and arm64 stays as it is, after the system name.
TEST(UpdateVersions, PlatformTags) {
  EXPECT_EQ(update::platformTag("linux", "x86_64"), "linux-x64");
  EXPECT_EQ(update::platformTag("linux", "arm64"), "linux-arm64");
  EXPECT_EQ(update::platformTag("macos", "arm64"), "macos-arm64");
  EXPECT_EQ(update::platformTag("windows", "x86_64"), "windows-x64");
}

// These cases expect at most the last two non-empty lines, trimmed and joined by " | ". They also
// expect a 700-character last line to be cut to 600 characters, with the earlier line dropped.
TEST(UpdateVersions, OutputSummary) {
  EXPECT_EQ(update::outputSummary(""), "");
  EXPECT_EQ(update::outputSummary("  one  \n\n two\r\n\n three \n\n"), "two | three");
  EXPECT_EQ(update::outputSummary("only\n"), "only");
  const std::string summary = update::outputSummary("start\n" + std::string(700, 'x') + "\n");
  EXPECT_EQ(summary, std::string(600, 'x'));
}

// A folder this process cannot write: as root, a read-only mode does not stop it, so use /proc.
std::string unwritableFolder(const TempDir& dir) {
  // An effective user id of 0 means root.
  if (geteuid() == 0) return "/proc";
  fs::create_directories(dir.file("locked"));
  // Read and search for the owner only, so a non-root process cannot create files inside.
  fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  return dir.file("locked");
}

// The check must pass, empty a stale note, and leave no test file behind in the folder.
TEST(UpdateCheck, WritableFolderPassesAndLeavesNothing) {
  TempDir dir;
  std::string note = "stale";
  EXPECT_TRUE(update::selfUpdateCheck(dir.path(), "TarnixWorker", note));
  EXPECT_EQ(note, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The fix hands the folder to the account only when it is the worker's own (nothing else in it);
// any other folder gets the advice to move the program.
TEST(UpdateCheck, FolderThatCannotBeWrittenGivesTheFix) {
  TempDir dir;
  struct Case {
    std::string folder;
    bool own;
  };
  // A missing folder always counts as not the worker's own.
  std::vector<Case> cases = {{dir.file("missing"), false}};
  // An administrator writes every folder but those of /proc, which holds much besides the worker.
  cases.push_back(geteuid() == 0 ? Case{"/proc", false} : Case{unwritableFolder(dir), true});
  for (const Case& c : cases) {
    const std::string& folder = c.folder;
    std::string note;
    EXPECT_FALSE(update::selfUpdateCheck(folder, "TarnixWorker-gpu4", note)) << folder;
    const std::string start = "the service cannot write its folder " + folder +
                              " (installs before worker 0.13 made it read-only): on that computer, ";
    // For a folder that is not the worker's own, the note advises moving the program and must not
    // suggest chown.
    if (!c.own) {
      EXPECT_EQ(note.rfind(start + "move the program to a folder of its own and run the install command again there "
                                   "(the folder " + folder + " is not the worker's alone: ",
                           0),
                0u)
          << note;
      EXPECT_EQ(note.find("chown"), std::string::npos) << note;
      continue;
    }
    // For the worker's own folder, the note gives chown and chmod on that folder and a restart of
    // the given service name.
    EXPECT_EQ(note.rfind(start + "run  sudo chown ", 0), 0u) << note;
    EXPECT_NE(note.find(" \"" + folder + "\" && sudo chmod u+rwx \"" + folder + "\"  then  sudo systemctl restart "),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("  (or run the install command again)"), std::string::npos) << note;
    EXPECT_NE(note.find("sudo systemctl restart TarnixWorker-gpu4  (or"), std::string::npos) << note;
  }
}

// fresh is written without writeScript, yet the tests run target after putInPlace, so the new file
// must come out runnable.
class PutInPlaceTest : public ::testing::Test {
 protected:
  PutInPlaceTest() {
    writeScript(target, "#!/bin/sh\necho old\n");
    writeFile(fresh, "#!/bin/sh\necho new\n");
  }
  // dir comes first because target and fresh are built from it.
  TempDir dir;
  std::string target = dir.file("tarnix-worker");
  std::string fresh = dir.file("download");
};

TEST_F(PutInPlaceTest, ReplacesTheProgramAndKeepsTheOldOne) {
  // An empty string means success. The old program is kept as .old and no .new is left.
  EXPECT_EQ(update::putInPlace(fresh, target), "");
  EXPECT_EQ(readFile(target), "#!/bin/sh\necho new\n");
  EXPECT_EQ(readFile(target + ".old"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(exists(target + ".new"));
  ProcessOutput run = runProcess(target, {});
  EXPECT_EQ(run.out, "new\n");
}

// Identical content is left alone, with no .old or .new made.
TEST_F(PutInPlaceTest, TheSameProgramIsLeftAlone) {
  writeFile(fresh, "#!/bin/sh\necho old\n");
  EXPECT_EQ(update::putInPlace(fresh, target), "");
  EXPECT_FALSE(exists(target + ".old"));
  EXPECT_FALSE(exists(target + ".new"));
}

TEST_F(PutInPlaceTest, AFailedStepLeavesTheOldProgramWorking) {
  struct Case {
    // A non-empty folder at that path makes the step's file operation fail.
    const char* blocked;  // a folder with content where a step writes a file
    const char* error;
  };
  const Case cases[] = {
      {".new", "cannot write "},
      {".old", "cannot move "},
  };
  for (const Case& c : cases) {
    const std::string blocker = target + c.blocked;
    fs::create_directories(blocker + "/inside");
    const std::string error = update::putInPlace(fresh, target);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.blocked << ": " << error;
    // After each failed step the original target still runs.
    EXPECT_EQ(runProcess(target, {}).out, "old\n") << c.blocked;
    // Removing the blocker keeps each case apart from the next.
    fs::remove_all(blocker);
    EXPECT_FALSE(exists(target + ".new")) << c.blocked;
  }
}

// Cleaning up removes .old, .new, older tarnix-worker-*.old files and the updates folder. It
// leaves the program, other programs' .old files and unrelated files.
TEST(UpdateCleanUp, RemovesWhatAnUpdateLeft) {
  TempDir dir;
  update::UpdatePlace place;
  place.programFolder = dir.path();
  writeFile(place.programFile(), "program");
  writeFile(place.oldFile(), "old program");
  writeFile(dir.file("tarnix-worker.new"), "half");
  writeFile(dir.file("tarnix-worker-0.12.old"), "older program");
  writeFile(dir.file("other.old"), "another program's file");
  writeFile(dir.file("notes.txt"), "keep");
  fs::create_directories(dir.file("updates"));
  writeFile(place.downloadFile(), "download");
  // The download sits in an updates subfolder of the program folder.
  EXPECT_EQ(place.downloadFile(), dir.file("updates/new-tarnix-worker"));

  update::cleanUpAfterUpdate(place);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "other.old", "tarnix-worker"}));
}

// ---- The whole update against the fake platform ----

class PerformUpdateTest : public ::testing::Test {
 protected:
  // Unlike the self-update fixture, no worker routes are served. Each test sets the binary route
  // itself.
  PerformUpdateTest() : server({.folder = serverDir.path()}), client(config) {
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_test_token";
    client.timeoutCapMs = 10000;
    fs::create_directories(dir.file("program"));
    place.programFolder = dir.file("program");
    place.platformTag = "linux-x64";
    place.checkTimeoutSeconds = 1;
    writeScript(place.programFile(), kOldProgram);
  }

  // Serves program as the download and runs the update with the given SHA-256 (its own when
  // empty is not asked for).
  std::string update(const std::string& version, const std::string& program, std::string sha = "own") {
    // "own" stands for the program's real digest. An empty sha means the offer has no binary for
    // this platform.
    if (sha == "own") sha = sha256Text(program);
    server.always("GET", fake::FakePlatform::api("/update/binary"),
                  fake::Reply::text(200, program, "application/octet-stream"));
    return updateWith(version, sha);
  }
  std::string updateWith(const std::string& version, const std::string& sha) {
    // Progress is cleared per call, so each case sees only its own steps.
    progress.clear();
    return update::performUpdate(client, version, sha, place,
                                 [this](const std::string& text) { progress.push_back(text); });
  }
  // Untouched means the same content, no .old and no .new.
  bool oldProgramUntouched() const {
    return readFile(place.programFile()) == kOldProgram && !exists(place.oldFile()) &&
           !exists(place.programFile() + ".new");
  }

  static constexpr const char* kOldProgram = "#!/bin/sh\necho 'tarnix-worker 0.13.2 (linux, x86_64)'\n";
  TempDir dir;
  TempDir serverDir;
  fake::FakePlatform server;
  WorkerConfig config;
  ApiClient client;
  update::UpdatePlace place;
  std::vector<std::string> progress;
};

TEST_F(PerformUpdateTest, DownloadsChecksAndPutsTheProgramInPlace) {
  const std::string program = "#!/bin/sh\necho 'tarnix-worker 0.14.0 (linux, x86_64)'\n";
  EXPECT_EQ(update("0.14.0", program), "");
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading worker 0.14.0", "Checking worker 0.14.0",
                                                "Putting worker 0.14.0 in place"}));
  EXPECT_EQ(readFile(place.programFile()), program);
  EXPECT_EQ(readFile(place.oldFile()), kOldProgram);
  auto requests = server.requests("GET", fake::FakePlatform::api("/update/binary"));
  ASSERT_EQ(requests.size(), 1u);
  // The download asks for the place's platform tag and sends the worker token.
  EXPECT_EQ(requests[0].query, "platform=linux-x64");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer twk_test_token");
}

TEST_F(PerformUpdateTest, ASumInUpperCaseMatches) {
  const std::string program = "#!/bin/sh\necho 'tarnix-worker 0.14.0'\n";
  std::string sha = sha256Text(program);
  // The sum is matched whatever its letter case.
  std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(update("0.14.0", program, sha), "");
}

TEST_F(PerformUpdateTest, BadDownloadsAndProgramsChangeNothing) {
  const std::string good = "#!/bin/sh\necho 'tarnix-worker 0.14.0 (linux, x86_64)'\n";
  struct Case {
    const char* name;
    std::string program;
    std::string sha;
    std::string error;
  };
  // This is 64 hex characters that differ from the real digest.
  const std::string wrongSha = "0123456789abcdef" + std::string(48, '0');
  const std::string actual = sha256Text(good);
  // The mismatch message shows the first 12 characters of the actual digest. The hang case ends
  // through the one-second check limit, so no output is quoted.
  const Case cases[] = {
      {"no binary for this platform", good, "", "Tarnix offers no ready-made worker 0.14.0 for linux-x64 yet"},
      {"another SHA-256", good, wrongSha,
       "the download does not match its SHA-256 (" + actual.substr(0, 12) + "\u2026): nothing was changed"},
      {"exits with 1", "#!/bin/sh\necho 'tarnix-worker 0.14.0'\necho broken\nexit 1\n", "own",
       "the new program does not start or does not say version 0.14.0: tarnix-worker 0.14.0 | broken"},
      {"another version", "#!/bin/sh\necho 'tarnix-worker 0.13.9 (linux, x86_64)'\n", "own",
       "the new program does not start or does not say version 0.14.0: tarnix-worker 0.13.9 (linux, x86_64)"},
      {"hangs", "#!/bin/sh\nsleep 30\n", "own", "the new program does not start or does not say version 0.14.0"},
      {"not a program", std::string("\x7f" "ELF garbage", 12), "own",
       "the new program does not start or does not say version 0.14.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update("0.14.0", c.program, c.sha), c.error) << c.name;
    EXPECT_TRUE(oldProgramUntouched()) << c.name;
  }
}

TEST_F(PerformUpdateTest, FailedDownloadsChangeNothing) {
  const std::string api = fake::FakePlatform::api("/update/binary");
  const std::string program = "#!/bin/sh\necho 'tarnix-worker 0.14.0'\n";
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"not found", fake::Reply::error(404, "no_binary", "No program for linux-x64."),
       "the download failed: No program for linux-x64."},
      {"cut short", fake::Reply::truncated(200, program, 10), "the download failed: "},
      {"no answer", fake::Reply::drop(), "the download failed: "},
  };
  for (const Case& c : cases) {
    server.always("GET", api, c.reply);
    const std::string error = updateWith("0.14.0", sha256Text(program));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    // Every failure adds a reason after the prefix.
    EXPECT_GT(error.size(), std::string("the download failed: ").size()) << c.name;
    EXPECT_TRUE(oldProgramUntouched()) << c.name;
  }
}

TEST_F(PerformUpdateTest, AnUpdatesFolderThatCannotBeMadeFails) {
  const std::string program = place.programFile();
  // A file stands where the program folder should be, so creating the updates folder beneath it
  // fails.
  place.programFolder = program;  // a file where the folder should be
  const std::string error = updateWith("0.14.0", std::string(64, 'a'));
  EXPECT_EQ(error.rfind("cannot create " + program + "/updates: ", 0), 0u) << error;
  EXPECT_EQ(readFile(program), kOldProgram);
}

TEST_F(PerformUpdateTest, DownloadsPastTheirBoundsChangeNothing) {
  const std::string program = "#!/bin/sh\necho 'tarnix-worker 0.14.0'\n";
  server.always("GET", fake::FakePlatform::api("/update/binary"),
                fake::Reply::text(200, program, "application/octet-stream"));
  // Both defaults are 256 MiB, since 1 << 20 is one MiB.
  EXPECT_EQ(place.maxProgramBytes, std::uint64_t(256) << 20);
  EXPECT_EQ(place.keepFreeBytes, std::uint64_t(256) << 20);
  struct Case {
    const char* name;
    std::uint64_t maxProgramBytes;
    std::uint64_t keepFreeBytes;
    std::string error;
  };
  // A 10-byte cap is below the program's length. A 2^60-byte margin is 2^40 = 1099511627776 MB,
  // more than any volume has free.
  const Case cases[] = {
      {"longer than the largest program", 10, 0,
       "the download failed: The download is larger than announced (10 bytes)."},
      {"less free space than the margin", program.size(), std::uint64_t(1) << 60,
       "the download failed: Not enough free space for the download: at least 1099511627776 MB must stay free on "
       "the data folder's volume."},
  };
  for (const Case& c : cases) {
    place.maxProgramBytes = c.maxProgramBytes;
    place.keepFreeBytes = c.keepFreeBytes;
    EXPECT_EQ(updateWith("0.14.0", sha256Text(program)), c.error) << c.name;
    EXPECT_TRUE(oldProgramUntouched()) << c.name;
    // A download that breaks a bound is not left behind.
    EXPECT_FALSE(exists(place.downloadFile())) << c.name;
  }
}

// The client's stop ends the update in whichever step it comes: nothing downloaded runs after
// it, and the program stays as it was.
TEST_F(PerformUpdateTest, AStopEndsEveryStep) {
  const std::string ran = dir.file("new-program-ran");
  const std::string waits = "#!/bin/sh\ntouch '" + ran + "'\nsleep 60\n";
  std::atomic<bool> stop{false};
  // The replaced client ends its work once stop turns true.
  client = client.endingWithWorker([&stop] { return stop.load(); });
  // Sixty seconds is longer than the script's sleep, so in the third case only the stop ends the
  // check.
  place.checkTimeoutSeconds = 60;
  struct Case {
    const char* name;
    fake::Reply reply;
    std::function<bool()> stopWhen;  // asked every 20 ms while the update runs
    bool programRan;
  };
  // The three cases stop the update at once, once the trickled download has been requested, and
  // once the script has touched its marker. Only the third lets the program run.
  const Case cases[] = {
      {"before the download", fake::Reply::text(200, waits, "application/octet-stream"), [] { return true; }, false},
      {"during a download that comes a byte a second", fake::Reply::trickled(200, waits, 1, std::chrono::seconds(1)),
       [&] { return server.count("GET", fake::FakePlatform::api("/update/binary")) > 0; }, false},
      {"during the test run of the new program", fake::Reply::text(200, waits, "application/octet-stream"),
       [&] { return exists(ran); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    server.always("GET", fake::FakePlatform::api("/update/binary"), c.reply);
    fs::remove(ran);
    stop = false;
    std::atomic<bool> ended{false};
    // The stopper polls every 20 ms and gives up once the update has ended on its own.
    std::thread stopper([&] {
      while (!ended && !c.stopWhen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
    });
    const std::string error = updateWith("0.14.0", sha256Text(waits));
    ended = true;
    stopper.join();
    // Every case returns the stop text rather than a step's own error.
    EXPECT_EQ(error, update::kStoppedText);
    EXPECT_EQ(exists(ran), c.programRan);
    EXPECT_TRUE(oldProgramUntouched());
  }
}

TEST_F(PutInPlaceTest, AStopBeforeTheRenameChangesNothing) {
  // A stop that is already asked for returns before any file is written or renamed.
  EXPECT_EQ(update::putInPlace(fresh, target, [] { return true; }), update::kStoppedText);
  EXPECT_EQ(readFile(target), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(exists(target + ".old"));
  EXPECT_FALSE(exists(target + ".new"));
}

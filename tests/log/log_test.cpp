/*
 * Tests for the static Log: formatLine builds one timestamped, level-padded line with control
 * characters escaped, and info, debug and error write it to standard error and to a file set with
 * setFile, above a threshold. The file is appended to, rotated to a .1 generation by size, and
 * whole lines come out even from several threads. Log state is global, so each test resets it in
 * TearDown.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "log/log.h"
#include "test_support.h"

using tarnix::Log;
using tarnix::test::readFile;
using tarnix::test::TempDir;

namespace fs = std::filesystem;

namespace {

// Sends standard error to /dev/null while it lives (for tests that log a lot).
class QuietStderr {
 public:
  // Keeps a duplicate of descriptor 2 to restore on destruction, and points 2 at /dev/null
  // meanwhile.
  QuietStderr() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

class LogTest : public ::testing::Test {
 protected:
  // Log's file and threshold are process-wide, so without this reset one test's settings would
  // reach the next.
  void TearDown() override {
    Log::setFile("");
    Log::setThreshold(Log::INFO);
  }
};

}  // namespace

TEST_F(LogTest, LineFormat) {
  // The level is padded to five characters and followed by a space, so every message starts at the
  // same column.
  EXPECT_EQ(Log::formatLine(1772366405, Log::INFO, "hello"), "2026-03-01T12:00:05Z INFO  hello");
  EXPECT_EQ(Log::formatLine(0, Log::WARN, "w"), "1970-01-01T00:00:00Z WARN  w");
  EXPECT_EQ(Log::formatLine(0, Log::DEBUG, "d"), "1970-01-01T00:00:00Z DEBUG d");
  EXPECT_EQ(Log::formatLine(0, Log::ERROR, ""), "1970-01-01T00:00:00Z ERROR ");
  // Calendar edges: leap days, the turn of a century that is not a leap year, a year's end.
  const struct {
    long long seconds;
    const char* stamp;
  } dates[] = {
      {1709251199, "2024-02-29T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {946684799, "1999-12-31T23:59:59Z"},
  };
  // 4107542400 lies beyond a signed 32-bit count of seconds, which the long long argument allows.
  for (const auto& d : dates) {
    EXPECT_EQ(Log::formatLine(d.seconds, Log::INFO, "x"), std::string(d.stamp) + " INFO  x");
  }
}

TEST_F(LogTest, ControlCharactersFromOutsideAreWrittenOut) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"Job 1 \"a\nb\" started", "Job 1 \"a\\nb\" started"},
      {"forged\n2026-03-01T12:00:05Z ERROR x", "forged\\n2026-03-01T12:00:05Z ERROR x"},
      {"clear \x1b[2J\x1b[H", "clear \\x1b[2J\\x1b[H"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f", "cr\\rtab\\tnul\\x00del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
      {"büro ✓ \\ stays", "büro ✓ \\ stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Log::formatLine(0, Log::INFO, c.message), "1970-01-01T00:00:00Z INFO  " + c.written);
  }
}

TEST_F(LogTest, ThresholdAndStreams) {
  TempDir dir;
  Log::setFile(dir.file("w.log"));
  testing::internal::CaptureStderr();
  Log::debug("hidden");
  Log::info("shown");
  Log::setThreshold(Log::DEBUG);
  Log::debug("now shown");
  std::string err = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |DEBUG) (shown|now shown)\n)");
  std::string file = readFile(dir.file("w.log"));
  // Standard error and the file get byte-for-byte the same lines; debug shows only after the
  // threshold drops to DEBUG.
  EXPECT_EQ(err, file);
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  auto begin = std::sregex_iterator(err.begin(), err.end(), line);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2);
  EXPECT_NE(err.find(" DEBUG now shown\n"), std::string::npos);
}

TEST_F(LogTest, FileIsAppendedAndMissingFolderIsHarmless) {
  TempDir dir;
  tarnix::test::writeFile(dir.file("w.log"), "earlier\n");
  QuietStderr quiet;
  Log::setFile(dir.file("w.log"));
  Log::error("boom");
  EXPECT_EQ(readFile(dir.file("w.log")).rfind("earlier\n", 0), 0u);
  EXPECT_NE(readFile(dir.file("w.log")).find("ERROR boom\n"), std::string::npos);
  // A path in a folder that does not exist is accepted, logging goes on, and the folder is not
  // created.
  Log::setFile(dir.file("no/such/folder/w.log"));
  Log::info("still fine");
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

TEST_F(LogTest, LargeFileIsRotatedWhenSet) {
  TempDir dir;
  tarnix::test::writeFile(dir.file("w.log"), std::string(Log::kRotateBytes, 'x'));
  tarnix::test::writeFile(dir.file("w.log.1"), "older generation");
  Log::setFile(dir.file("w.log"));
  // setFile rotates a file already at kRotateBytes: it replaces the older .1 generation and a new
  // empty file takes its place.
  EXPECT_EQ(fs::file_size(dir.file("w.log.1")), static_cast<std::uintmax_t>(Log::kRotateBytes));
  EXPECT_EQ(fs::file_size(dir.file("w.log")), 0u);
  QuietStderr quiet;
  Log::info("fresh");
  EXPECT_NE(readFile(dir.file("w.log")).find("fresh"), std::string::npos);
}

TEST_F(LogTest, GrowthPastTheLimitRotatesAtTheNextFiveHundredthLine) {
  TempDir dir;
  tarnix::test::writeFile(dir.file("w.log"), std::string(Log::kRotateBytes - 10, 'x'));
  Log::setFile(dir.file("w.log"));
  EXPECT_FALSE(fs::exists(dir.file("w.log.1")));
  QuietStderr quiet;
  for (int i = 1; i < 500; ++i) Log::info("line");
  EXPECT_FALSE(fs::exists(dir.file("w.log.1")));
  // The size is not checked on every line, so the file may grow past the limit between checks.
  EXPECT_GT(fs::file_size(dir.file("w.log")), static_cast<std::uintmax_t>(Log::kRotateBytes));
  Log::info("line 500");
  ASSERT_TRUE(fs::exists(dir.file("w.log.1")));
  EXPECT_EQ(fs::file_size(dir.file("w.log")), 0u);
  std::string old = readFile(dir.file("w.log.1"));
  // The 500th line is written to the old file before it is rotated, and the next line starts the
  // new one.
  EXPECT_NE(old.find("INFO  line 500\n"), std::string::npos);
  Log::info("after");
  EXPECT_NE(readFile(dir.file("w.log")).find("INFO  after\n"), std::string::npos);
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  Log::setFile(dir.file("w.log"));
  QuietStderr quiet;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Log::info(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = readFile(dir.file("w.log"));
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  (a{100}|b{100}|c{100}|d{100})\n)");
  size_t count = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) ++count;
  EXPECT_EQ(count, 800u);
  // Each line is 21 bytes of timestamp and space, 6 of level, 100 of text and a newline, so 800
  // whole lines make up the entire file.
  EXPECT_EQ(text.size(), 800u * (21 + 6 + 100 + 1));
}

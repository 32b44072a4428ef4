// quoteArgument against the way Windows programs split their command line:
// in this process with CommandLineToArgvW, and through a real child.

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "platform/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/text_windows.h"
#include "test_windows.h"

using namespace tarnix;
using platform::quoteArgument;
using platform::windows::narrow;
using platform::windows::widen;

namespace {

// Arguments that are easy to get wrong (UTF-8 texts).
const std::vector<std::string> kHardArguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "C:\\path\\file",
    "C:\\Program Files\\",
    "C:\\Program Files\\\\",
    "trailing\\",
    "say \"hi\"",
    "\"",
    "\\\"",
    "a\\\\\"b c",
    "\\\\server\\share\\",
    "ends with quote\"",
    "--opt=\"x y\"",
    "caf\xC3\xA9",                          // é
    "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E",  // Japanese, with a space
    "\xF0\x9F\x9A\x80\\",                   // an emoji outside the BMP, then a backslash
    "&|<>^%!",
};

std::vector<std::string> splitLikeWindows(const std::string& commandLine) {
  int count = 0;
  LPWSTR* parts = CommandLineToArgvW(widen(commandLine).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(parts[i], wcslen(parts[i])));
  LocalFree(parts);
  return out;
}

}  // namespace

TEST(WindowsQuoting, RoundTripThroughCommandLineToArgvW) {
  for (const auto& argument : kHardArguments) {
    auto parts = splitLikeWindows("prog.exe " + quoteArgument(argument) + " next");
    ASSERT_EQ(parts.size(), 3u) << argument;
    EXPECT_EQ(parts[1], argument);
    EXPECT_EQ(parts[2], "next") << argument;
  }
}

TEST(WindowsQuoting, AllArgumentsTogether) {
  std::string line = "prog.exe";
  for (const auto& argument : kHardArguments) line += " " + quoteArgument(argument);
  auto parts = splitLikeWindows(line);
  ASSERT_EQ(parts.size(), kHardArguments.size() + 1);
  for (size_t i = 0; i < kHardArguments.size(); ++i) EXPECT_EQ(parts[i + 1], kHardArguments[i]);
}

TEST(WindowsQuoting, ChildReceivesEveryArgumentUnchanged) {
  tarnix::platform::CancelFlag cancel{false};
  wintest::Lines lines;
  platform::ChildOptions options;
  options.program = wintest::childProgram();
  options.arguments = {"args"};
  for (const auto& a : kHardArguments) options.arguments.push_back(a);
  auto result = platform::runChild(options, lines.handler(), cancel);
  // Wine now and then fails to create a process with an internal error (1359) that no
  // Windows call of ours causes; the start is tried once more, then the test says so.
  if (!result.started && result.error.find("(error 1359)") != std::string::npos) {
    lines.out.clear();
    lines.err.clear();
    result = platform::runChild(options, lines.handler(), cancel);
    if (!result.started && result.error.find("(error 1359)") != std::string::npos) {
      GTEST_SKIP() << "wine could not create the process (internal error 1359): " << result.error;
    }
  }
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> expected(kHardArguments.begin(), kHardArguments.end());
  // An empty argument arrives as an empty line: the child prints one per line.
  EXPECT_EQ(lines.out, expected);
}

TEST(WindowsQuoting, BatchFileCommandLine) {
  using platform::windows::batchCommandLine;
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    std::wstring expected;  // empty: refused
  } cases[] = {
      {"C:\\t\\run.cmd", {"a", "b c"}, L"\"cmd.exe\" /d /v:off /s /c \"\"C:\\t\\run.cmd\" \"a\" \"b c\"\""},
      {"C:\\t\\run.bat", {"x&calc"}, L"\"cmd.exe\" /d /v:off /s /c \"\"C:\\t\\run.bat\" \"x&calc\"\""},
      {"C:\\t\\run.bat", {}, L"\"cmd.exe\" /d /v:off /s /c \"\"C:\\t\\run.bat\"\""},
      {"C:\\t\\run.bat", {"say \"hi\""}, L""},
      {"C:\\t\\run.bat", {"%PATH%"}, L""},
      {"C:\\t\\run.bat", {"line\r\nnext"}, L""},
      {"C:\\100%\\run.bat", {}, L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batchCommandLine(L"cmd.exe", c.path, c.arguments), c.expected) << c.path;
  }
  EXPECT_TRUE(platform::windows::isBatchFile("x.CMD"));
  EXPECT_TRUE(platform::windows::isBatchFile("C:\\a\\x.bat"));
  EXPECT_FALSE(platform::windows::isBatchFile("x.exe"));
  EXPECT_FALSE(platform::windows::isBatchFile("bat"));
}

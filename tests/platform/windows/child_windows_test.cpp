// runChild, findProgram and captureCommand on Windows with real child processes.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/text_windows.h"
#include "test_windows.h"

namespace fs = std::filesystem;
using namespace tarnix;
using namespace tarnix::wintest;
using platform::windows::fromPath;
using platform::windows::toPath;

namespace {

// Runs the helper program from childProgram with the given arguments, a cancel flag that is never
// set and an optional time limit. Each line goes into lines. The default limit of 0 is passed on
// unchanged.
platform::ChildResult runHelper(const std::vector<std::string>& arguments, Lines& lines,
                                std::int64_t timeoutSeconds = 0) {
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = arguments;
  options.timeoutSeconds = timeoutSeconds;
  return platform::runChild(options, lines.handler(), cancel);
}

// Reads a process id written as decimal text. atol gives 0 when the text is empty or not a number,
// which the waitFor loops take as not yet written.
DWORD readPid(const fs::path& file) { return static_cast<DWORD>(std::atol(readFile(file).c_str())); }

// Uppercase copy used to compare environment names the way Windows does, ignoring case. The cast
// to unsigned char keeps toupper defined for bytes above 127, such as those of UTF-8.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The helper's standard output here is "a\r\nb" (see WindowsCapture below). So the CR before each
// line feed is stripped, and a last line with no newline still counts. Standard error lines go to
// their own list.
TEST(WindowsChild, LinesOfBothStreamsAndTheExitCode) {
  Lines lines;
  auto result = runHelper({"lines"}, lines);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.canceled);
  EXPECT_EQ(lines.out, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines.err, (std::vector<std::string>{"oops"}));
}

// A line feed with nothing before it yields one empty line, not zero lines.
TEST(WindowsChild, LoneLineFeedIsAnEmptyLine) {
  Lines lines;
  auto result = runHelper({"lone-lf"}, lines);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines.out, (std::vector<std::string>{""}));
}

// A 70000-character line arrives as several pieces, the first at least 65537 characters long.
// Joined, the pieces must give back exactly the original line, with nothing lost or added at the
// breaks.
TEST(WindowsChild, OverlongLineComesInPieces) {
  Lines lines;
  runHelper({"long", "70000"}, lines);
  ASSERT_GE(lines.out.size(), 2u);
  EXPECT_GE(lines.out[0].size(), 65537u);
  std::string joined;
  for (const auto& piece : lines.out) joined += piece;
  EXPECT_EQ(joined, std::string(70000, 'x'));
}

// Both an absolute path that does not exist and a bare name not on PATH fail before any process
// exists. started is false, exitCode is -1, and the error names the program with Windows error 2
// (file not found).
TEST(WindowsChild, MissingProgram) {
  for (const std::string& program : {std::string("C:\\no\\such\\program.exe"), std::string("no-such-program-x1")}) {
    Lines lines;
    tarnix::platform::CancelFlag cancel{false};
    platform::ChildOptions options;
    options.program = program;
    auto result = platform::runChild(options, lines.handler(), cancel);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.error, "cannot start " + program + " (error 2)");
  }
}

// A 1-second limit against a 5-second sleep: the child is ended and reported as timed out, with
// exit code 1.
TEST(WindowsChild, TimeLimit) {
  Lines lines;
  auto result = runHelper({"sleep", "5000"}, lines, 1);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.canceled);
  EXPECT_EQ(result.exitCode, 1);
}

// The flag is already set when the run starts, so cancellation is seen before the 1-second limit
// can expire. Only canceled is reported, with the same exit code 1 as a timeout.
TEST(WindowsChild, CancelWinsOverTheTimeLimit) {
  Lines lines;
  tarnix::platform::CancelFlag cancel{true};
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = {"sleep", "5000"};
  options.timeoutSeconds = 1;
  auto result = platform::runChild(options, lines.handler(), cancel);
  EXPECT_TRUE(result.canceled);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
}

// A second thread waits until the grandchild's pid file holds a number and only then sets the
// flag, so the cancel hits a complete tree. The grandchild must then be gone within 5 seconds, not
// just the direct child.
TEST(WindowsChild, CancelEndsTheWholeTree) {
  TempFolder dir;
  fs::path pidFile = dir.path() / L"grandchild.pid";
  tarnix::platform::CancelFlag cancel{false};
  std::thread canceler([&] {
    waitFor([&] { return readPid(pidFile) != 0; });
    cancel = true;
  });
  Lines lines;
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = {"tree", fromPath(pidFile), "stay"};
  auto result = platform::runChild(options, lines.handler(), cancel);
  // Joined before the checks so the thread, which captures cancel and pidFile by reference, never
  // outlives them.
  canceler.join();
  EXPECT_TRUE(result.canceled);
  DWORD grandchild = readPid(pidFile);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(waitFor([&] { return !processRunning(grandchild); }, 5000)) << "grandchild " << grandchild;
}

// Here the helper exits normally with 0 and leaves a grandchild behind. Ending the run must still
// end that grandchild within 5 seconds.
TEST(WindowsChild, ClosingTheJobEndsWhatTheChildLeftRunning) {
  TempFolder dir;
  fs::path pidFile = dir.path() / L"grandchild.pid";
  Lines lines;
  auto result = runHelper({"tree", fromPath(pidFile)}, lines);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.canceled);
  DWORD grandchild = readPid(pidFile);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(waitFor([&] { return !processRunning(grandchild); }, 5000)) << "grandchild " << grandchild;
}

// The inherited variable is in mixed case and the override in upper case. Because Windows names
// ignore case, the child must see exactly one such entry, holding the override's value. A UTF-8
// value must also arrive byte for byte.
TEST(WindowsChild, EnvironmentNamesIgnoreCaseAndAreSorted) {
  std::string old = "inherited";
  ScopedVariable inherited("TarnixCaseTest", &old);
  Lines lines;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = {"env"};
  options.environment = {{"TARNIXCASETEST", "replaced"}, {"TARNIX_UTF8", "caf\xC3\xA9 \xE6\x97\xA5"}};
  auto result = platform::runChild(options, lines.handler(), cancel);
  ASSERT_EQ(result.exitCode, 0) << result.error;
  // The order is checked on the block itself (below): wine rebuilds every
  // process's block at start, appending variables of its own.
  std::vector<std::string> matching;
  bool utf8Seen = false;
  for (const auto& line : lines.out) {
    // The search for '=' starts at index 1, so a name that begins with '=' (like the per-drive
    // entry "=C:") keeps that '=' instead of becoming an empty name.
    std::string name = line.substr(0, line.find('=', 1));
    if (upper(name) == "TARNIXCASETEST") matching.push_back(line);
    if (line == "TARNIX_UTF8=caf\xC3\xA9 \xE6\x97\xA5") utf8Seen = true;
  }
  EXPECT_EQ(matching, (std::vector<std::string>{"TARNIXCASETEST=replaced"}));
  EXPECT_TRUE(utf8Seen);
}

TEST(WindowsChild, EnvironmentBlockFromEntries) {
  using platform::windows::EnvironmentEntries;
  const wchar_t block[] = L"=C:=C:\\work\0Path=C:\\bin\0zeta=1\0noequals\0ALPHA=a=b\0";
  // Parsing skips the entry without '=' ("noequals"). It splits at the first '=' after the start,
  // so "=C:=C:\work" has the name "=C:" and "ALPHA=a=b" has the value "a=b".
  EnvironmentEntries parsed = platform::windows::parseEnvironmentBlock(block);
  EXPECT_EQ(parsed, (EnvironmentEntries{{L"=C:", L"C:\\work"}, {L"Path", L"C:\\bin"}, {L"zeta", L"1"},
                                        {L"ALPHA", L"a=b"}}));
  // Merging replaces Path with PATH, matching names without case, and adds Beta. It drops names
  // that contain '=' and empty names. It sorts ignoring case: "=C:" first, then ALPHA, Beta, PATH,
  // zeta.
  EnvironmentEntries merged =
      platform::windows::mergeEnvironment(parsed, {{"PATH", "D:\\x"}, {"Beta", "2"}, {"bad=name", "x"}, {"", "y"}});
  EXPECT_EQ(merged, (EnvironmentEntries{{L"=C:", L"C:\\work"}, {L"ALPHA", L"a=b"}, {L"Beta", L"2"},
                                        {L"PATH", L"D:\\x"}, {L"zeta", L"1"}}));
  // Each entry ends with a NUL and the block adds one more, so one entry "A=1" gives five
  // characters.
  EXPECT_EQ(platform::windows::environmentBlock({{L"A", L"1"}}), std::wstring(L"A=1\0\0", 5));

  // This process's own environment, merged: in the order CreateProcess expects.
  wchar_t* own = GetEnvironmentStringsW();
  EnvironmentEntries child = platform::windows::mergeEnvironment(platform::windows::parseEnvironmentBlock(own),
                                                                 {{"zz_last", "1"}, {"AA_FIRST", "2"}});
  FreeEnvironmentStringsW(own);
  // Every adjacent pair must compare strictly less by ordinal comparison that ignores case. This
  // also proves that no two names differ only in case.
  for (size_t i = 1; i < child.size(); ++i) {
    const auto& a = child[i - 1].first;
    const auto& b = child[i].first;
    EXPECT_EQ(CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE), CSTR_LESS_THAN)
        << platform::windows::narrow(a) << " before " << platform::windows::narrow(b);
  }
  // An empty list still yields two NULs, not one.
  EXPECT_EQ(platform::windows::environmentBlock({}), std::wstring(L"\0\0", 2));
}

// Copies the helper into a folder whose name has Latin and Japanese characters and gives the copy
// an accented name. The run uses that folder as its working folder, and the printed folder must
// convert back to the same path, exercising UTF-8 and wide conversion both ways.
TEST(WindowsChild, NonAsciiProgramPathAndWorkingFolder) {
  TempFolder dir;
  fs::path folder = dir.path() / toPath("pr\xC3\xBC" "f \xE6\x97\xA5\xE6\x9C\xAC");
  fs::create_directories(folder);
  fs::path program = folder / toPath("kind \xC3\xA9.exe");
  fs::copy_file(toPath(childProgram()), program);
  Lines lines;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = fromPath(program);
  options.arguments = {"cwd"};
  options.workingFolder = fromPath(folder);
  auto result = platform::runChild(options, lines.handler(), cancel);
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_EQ(lines.out.size(), 1u);
  EXPECT_EQ(toPath(lines.out[0]), folder);
}

// A missing working folder makes the start fail. Only the prefix of the error is checked, since
// the exact Windows error code is not pinned here.
TEST(WindowsChild, BadWorkingFolder) {
  Lines lines;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = {"cwd"};
  options.workingFolder = "C:\\no\\such\\folder";
  auto result = platform::runChild(options, lines.handler(), cancel);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error.rfind("cannot start " + childProgram() + " (error ", 0), 0u) << result.error;
}

// Arguments with a space, '&' or '|' reach the batch file as single quoted arguments. So %1 and %2
// print them with their quotes, and only the script's two echo lines appear.
TEST(WindowsChild, BatchFileWithQuotedArguments) {
  TempFolder dir;
  std::string script = dir.file("echo args.cmd");
  writeFile(toPath(script), "@echo %1\r\n@echo %2\r\n");
  Lines lines;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = script;
  options.arguments = {"a b&calc", "x|y"};
  auto result = platform::runChild(options, lines.handler(), cancel);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(lines.out, (std::vector<std::string>{"\"a b&calc\"", "\"x|y\""}));

  // An argument containing double quotes is refused for a batch file before anything starts, with
  // Windows error 160 (bad arguments).
  options.arguments = {"say \"hi\" & calc"};
  result = platform::runChild(options, lines.handler(), cancel);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, "cannot start " + script + " (error 160)");
}

// PATH holds a plain folder, an empty entry and a quoted folder whose name has a space. Entries
// are searched in order, so "tool" resolves in first, where tool.cmd wins over tool.bat, before
// second's tool.exe is looked at. A name that already has a suffix is found as given, and an empty
// name finds nothing.
TEST(WindowsFindProgram, EntriesFirstThenSuffixes) {
  TempFolder dir;
  fs::path first = dir.path() / L"first";
  fs::path second = dir.path() / L"second dir";
  fs::create_directories(first);
  fs::create_directories(second);
  writeFile(first / L"tool.cmd", "@echo cmd\r\n");
  writeFile(first / L"tool.bat", "@echo bat\r\n");
  writeFile(second / L"tool", "bare");
  writeFile(second / L"tool.exe", "exe");
  writeFile(second / L"only.bat", "@echo bat\r\n");
  std::string path = fromPath(first) + ";;\"" + fromPath(second) + "\"";
  ScopedVariable pathVariable("PATH", &path);

  struct Case {
    std::string name;
    std::optional<fs::path> expected;
  } cases[] = {
      {"tool", first / L"tool.cmd"},
      {"only", second / L"only.bat"},
      {"tool.exe", second / L"tool.exe"},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = platform::findProgram(c.name);
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(toPath(*found), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(found.has_value()) << c.name;
    }
  }
  // A full path with no suffix that names an existing file is returned as it is; a full path to
  // nothing gives no value.
  EXPECT_EQ(platform::findProgram(fromPath(second / L"tool")), fromPath(second / L"tool"));
  EXPECT_FALSE(platform::findProgram(fromPath(second / L"nothing")).has_value());
}

// captureCommand returns standard output as raw bytes together with the exit status. Arguments
// with a space and with UTF-8 come back intact. In the "lines" run the CRLF is kept, and exit 3 is
// reported rather than treated as a failure. A program that cannot start gives no value at all.
TEST(WindowsCapture, OutputAndExitStatus) {
  auto said = platform::captureCommand(childProgram(), {"args", "hello world", "caf\xC3\xA9"});
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->exitStatus, 0);
  EXPECT_EQ(said->output, "hello world\ncaf\xC3\xA9\n");

  auto failed = platform::captureCommand(childProgram(), {"lines"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exitStatus, 3);
  EXPECT_EQ(failed->output, "a\r\nb");  // standard error discarded

  EXPECT_FALSE(platform::captureCommand("no-such-program-x1", {}).has_value());
}

// A 1-second limit against a 20-second sleep reports exitStatus -1.
TEST(WindowsCapture, TimeLimitAndOutputLimit) {
  auto slow = platform::captureCommand(childProgram(), {"sleep", "20000"}, 1);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->exitStatus, -1);

  auto flood = platform::captureCommand(childProgram(), {"flood"}, 20);
  ASSERT_TRUE(flood.has_value());
  // Output stops just past 4194304 bytes (4 MiB), at most 4096 bytes more. The writer then ends by
  // itself, so its status is a real one rather than -1.
  EXPECT_GT(flood->output.size(), 4194304u);
  EXPECT_LE(flood->output.size(), 4194304u + 4096u);
  EXPECT_NE(flood->exitStatus, -1) << "the writer should end on its broken pipe";
}

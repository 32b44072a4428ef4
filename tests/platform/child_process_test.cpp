// runChild with real child processes: lines, environment, ends, process trees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "eventually.h"
#include "test_support.h"

extern char** environ;

using namespace tarnix;
using namespace tarnix::test;

namespace {

struct Lines {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::string> err;

  // Returns a handler bound to this object, so the Lines must outlive every call that uses it; the
  // lock lets calls from any thread add to the same vectors.
  platform::LineHandler handler() {
    // A line on stdout goes to out and a line on any other stream goes to err; a name other than
    // "stdout" or "stderr" is still stored, but it also fails the test.
    return [this](const std::string& stream, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      (stream == "stdout" ? out : err).push_back(line);
      if (stream != "stdout" && stream != "stderr") ADD_FAILURE() << "stream " << stream;
    };
  }
};

// Writes body under a /bin/sh first line to child.sh in dir and runs that script with no
// arguments; timeoutSeconds 0 is what the tests pass when they want no time limit.
platform::ChildResult runScript(const TempDir& dir, const std::string& body, Lines& lines,
                                const tarnix::platform::CancelFlag& cancel, std::int64_t timeoutSeconds = 0) {
  std::string script = dir.file("child.sh");
  writeScript(script, "#!/bin/sh\n" + body);
  platform::ChildOptions options;
  options.program = script;
  options.timeoutSeconds = timeoutSeconds;
  return platform::runChild(options, lines.handler(), cancel);
}

// For tests that never cancel: gives the call a flag of its own that stays false.
platform::ChildResult runScript(const TempDir& dir, const std::string& body, Lines& lines) {
  tarnix::platform::CancelFlag cancel{false};
  return runScript(dir, body, lines, cancel);
}

// A process that no longer exists, or one that has ended and waits to be reaped.
bool processGone(pid_t pid) {
  // Signal 0 only checks that the pid exists; ESRCH means no such process, and any other failure,
  // such as EPERM, counts as still running.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // Plain reads: the process may end while its status is read.
  std::string text;
  // In /proc/PID/stat the state letter comes two characters after the last ')' of the command
  // name, and rfind copes with a name that itself holds ')'. For "812 (sleep) Z 1 ..." the paren
  // is at 10 and text[12] is 'Z'. If the file cannot be read, text stays empty and the answer is
  // false.
  if (std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buffer[1024];
    text.assign(buffer, std::fread(buffer, 1, sizeof buffer, stat));
    std::fclose(stat);
  }
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Yields 0 when the file is missing, empty or not a number, which expectDescendantsGone rejects
// with ASSERT_GT.
pid_t readPid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Script lines that start three kinds of descendants and record their pids:
// a plain background child, one that left the session (setsid) and a
// double-forked one whose parent is gone. All keep stdout and stderr open.
std::string spawnDescendants(const TempDir& dir) {
  // The setsid child writes its own $$ and then execs sleep, so the recorded pid stays the sleep's
  // pid; the subshell records its sleep's pid and exits, which orphans that sleep. The loop waits
  // until each pid file is non-empty (-s), so "started" appears only after all three pids are on
  // disk.
  return "sleep 30 &\n"
         "echo $! > '" + dir.file("plain.pid") + "'\n"
         "setsid sh -c 'echo $$ > \"$1\"; exec sleep 30' sh '" + dir.file("setsid.pid") + "' &\n"
         "( sleep 30 & echo $! > '" + dir.file("daemon.pid") + "' ) &\n"
         "for f in plain setsid daemon; do\n"
         "  while [ ! -s '" + dir.path() + "'/$f.pid ]; do sleep 0.02; done\n"
         "done\n"
         "echo started\n";
}

// Every pid file must hold a real pid, and each of those processes must be gone or a zombie.
void expectDescendantsGone(const TempDir& dir) {
  for (const char* name : {"plain.pid", "setsid.pid", "daemon.pid"}) {
    pid_t pid = readPid(dir.file(name));
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(processGone(pid)) << name << " " << pid << " still runs";
  }
}

}  // namespace

// The script prints "started" and is then cut off before its final sleep, so nothing else may
// reach out, and the ending must count as neither a time limit nor a cancel.
TEST(RunChild, AProgramThatKillsItsKeeperLeavesNothingBehind) {
  TempDir dir;
  Lines lines;
  // The program's parent is the process that keeps its tree; killing it hands the
  // descendants to init, where the tree's mark still finds them.
  auto r = runScript(dir, spawnDescendants(dir) + "kill -9 $PPID\nsleep 30\n", lines);
  EXPECT_EQ(lines.out, std::vector<std::string>{"started"});
  EXPECT_FALSE(r.timedOut || r.canceled);
  expectDescendantsGone(dir);
}

// The caller's own TARNIX_PROCESS_MARK must not get through: each call sets a non-empty value of
// its own, and two calls in a row get different values.
TEST(RunChild, EachTreeCarriesAMarkOfItsOwn) {
  Lines first, second;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = "sh";
  options.arguments = {"-c", "echo \"$TARNIX_PROCESS_MARK\""};
  options.environment = {{"TARNIX_PROCESS_MARK", "inherited"}};
  ASSERT_TRUE(platform::runChild(options, first.handler(), cancel).started);
  ASSERT_TRUE(platform::runChild(options, second.handler(), cancel).started);
  ASSERT_EQ(first.out.size(), 1u);
  ASSERT_EQ(second.out.size(), 1u);
  EXPECT_NE(first.out[0], "inherited");
  EXPECT_FALSE(first.out[0].empty());
  EXPECT_NE(first.out[0], second.out[0]);
}

// Line ends are LF with at most one CR dropped before it. 'x\r\r\n\r\n' gives "x\r" and then "", a
// lone LF gives one empty line, and an unterminated tail such as "b" or "\x01" is still delivered.
// NUL and 0xff bytes pass through untouched, and a silent script gives no lines at all.
TEST(RunChild, SplitsLinesAsWritten) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> out;
    std::vector<std::string> err;
  } cases[] = {
      {"crlf then unterminated", "printf 'a\\r\\nb'", {"a", "b"}, {}},
      {"lone line feed", "printf '\\n'", {""}, {}},
      {"one carriage return removed", "printf 'x\\r\\r\\n\\r\\n'", {"x\r", ""}, {}},
      {"stderr apart", "echo out; echo err >&2; echo out2", {"out", "out2"}, {"err"}},
      {"nothing", "exit 0", {}, {}},
      {"binary bytes", "printf 'a\\000b\\377\\n\\001'", {std::string("a\0b\xff", 4), "\x01"}, {}},
  };
  // Each case gets a fresh folder and a fresh collector, so one case's lines never show up in
  // another.
  for (const auto& c : cases) {
    TempDir dir;
    Lines lines;
    auto r = runScript(dir, c.body, lines);
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(lines.out, c.out) << c.name;
    EXPECT_EQ(lines.err, c.err) << c.name;
  }
}

// A line longer than 65536 bytes is cut into pieces, each more than 65536 and at most 69632 bytes,
// except the last. The 70,000 x's therefore give a first piece of 65537 to 69632 bytes plus the
// rest, and the LF itself is not counted. The 3,000,000 y's need at least 44 pieces, since 43 ×
// 69632 = 2,994,176 falls short.
TEST(RunChild, LongLinesArriveInPieces) {
  TempDir dir;
  Lines lines;
  // 70,000 bytes and a line feed, then 3 MB without any line feed on stderr.
  auto r = runScript(dir,
                     "head -c 70000 /dev/zero | tr '\\000' x; echo\n"
                     "head -c 3000000 /dev/zero | tr '\\000' y >&2\n",
                     lines);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(lines.out.size(), 2u);
  EXPECT_GE(lines.out[0].size(), 65537u);
  EXPECT_LE(lines.out[0].size(), 65536u + 4096u);
  EXPECT_EQ(lines.out[0].size() + lines.out[1].size(), 70000u);
  // The first piece holds only x's, so no stderr bytes and no stray separators were mixed into
  // stdout.
  EXPECT_EQ(lines.out[0].find_first_not_of('x'), std::string::npos);
  size_t total = 0;
  // Every stderr piece but the last must be over 65536 bytes; the last one only has to fit the
  // upper bound, because it holds whatever remained when the stream ended.
  for (size_t i = 0; i < lines.err.size(); ++i) {
    if (i + 1 < lines.err.size()) {
      EXPECT_GE(lines.err[i].size(), 65537u);
    }
    EXPECT_LE(lines.err[i].size(), 65536u + 4096u);
    total += lines.err[i].size();
  }
  EXPECT_EQ(total, 3000000u);
}

// Inherited variables are kept, and an entry in options.environment replaces one only when the
// names match exactly, so TARNIX_TEST_CASE and tarnix_test_case both survive. A value may hold
// '=', and env lists the block in the order the child was given it, which must be sorted by the
// name before the first '='.
TEST(RunChild, EnvironmentIsSortedAndOverridden) {
  TempDir dir;
  setenv("TARNIX_TEST_INHERITED", "kept", 1);
  setenv("TARNIX_TEST_REPLACED", "old", 1);
  setenv("TARNIX_TEST_CASE", "upper", 1);
  Lines lines;
  platform::ChildOptions options;
  options.program = "env";
  options.environment = {{"TARNIX_TEST_REPLACED", "new"}, {"tarnix_test_case", "lower"}, {"TARNIX_TEST_ADDED", "a=b"}};
  tarnix::platform::CancelFlag cancel{false};
  auto r = platform::runChild(options, lines.handler(), cancel);
  // The variables are removed right after the call and before any ASSERT can return early, so they
  // never leak into later tests.
  unsetenv("TARNIX_TEST_INHERITED");
  unsetenv("TARNIX_TEST_REPLACED");
  unsetenv("TARNIX_TEST_CASE");
  ASSERT_TRUE(r.started) << r.error;
  auto has = [&](const std::string& entry) {
    return std::find(lines.out.begin(), lines.out.end(), entry) != lines.out.end();
  };
  EXPECT_TRUE(has("TARNIX_TEST_INHERITED=kept"));
  EXPECT_TRUE(has("TARNIX_TEST_REPLACED=new"));
  EXPECT_FALSE(has("TARNIX_TEST_REPLACED=old"));
  EXPECT_TRUE(has("TARNIX_TEST_CASE=upper"));
  EXPECT_TRUE(has("tarnix_test_case=lower"));
  EXPECT_TRUE(has("TARNIX_TEST_ADDED=a=b"));
  EXPECT_TRUE(std::is_sorted(lines.out.begin(), lines.out.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
  }));
}

// A pipe holding "secret\n", with its write end closed, is put on the test process's descriptor 0,
// and the old descriptor is kept in saved. In the script, a read that fails prints "eof", and ls
// -l on the ls process's own fd 0, which it inherits from the script, shows where that descriptor
// points.
TEST(RunChild, StandardInputIsTheNullDevice) {
  // Whatever the worker's own standard input holds (a terminal, a pipe), the task reads nothing.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "secret\n", 7), 7);
  close(fds[1]);
  const int saved = dup(0);
  ASSERT_GE(dup2(fds[0], 0), 0);
  close(fds[0]);
  TempDir dir;
  Lines lines;
  auto r = runScript(dir, "if read line; then echo \"read:$line\"; else echo eof; fi\n"
                          "ls -l /proc/self/fd/0 | sed 's/.*-> //'\n", lines);
  // Standard input is restored before the expectations, so a failure cannot leave the test process
  // reading from the pipe.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines.out, (std::vector<std::string>{"eof", "/dev/null"}));
}

// For sh -c, the "sh" after the script is $0, so "two words" and the quote-and-backslash string
// become $1 and $2 and must arrive byte for byte. Both sides of the pwd comparison are made
// canonical, because the temporary folder may be reached through a link.
TEST(RunChild, WorkingFolderArgumentsAndExitCodes) {
  TempDir dir;
  Lines lines;
  platform::ChildOptions options;
  options.program = "sh";
  options.arguments = {"-c", "pwd; printf '%s\\n' \"$1\" \"$2\"; exit 7", "sh", "two words", "\"quoted\" \\"};
  options.workingFolder = dir.path();
  tarnix::platform::CancelFlag cancel{false};
  auto r = platform::runChild(options, lines.handler(), cancel);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.canceled);
  EXPECT_TRUE(r.error.empty());
  ASSERT_EQ(lines.out.size(), 3u);
  EXPECT_EQ(std::filesystem::canonical(lines.out[0]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(lines.out[1], "two words");
  EXPECT_EQ(lines.out[2], "\"quoted\" \\");

  // A child ended by signal 9 reports 128 + 9 = 137, the shell's convention.
  Lines killed;
  auto k = runScript(dir, "kill -9 $$", killed);
  EXPECT_EQ(k.exitCode, 128 + 9);
}

// Errors use errno numbers: 2 is ENOENT, for a missing program or a missing working folder, and 13
// is EACCES, for a file without the execute bit or a folder. The message always names the program,
// even when the working folder is at fault, and a failed start gives exit code -1 and no lines.
TEST(RunChild, ProgramThatCannotStart) {
  TempDir dir;
  writeFile(dir.file("not-executable"), "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string workingFolder;
    std::string error;
  } cases[] = {
      {"tarnix-no-such-program", "", "cannot start tarnix-no-such-program (error 2)"},
      {dir.file("missing"), "", "cannot start " + dir.file("missing") + " (error 2)"},
      {dir.file("not-executable"), "", "cannot start " + dir.file("not-executable") + " (error 13)"},
      {dir.path(), "", "cannot start " + dir.path() + " (error 13)"},
      {"sh", dir.file("no-folder"), "cannot start sh (error 2)"},
  };
  for (const auto& c : cases) {
    Lines lines;
    platform::ChildOptions options;
    options.program = c.program;
    options.workingFolder = c.workingFolder;
    tarnix::platform::CancelFlag cancel{false};
    auto r = platform::runChild(options, lines.handler(), cancel);
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.exitCode, -1) << c.program;
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(lines.out.empty() && lines.err.empty());
  }
}

// The cases cover a 1 s limit alone, a cancel set from the handler once "started" arrives, and a
// flag that is already set while a limit is also given, where canceled must win over timedOut.
// Each stopped run reports exit code 1, and "never" must not appear, since the script's final
// sleep is cut short.
TEST(RunChild, TimeLimitAndCancellation) {
  struct Case {
    const char* name;
    std::int64_t timeoutSeconds;
    bool cancelAtStart;
    bool cancelOnLine;
    bool timedOut;
    bool canceled;
  } cases[] = {
      {"time limit", 1, false, false, true, false},
      {"cancel flag", 0, false, true, false, true},
      {"cancel and time limit", 1, true, false, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    tarnix::platform::CancelFlag cancel{c.cancelAtStart};
    Lines lines;
    // Hands each line to the collector first and then, in the cancelOnLine case, sets the flag
    // from inside the handler once all three descendants are recorded.
    platform::LineHandler handler = [&](const std::string& stream, const std::string& line) {
      lines.handler()(stream, line);
      if (c.cancelOnLine && line == "started") cancel = true;
    };
    std::string script = dir.file("child.sh");
    // Ignores SIGTERM, so only a hard stop ends it.
    writeScript(script, "#!/bin/sh\ntrap '' TERM\n" + spawnDescendants(dir) + "sleep 30\necho never\n");
    platform::ChildOptions options;
    options.program = script;
    options.timeoutSeconds = c.timeoutSeconds;
    auto r = platform::runChild(options, handler, cancel);
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.name;
    EXPECT_EQ(r.canceled, c.canceled) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_TRUE(std::find(lines.out.begin(), lines.out.end(), "never") == lines.out.end());
    if (!c.cancelAtStart) expectDescendantsGone(dir);
  }
}

// Exit code 5 must come back even while orphaned descendants still hold the output pipes, and
// those descendants must be gone once the call returns.
TEST(RunChild, TreeEndsWithAChildThatEndsByItself) {
  TempDir dir;
  Lines lines;
  // The descendants keep the output pipes open; the call still returns.
  auto r = runScript(dir, spawnDescendants(dir) + "exit 5\n", lines);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_FALSE(r.timedOut || r.canceled);
  EXPECT_EQ(lines.out, std::vector<std::string>{"started"});
  expectDescendantsGone(dir);
}

// Each of 100 background subshells starts a sleep, appends that sleep's pid to pids and sleeps
// itself. The second loop keeps the script alive until all 100 lines are written, then the script
// exits 0, and every recorded pid must be gone after the call.
TEST(RunChild, TreeOfManyProcessesEnds) {
  TempDir dir;
  Lines lines;
  auto r = runScript(dir,
                     "i=0\nwhile [ $i -lt 100 ]; do\n  ( sleep 30 & echo $! >> '" + dir.file("pids") +
                         "' ; sleep 30 ) &\n  i=$((i + 1))\ndone\n"
                         "while [ $(wc -l < '" + dir.file("pids") + "') -lt 100 ]; do sleep 0.05; done\n",
                     lines);
  EXPECT_EQ(r.exitCode, 0);
  std::ifstream in(dir.file("pids"));
  int count = 0;
  long pid;
  while (in >> pid) {
    ++count;
    EXPECT_TRUE(processGone(static_cast<pid_t>(pid))) << pid;
  }
  EXPECT_EQ(count, 100);
}

// End of file on both pipes does not end the call: it keeps waiting through the sleep and reports
// exit code 3.
TEST(RunChild, ChildThatClosesItsOutputIsStillAwaited) {
  TempDir dir;
  Lines lines;
  auto r = runScript(dir, "echo before\nexec >&- 2>&-\nsleep 1\nexit 3\n", lines);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(lines.out, std::vector<std::string>{"before"});
}

TEST(RunChild, TreesHoldNothingOfTheCaller) {
  // A pipe of the caller's (another call's output, say) that is open while a
  // tree is made must not stay open in that tree: its reader would never see
  // the end of it.
  int fds[2];
  // The pipe is opened with O_CLOEXEC, so no exec'd program gets its write end; only a process
  // forked without exec could still hold it.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  TempDir dir;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildResult result;
  Lines lines;
  // The sh script touches go and then sleeps for 30 s; the 20 s limit is only a backstop, since
  // the test ends the call by canceling.
  std::thread call([&] {
    platform::ChildOptions options;
    options.program = "sh";
    options.arguments = {"-c", "touch '" + dir.file("go") + "'; sleep 30"};
    options.timeoutSeconds = 20;
    result = platform::runChild(options, lines.handler(), cancel);
  });
  // Polls every 20 ms, for up to 10 s, until the child shows it is running.
  const bool running = static_cast<bool>(
      test::eventually([&] { return std::filesystem::exists(dir.file("go")); }, std::chrono::seconds(10), "the go file", std::chrono::milliseconds(20)));
  // Once the test drops its own write end, read returns 0 (end of file) only if no process in the
  // tree still holds it. n stays -1 when the poll times out after 10 s.
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  int ready = poll(&p, 1, 10000);
  char c;
  ssize_t n = ready > 0 ? read(fds[0], &c, 1) : -1;
  // Cancels only after the read, so the tree is still alive while the pipe is checked.
  cancel = true;
  call.join();
  close(fds[0]);
  EXPECT_TRUE(running);
  EXPECT_EQ(n, 0) << "the pipe is still open somewhere";
  EXPECT_TRUE(result.canceled);
}

// Passes only if both calls run at the same time. The short script loops until the long script's
// go file exists, and when the short call returns it sets longCancel, so the long call must end as
// canceled well before its own 10 s limit.
TEST(RunChild, CallsOnOtherThreadsRunSideBySide) {
  TempDir shortDir, longDir;
  tarnix::platform::CancelFlag longCancel{false};
  platform::ChildResult shortResult, longResult;
  Lines shortLines, longLines;
  std::thread shortCall([&] {
    platform::ChildOptions options;
    options.program = "sh";
    options.arguments = {"-c", "while [ ! -e '" + longDir.file("go") + "' ]; do sleep 0.02; done; echo short"};
    tarnix::platform::CancelFlag cancel{false};
    shortResult = platform::runChild(options, shortLines.handler(), cancel);
    longCancel = true;
  });
  std::thread longCall([&] {
    platform::ChildOptions options;
    options.program = "sh";
    options.arguments = {"-c", "touch '" + longDir.file("go") + "'; echo long; sleep 30"};
    options.timeoutSeconds = 10;
    longResult = platform::runChild(options, longLines.handler(), longCancel);
  });
  shortCall.join();
  longCall.join();
  EXPECT_EQ(shortResult.exitCode, 0);
  EXPECT_EQ(shortLines.out, std::vector<std::string>{"short"});
  EXPECT_EQ(longLines.out, std::vector<std::string>{"long"});
  EXPECT_TRUE(longResult.canceled) << "the short call waited for the long one";
  EXPECT_FALSE(longResult.timedOut);
}

// The holder program is started with the script as its argument. The script records its own pid,
// starts the three descendants and touches ready, and after the holder is killed with SIGKILL and
// reaped, the script and every descendant must vanish within 10 s each.
TEST(RunChild, TreeEndsWhenTheCallingProcessIsKilled) {
  TempDir dir;
  std::string script = dir.file("child.sh");
  writeScript(script, "#!/bin/sh\necho $$ > '" + dir.file("child.pid") + "'\n" + spawnDescendants(dir) +
                          "touch '" + dir.file("ready") + "'\nsleep 30\n");
  std::string holder = TREE_HOLDER_BIN;
  std::vector<char*> argv = {holder.data(), script.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, holder.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Only the wait's result is kept here and checked after the kill and waitpid, so a failure never
  // leaves the holder running.
  const bool ready = static_cast<bool>(
      test::eventually([&] { return std::filesystem::exists(dir.file("ready")); }, std::chrono::seconds(10), "the ready file", std::chrono::milliseconds(20)));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(ready);
  pid_t child = readPid(dir.file("child.pid"));
  EXPECT_TRUE(test::eventually([&] { return processGone(child); }, std::chrono::seconds(10), "the child to end", std::chrono::milliseconds(20))) << "child " << child;
  for (const char* name : {"plain.pid", "setsid.pid", "daemon.pid"}) {
    pid_t p = readPid(dir.file(name));
    EXPECT_TRUE(test::eventually([&] { return processGone(p); }, std::chrono::seconds(10), "the process to end", std::chrono::milliseconds(20)))
        << name << " " << p;
  }
}

// $$ is the shell, not ls, so the listing shows the shell's descriptors only, and ls's own
// directory descriptor does not appear; anything but exactly 0, 1 and 2 fails.
TEST(RestartSelf, TheNewProgramGetsOnlyTheStandardStreams) {
  // The holder opens a file without close-on-exec, as the log does, and restarts into a
  // shell that lists its own open descriptors.
  auto listed = platform::captureCommand(
      TREE_HOLDER_BIN, {"--restart-into", "/bin/sh", "-c", "ls /proc/$$/fd"}, 20);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->exitStatus, 0);
  EXPECT_EQ(listed->output, "0\n1\n2\n");
}

// Only standard output is captured: "err" goes elsewhere and is absent from output, and the exit
// status 4 comes back. A program that cannot be found gives an empty optional.
TEST(CaptureCommand, OutputAndExitStatus) {
  auto r = platform::captureCommand("sh", {"-c", "echo 'out put'; echo err >&2; exit 4"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out put\n");
  EXPECT_EQ(r->exitStatus, 4);
  EXPECT_FALSE(platform::captureCommand("tarnix-no-such-program", {}));
  // Arguments reach the program as they are: nothing a shell would read.
  auto literal = platform::captureCommand("printf", {"%s|", "a b", "$(echo x)", "\"q\"", ";&"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->output, "a b|$(echo x)|\"q\"|;&|");
}

// Ten million bytes are produced, but only a little over 4 MiB (4194304) is kept, and at most 8192
// bytes beyond it; the call still returns with a value.
TEST(CaptureCommand, KeepsALittleOverFourMebibytes) {
  auto r = platform::captureCommand("sh", {"-c", "head -c 10000000 /dev/zero"});
  ASSERT_TRUE(r);
  EXPECT_GT(r->output.size(), 4194304u);
  EXPECT_LE(r->output.size(), 4194304u + 8192u);
}

// A run stopped at its 1 s limit still yields a value, but with exit status -1.
TEST(CaptureCommand, ProgramsThatHang) {
  auto hung = platform::captureCommand("sleep", {"30"}, 1);
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->exitStatus, -1);
  // A background process that keeps the output open does not hold the call.
  TempDir dir;
  // The setsid'd sleep keeps the output open; the call still returns with "done\n" and status 0,
  // and that sleep must be gone afterwards.
  auto daemon = platform::captureCommand(
      "sh", {"-c", "setsid sleep 30 & echo $! > '" + dir.file("bg.pid") + "'; echo done"}, 20);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->output, "done\n");
  EXPECT_EQ(daemon->exitStatus, 0);
  EXPECT_TRUE(processGone(readPid(dir.file("bg.pid"))));
  // Closing its output early does not end the wait for its status.
  auto closed = platform::captureCommand("sh", {"-c", "echo x; exec >&-; sleep 0.5; exit 6"}, 20);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->output, "x\n");
  EXPECT_EQ(closed->exitStatus, 6);
}

// PATH begins with two empty entries, a/tool is a folder and b/tool lacks the execute bit, so the
// first match is c/tool. The c entry ends with '/', and the result must still be exactly
// dir/c/tool, with no doubled slash; tool.exe is never picked.
TEST(FindProgram, SearchesThePath) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("a/tool"));  // a folder of that name
  std::filesystem::create_directories(dir.file("b"));
  std::filesystem::create_directories(dir.file("c"));
  writeFile(dir.file("b/tool"), "#!/bin/sh\n");  // not executable
  writeScript(dir.file("c/tool"), "#!/bin/sh\n");
  writeScript(dir.file("c/tool.exe"), "#!/bin/sh\n");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", ("::" + dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c") + "/").c_str(), 1);
  auto tool = platform::findProgram("tool");
  auto missing = platform::findProgram("tarnix-no-such-program");
  // PATH is restored before any ASSERT can return early.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, dir.file("c/tool"));
  EXPECT_FALSE(missing);
  // A name holding a slash is checked as a path, not searched for: the file only has to exist
  // there, even without the execute bit, and a missing one gives nothing.
  EXPECT_EQ(platform::findProgram(dir.file("b/tool")), dir.file("b/tool"));
  EXPECT_FALSE(platform::findProgram(dir.file("b/none")));
  EXPECT_FALSE(platform::findProgram(""));
}

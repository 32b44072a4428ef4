/*
 * Finds a program by name and runs it with its standard output on a pipe and its input and error
 * output on /dev/null, returning what it printed and how it ended. captureCommand resolves the
 * name through findProgram, spawns the program in a process group of its own, then reads the pipe
 * until end of file, the time-out or the output limit. On time-out the whole group is killed and
 * the status is -1. In every case the child is waited for before returning.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/process.h"

extern char** environ;

namespace tarnix::platform {
namespace {

// stat follows links, so a link to an executable regular file counts.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is used as the path itself; only that stat succeeds is checked here.
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) return name;
    return std::nullopt;
  }
  const char* pathVar = std::getenv("PATH");
  if (!pathVar) return std::nullopt;
  std::string path = pathVar;
  size_t start = 0;
  // The "<=" visits the part after a final colon too; empty parts, as in "/usr/bin::/bin", are
  // skipped rather than read as the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    if (!entry.empty()) {
      std::string candidate = entry + (entry.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<CapturedOutput> captureCommand(const std::string& name,
                                             const std::vector<std::string>& arguments,
                                             int timeoutSeconds) {
  auto full = findProgram(name);
  if (!full) return std::nullopt;

  int fds[2];
  // With O_CLOEXEC only the copy put on the child's standard output stays open in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so a time-out ends it all
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(full->c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, full->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must close, or read never sees end of file once the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  CapturedOutput result;
  // A 4 MiB limit, checked after each read, so the output can pass it by up to 4096 bytes.
  constexpr size_t kLimit = 4194304;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid sends the signal to the whole group that POSIX_SPAWN_SETPGROUP created.
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // Capped at one second so the deadline is checked again; with 300 ms left the wait is 300 ms.
    int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
    if (result.output.size() > kLimit) break;
  }
  // Closing the read end makes a program that still writes end with SIGPIPE.
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    result.exitStatus = -1;
  } else if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Shell convention: a child ended by SIGTERM (15) gives 143.
    result.exitStatus = 128 + WTERMSIG(status);
  } else {
    result.exitStatus = -1;
  }
  return result;
}

}  // namespace tarnix::platform

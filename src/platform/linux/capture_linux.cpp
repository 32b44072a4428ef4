/*
 * Looks a program up on PATH and runs it with its standard output read through a pipe.
 * captureCommand polls the process tree's end descriptor and the pipe's read end together,
 * appending output until the tree ends, the deadline passes or the output passes its limit. It
 * then drains what is left in the pipe and turns the tree's wait status into an exit code, -1 when
 * none is known.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/linux/process_tree.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

namespace tarnix::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name holding a separator is taken as a path and given back when stat finds it, without the
  // executable check.
  if (name.find_first_of("/\\") != std::string::npos) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) return name;
    return std::nullopt;
  }
  const char* pathVar = std::getenv("PATH");
  if (!pathVar) return std::nullopt;
  std::string path = pathVar;
  size_t start = 0;
  // Using <= lets a trailing colon produce a last, empty entry; empty entries are skipped rather
  // than meaning the current folder.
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
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix::unique_fd out(fds[0]);
  posix::unique_fd outWrite(fds[1]);
  // Nonblocking so a read after poll, or in drain, returns EAGAIN instead of waiting.
  fcntl(out.get(), F_SETFL, O_NONBLOCK);

  detail::SpawnRequest request;
  request.path = *full;
  request.arguments.push_back(*full);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.stdoutFd = outWrite.get();  // standard input and standard error: /dev/null

  detail::ProcessTree tree;  // the program and whatever it starts end with this call
  const int error = tree.start(request);
  // Our copy of the write end must go, or the pipe never reports end of file.
  outWrite.reset();
  if (error != 0) return std::nullopt;

  CapturedOutput result;
  constexpr size_t kLimit = 4194304;
  char buf[4096];
  const bool limited = timeoutSeconds > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limited ? timeoutSeconds : 0);
  bool timedOut = false;
  auto drain = [&] {
    // The tree is gone: what it wrote is in the pipe.
    ssize_t n;
    // Stops at end of file, EAGAIN or the limit; the output may pass kLimit by at most one buffer
    // of 4096 bytes.
    while (out.valid() && result.output.size() <= kLimit &&
           ((n = read(out.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    }
  };
  while (!tree.ended()) {
    int waitMs = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        tree.stop(10000);
        break;
      }
      // Waits at most a second at a time so the deadline is checked again.
      waitMs = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd p[2] = {{tree.endedFd(), POLLIN, 0}, {out.get(), POLLIN, 0}};
    // Once the pipe is closed only the end descriptor is watched.
    int ready = poll(p, out.valid() ? 2 : 1, waitMs);
    if (ready < 0 && errno != EINTR) {
      tree.stop(10000);
      break;
    }
    // A timeout or EINTR just loops to look at the deadline again.
    if (ready <= 0) continue;
    if (out.valid() && p[1].revents) {
      ssize_t n = read(out.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        if (result.output.size() > kLimit) {
          // Enough: a program that goes on writing ends on its broken pipe.
          out.reset();
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();  // it closed its output; its end is still awaited
      }
    }
    if (p[0].revents) tree.wait(0);
  }
  drain();
  out.reset();

  // A timeout or unknown status gives -1; a signal gives 128 plus its number, e.g. 137 for SIGKILL
  // (9).
  if (timedOut || !tree.statusKnown()) {
    result.exitStatus = -1;
  } else if (WIFEXITED(tree.rawStatus())) {
    result.exitStatus = WEXITSTATUS(tree.rawStatus());
  } else if (WIFSIGNALED(tree.rawStatus())) {
    result.exitStatus = 128 + WTERMSIG(tree.rawStatus());
  } else {
    result.exitStatus = -1;
  }
  return result;
}

}  // namespace tarnix::platform

// Process trees on Linux.
//
// Every program is started through a small keeper process, forked from the
// caller and never exec'd:
//
//   worker ── keeper (child subreaper, its own process group)
//                └── program (its own process group, SIGKILL when the keeper dies)
//                      └── ... every descendant, also one that called setsid()
//                          or double-forked: orphans re-parent to the keeper
//
// Because the keeper is a child subreaper, no descendant of the program can
// leave its subtree: a process whose parent dies is adopted by the keeper.
// The keeper
//   - reaps everything below it with waitpid(-1) (it has no other children,
//     so nothing is stolen from other calls in the worker);
//   - when the program ends by itself, or when the worker asks for it over the
//     control socket, kills every process left in the tree (SIGKILL, layer by
//     layer until it has no child left) and reports the program's wait status;
//   - when the worker dies (SIGKILL included) its end of the control socket
//     closes; the keeper sees end-of-file and kills the tree the same way.
// The worker itself never becomes a subreaper and only ever waits for its own
// keeper's pid.
//
// A program that kills its own keeper would leave its descendants to init.
// So every program also gets a mark in its environment, unique to its tree
// (TARNIX_PROCESS_MARK); when a keeper dies without its report, the worker
// ends every process whose environment carries that tree's mark.
//
// After fork() in a threaded process only async-signal-safe calls are allowed
// until exec: the keeper uses plain system calls and stack buffers only.

#include "platform/linux/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnix::platform::detail {
namespace {

enum : std::int32_t { kStarted = 1, kFailed = 2, kEnded = 3 };

struct Message {
  std::int32_t kind;
  std::int32_t value;
};

// ---- async-signal-safe helpers used by the keeper and the program child ----

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; returns the number read (less at end-of-file).
size_t readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void sendMessage(int fd, std::int32_t kind, std::int32_t value) {
  Message m{kind, value};
  writeAll(fd, &m, sizeof m);
}

void closeRange(unsigned lo, unsigned hi) {
  if (lo > hi) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
  rlimit rl{};
  unsigned max = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1048576) {
    max = static_cast<unsigned>(rl.rlim_cur);
  }
  if (hi >= max) hi = max - 1;
  for (unsigned fd = lo; fd <= hi; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up except those in keep.
void closeAllExcept(int* keep, int count) {
  for (int i = 1; i < count; ++i) {  // insertion sort, a handful of entries
    int v = keep[i];
    int j = i - 1;
    while (j >= 0 && keep[j] > v) {
      keep[j + 1] = keep[j];
      --j;
    }
    keep[j + 1] = v;
  }
  unsigned next = 3;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < static_cast<int>(next)) continue;
    closeRange(next, static_cast<unsigned>(keep[i]) - 1);
    next = static_cast<unsigned>(keep[i]) + 1;
  }
  closeRange(next, ~0U);
}

void resetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);  // fails harmlessly for some
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Parses decimal pids separated by anything else.
int parsePids(const char* text, size_t size, bool complete, pid_t* out, int max) {
  int count = 0;
  size_t i = 0;
  while (i < size && count < max) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    long v = 0;
    while (i < size && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    if (i == size && !complete) break;  // may be cut off
    out[count++] = static_cast<pid_t>(v);
  }
  return count;
}

struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Children of this (single-threaded) process by a scan of /proc.
int scanChildren(pid_t self, pid_t* out, int max) {
  const posix::unique_fd dir(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  int count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n && count < max;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      char path[64] = "/proc/";
      size_t len = 6;
      for (size_t k = 0; name[k] && len < 50; ++k) path[len++] = name[k];
      const char tail[] = "/stat";
      for (size_t k = 0; k < sizeof tail; ++k) path[len++] = tail[k];
      char stat[512];
      ssize_t got;
      {
        const posix::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) continue;
        got = read(fd.get(), stat, sizeof stat - 1);
      }
      if (got <= 0) continue;
      // "pid (comm) S ppid ...": comm may hold anything, so look from the last ')'.
      ssize_t paren = got - 1;
      while (paren >= 0 && stat[paren] != ')') --paren;
      if (paren < 0 || paren + 4 >= got) continue;
      ssize_t i = paren + 4;  // past ") S "
      long ppid = 0;
      while (i < got && stat[i] >= '0' && stat[i] <= '9') ppid = ppid * 10 + (stat[i++] - '0');
      if (ppid != self) continue;
      pid_t pid = 0;
      for (size_t k = 0; name[k]; ++k) pid = pid * 10 + (name[k] - '0');
      out[count++] = pid;
    }
    if (count >= max) break;
  }
  return count;
}

int listChildren(pid_t self, pid_t* out, int max) {
  const posix::unique_fd fd(open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return scanChildren(self, out, max);
  char buf[8192];
  size_t got = readAll(fd.get(), buf, sizeof buf);
  return parsePids(buf, got, got < sizeof buf, out, max);
}

struct KeeperArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingFolder;  // null: unchanged
  int stdinFd;
  int stdoutFd;
  int stderrFd;
  int controlFd;  // keeper's end of the control socket
  int reportFd;   // write end of the report pipe
};

// prctl by its system call: a sanitizer's prctl wrapper names the thread under a lock that
// another thread of the parent may have held at fork(), and the child would wait for it forever.
int setProcessOption(int option, unsigned long value) {
  return static_cast<int>(syscall(SYS_prctl, option, value, 0UL, 0UL, 0UL));
}

// In the program child: sets up and execs; never returns.
[[noreturn]] void programMain(const KeeperArgs& a, pid_t keeper, int execStatus) {
  auto fail = [&](int error) {
    writeAll(execStatus, &error, sizeof error);
    _exit(127);
  };
  setProcessOption(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keeper) _exit(127);  // the keeper is already gone
  setpgid(0, 0);
  // Put the three sources above 2 first so that dup2 never meets itself.
  auto high = [&](int fd) -> int {
    if (fd == SpawnRequest::kNullDevice) {
      int n = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (n < 0) fail(errno);
      fd = n;
    }
    int h = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (h < 0) fail(errno);
    return h;
  };
  int in = a.stdinFd == SpawnRequest::kInheritStdin ? -1 : high(a.stdinFd);
  int out = high(a.stdoutFd);
  int err = high(a.stderrFd);
  if (in >= 0 && dup2(in, 0) < 0) fail(errno);
  if (dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(errno);
  if (a.workingFolder && chdir(a.workingFolder) != 0) fail(errno);
  resetSignals();
  execve(a.path, a.argv, a.envp);
  fail(errno);
  _exit(127);
}

// Kills every process below the keeper until none is left; notes the program's status.
// Reaps every child that has ended, noting the program's status; returns waitpid's last result.
pid_t reapEnded(pid_t program, bool& programReaped, int& programStatus) {
  int st = 0;
  pid_t r;
  while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
    if (r == program) {
      programReaped = true;
      programStatus = st;
    }
  }
  return r;
}

void killTree(pid_t self, int sigfd, pid_t program, bool& programReaped, int& programStatus) {
  pid_t kids[1024];
  for (;;) {
    int n = listChildren(self, kids, 1024);
    for (int i = 0; i < n; ++i) kill(kids[i], SIGKILL);
    const pid_t r = reapEnded(program, programReaped, programStatus);
    if (r < 0 && errno != EINTR) return;  // ECHILD: nothing left below the keeper
    // Children remain: wait for one to die (SIGCHLD) or for a moment, since
    // an adopted orphan arrives without a signal.
    pollfd p{sigfd, POLLIN, 0};
    poll(&p, 1, 10);
    signalfd_siginfo info[8];
    while (read(sigfd, info, sizeof info) > 0) {
    }
  }
}

// Reports that the tree could not be started, and ends the keeper.
[[noreturn]] void failStart(const KeeperArgs& a, int error) {
  sendMessage(a.reportFd, kFailed, error);
  _exit(0);
}

// The keeper's own setup: nothing but its five descriptors open, its own process group, the
// worker's stop signals ignored, SIGCHLD through the returned signalfd, a subreaper.
int becomeKeeper(const KeeperArgs& a) {
  int keep[5] = {a.controlFd, a.reportFd, a.stdinFd, a.stdoutFd, a.stderrFd};
  closeAllExcept(keep, 5);  // other calls' pipes must not stay open here
  setpgid(0, 0);
  setProcessOption(PR_SET_NAME, reinterpret_cast<unsigned long>("tarnix-keeper"));
  resetSignals();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(s, &ign, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sigfd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0 || setProcessOption(PR_SET_CHILD_SUBREAPER, 1) != 0) failStart(a, errno ? errno : EINVAL);
  return sigfd;
}

// Forks the program and learns whether its exec worked (the exec pipe closes unread on success).
// Reports the start either way; returns the program's pid only when it runs.
pid_t startProgram(const KeeperArgs& a, pid_t self) {
  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) failStart(a, errno);
  pid_t program = fork();
  if (program == 0) {
    close(execPipe[0]);
    close(a.controlFd);
    close(a.reportFd);
    programMain(a, self, execPipe[1]);
  }
  int forkError = errno;
  close(execPipe[1]);
  for (int fd : {a.stdinFd, a.stdoutFd, a.stderrFd}) {
    if (fd >= 0) close(fd);
  }
  if (program < 0) failStart(a, forkError);
  int execError = 0;
  size_t got = readAll(execPipe[0], &execError, sizeof execError);
  close(execPipe[0]);
  if (got == sizeof execError) {
    int st;
    while (waitpid(program, &st, 0) < 0 && errno == EINTR) {
    }
    failStart(a, execError);
  }
  sendMessage(a.reportFd, kStarted, program);
  return program;
}

// The keeper holds nothing of the worker's: no terminal, no log pipe.
void dropStandardStreams() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
}

// Waits until the program ends by itself, the worker asks for the stop, or the worker is gone.
void awaitProgramEnd(const KeeperArgs& a, int sigfd, pid_t program, bool& programReaped, int& programStatus) {
  for (;;) {
    pollfd p[2] = {{a.controlFd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) {
      signalfd_siginfo info[8];
      while (read(sigfd, info, sizeof info) > 0) {
      }
      reapEnded(program, programReaped, programStatus);
      if (programReaped) return;
    }
    if (p[0].revents) {
      // A stop request, or end-of-file because the worker is gone.
      char c;
      ssize_t n = read(a.controlFd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }
}

[[noreturn]] void keeperMain(const KeeperArgs& a) {
  const pid_t self = getpid();
  const int sigfd = becomeKeeper(a);
  const pid_t program = startProgram(a, self);
  dropStandardStreams();
  bool programReaped = false;
  int programStatus = 0;
  awaitProgramEnd(a, sigfd, program, programReaped, programStatus);
  killTree(self, sigfd, program, programReaped, programStatus);
  sendMessage(a.reportFd, kEnded, programReaped ? programStatus : (SIGKILL & 0x7f));
  _exit(0);
}

}  // namespace

ProcessTree::~ProcessTree() {
  if (keeper_ > 0 && !ended_) stop(10000);
}

namespace {

constexpr const char* kMarkName = "TARNIX_PROCESS_MARK=";

std::string newMark() {
  static std::atomic<unsigned long> counter{0};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::string(kMarkName) + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
}

// The program's environment with this tree's mark in place of any inherited one,
// at its place in name order.
std::vector<std::string> markedEnvironment(const std::vector<std::string>* environment, const std::string& mark) {
  std::vector<std::string> entries;
  if (environment) {
    entries = *environment;
  } else {
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  }
  std::erase_if(entries, [](const std::string& e) { return e.rfind(kMarkName, 0) == 0; });
  auto at = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) {
    return e.substr(0, e.find('=')) > "TARNIX_PROCESS_MARK";
  });
  entries.insert(environment ? at : entries.end(), mark);
  return entries;
}

// Whether the process's environment holds exactly this entry. Plain reads: the
// process may end while it is read, which must not throw.
bool carriesMark(const std::string& pid, const std::string& mark) {
  const posix::unique_fd fd(open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, mark) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Ends every process that carries the mark, until a pass finds none.
void killMarked(const std::string& mark) {
  const std::string self = std::to_string(getpid());
  for (int pass = 0; pass < 50; ++pass) {
    int found = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* e = readdir(proc)) {
      const std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
      if (!carriesMark(name, mark)) continue;
      kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      ++found;
    }
    closedir(proc);
    if (found == 0) return;
    usleep(10000);
  }
}

}  // namespace

int ProcessTree::start(const SpawnRequest& request) {
  std::vector<char*> argv;
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(request.path.c_str()));
  argv.push_back(nullptr);
  mark_ = newMark();
  const std::vector<std::string> entries = markedEnvironment(request.environment, mark_);
  std::vector<char*> envp;
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* const* env = envp.data();

  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return errno;
  posix::unique_fd controlWorker(control[0]);
  posix::unique_fd controlKeeper(control[1]);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  posix::unique_fd reportWrite(report[1]);
  reportRead_.reset(report[0]);
  controlWrite_ = std::move(controlWorker);
  KeeperArgs args{request.path.c_str(),
                  argv.data(),
                  env,
                  request.workingFolder.empty() ? nullptr : request.workingFolder.c_str(),
                  request.stdinFd,
                  request.stdoutFd,
                  request.stderrFd,
                  controlKeeper.get(),
                  reportWrite.get()};
  pid_t pid = fork();
  if (pid == 0) keeperMain(args);
  int forkError = errno;
  controlKeeper.reset();
  reportWrite.reset();
  if (pid < 0) return forkError;
  keeper_ = pid;

  Message m{};
  if (readAll(reportRead_.get(), &m, sizeof m) != sizeof m) {
    finish();
    return EIO;
  }
  if (m.kind != kStarted) {
    finish();
    return m.value != 0 ? m.value : EIO;
  }
  program_ = m.value;
  return 0;
}

bool ProcessTree::wait(int timeoutMs) {
  if (ended_) return true;
  if (keeper_ <= 0) return true;
  pollfd p{reportRead_.get(), POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready <= 0) return false;  // time passed, or interrupted: the caller asks again
  Message m{};
  if (readAll(reportRead_.get(), &m, sizeof m) == sizeof m && m.kind == kEnded) {
    statusKnown_ = true;
    status_ = m.value;
    finish();
  } else {
    // The keeper died without a report (killed from outside): at least its
    // program's process group goes (the program itself has SIGKILL as its
    // parent-death signal).
    if (program_ > 0) kill(-program_, SIGKILL);
    // Its descendants were adopted by init: they are found by the tree's mark.
    killMarked(mark_);
    finish();
  }
  return true;
}

void ProcessTree::terminate() {
  if (ended_ || !controlWrite_.valid()) return;
  char c = 'k';
  ssize_t n;
  do {
    n = send(controlWrite_.get(), &c, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

void ProcessTree::stop(int waitMs) {
  terminate();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    wait(static_cast<int>(left.count()));
  }
  if (!ended_ && keeper_ > 0) {
    kill(keeper_, SIGKILL);
    while (!wait(-1)) {
    }
  }
}

void ProcessTree::finish() {
  int st;
  while (waitpid(keeper_, &st, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
}

}  // namespace tarnix::platform::detail

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/posix/account.h"
#include "platform/system.h"

namespace tarnix::platform {
namespace {

// The write end of the stop pipe, set before the handlers are installed. The handler only
// writes a byte to it (write is async-signal-safe); the stop thread, blocked on the read end,
// makes the request.
int stopPipeWrite = -1;

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (stopPipeWrite >= 0 && ::write(stopPipeWrite, &byte, 1) < 0) {
    // A full pipe already holds a request.
  }
  errno = saved;
}

// Waits on the read end for the first signal and requests the stop.
void stopThread(int readEnd, std::stop_source stop) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(readEnd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) stop.request_stop();
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Marks every descriptor above standard error close-on-exec. Streams opened without the flag
// (the log file, for one) would otherwise stay open, unused, in the program that replaces
// this one, one more after every restart.
void closeOnExecAboveStandardError() {
#if defined(__linux__) && defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
  if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  long last = sysconf(_SC_OPEN_MAX);
  if (last < 0 || last > 65536) last = 65536;
  for (int fd = 3; fd < last; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string architectureFromMachine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  return "unknown";
}

std::string architecture() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return architectureFromMachine(u.machine);
}

std::string programFileName() { return "tarnix-worker"; }

std::string userProfileFolder() { return envOrEmpty("HOME"); }

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::optional<DiskSpace> diskSpace(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  DiskSpace d;
  d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  d.capacity = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  return d;
}

std::error_code makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

void prepareConsole() {}

void installStopHandlers(std::stop_source stop) {
  int ends[2];
  if (::pipe(ends) != 0) return;  // no thread to wake: the signals keep ending the process
  for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  stopPipeWrite = ends[1];
  // Detached: it ends with the first signal, or with the process.
  std::thread(stopThread, ends[0], std::move(stop)).detach();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

std::error_code replaceProgramFile(const std::string& newFile, const std::string& program) {
  if (::rename(newFile.c_str(), program.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

void restartSelf(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || arguments.empty()) return;
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  closeOnExecAboveStandardError();
  execv(program.c_str(), argv.data());
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) tm = std::tm{};
  return tm;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) tm = std::tm{};
  return tm;
}

bool syncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace tarnix::platform

namespace tarnix::platform::posix {

std::string accountName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(geteuid());
}

}  // namespace tarnix::platform::posix

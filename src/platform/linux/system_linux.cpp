#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/service_linux.h"
#include "platform/memory.h"
#include "platform/posix/account.h"
#include "platform/posix/clock_sleep.h"
#include "platform/posix/unique_fd.h"
#include "platform/service_ops.h"
#include "platform/system.h"

namespace tarnix::platform {

std::string osName() { return "linux"; }

// A timer on the boot-time clock, which goes on while the machine is suspended, and an eventfd
// that the stop writes: the one poll ends on whichever comes first.
struct Sleeper::Parts {
  posix::unique_fd timer{timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)};
  posix::unique_fd woken{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // A stop of an earlier sleep may have written the counter after that sleep's timer ended it.
  void forgetEarlierStops() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(woken.get(), &count, sizeof count);
  }
};

Sleeper::Sleeper() : parts_(std::make_unique<Parts>()) {}
Sleeper::~Sleeper() = default;

bool Sleeper::sleep(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  itimerspec due{};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  due.it_value.tv_sec = static_cast<time_t>(seconds.count());
  due.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
  if (!parts_->timer.valid() || !parts_->woken.valid() || timerfd_settime(parts_->timer.get(), 0, &due, nullptr) != 0) {
    return sleepOnMonotonicClock(stop, duration);
  }
  parts_->forgetEarlierStops();
  const std::stop_callback onStop(stop, [fd = parts_->woken.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  });
  pollfd waits[2] = {{parts_->timer.get(), POLLIN, 0}, {parts_->woken.get(), POLLIN, 0}};
  while (::poll(waits, 2, -1) < 0) {
    if (errno != EINTR) return sleepOnMonotonicClock(stop, duration);
  }
  return waits[1].revents == 0 && !stop.stop_requested();
}

std::string executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string appDataFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  return {};
}

std::string programDataFolder() { return systemRoot() + "/var/lib"; }

namespace {

// The folder as one word of a shell command: in double quotes, or in single quotes when it holds a
// character that the shell would still read inside double quotes.
std::string shellWord(const std::string& text) {
  if (text.find_first_of("\"$`\\!") == std::string::npos) return "\"" + text + "\"";
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// What an administrator runs so that the service's account (the one this process runs as) may
// write the program's folder, as the install arranges it: the folder becomes the account's. A
// folder that is not the worker's own (a home folder, /root, a folder the accounts share) is
// never handed over: the program moves to a folder of its own instead.
std::string folderWriteAccessFix(const std::string& folder, const std::string& service) {
  const std::string programName = std::filesystem::path(executablePath()).filename().string();
  if (const std::string why = systemd::notWorkersOwn(folder, programName); !why.empty()) {
    return "move the program to a folder of its own and run the install command again there (the folder " +
           folder + " is not the worker's alone: " + why + ")";
  }
  const std::string quoted = shellWord(folder);
  return "run  sudo chown " + posix::accountName() + " " + quoted + " && sudo chmod u+rwx " + quoted +
         "  then  sudo systemctl restart " + service + "  (or run the install command again)";
}

std::string systemProgramPath(const std::string& suffix) {
  return systemRoot() + "/opt/Tarnix/Worker" + suffix + "/tarnix-worker";
}

void configureAllocator() {
  // A fixed threshold: blocks from 256 KiB on are mapped on their own and unmapped when freed
  // (glibc otherwise raises the threshold after each such free, up to 32 MiB).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // One arena: glibc otherwise gives threads up to eight per processor, each grown to what its
  // threads once needed.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace tarnix::platform

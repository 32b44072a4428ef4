#include <mach-o/dyld.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "platform/posix/account.h"
#include "platform/posix/clock_sleep.h"
#include "platform/memory.h"
#include "platform/system.h"

namespace tarnix::platform {

std::string osName() { return "macos"; }

// A sleep ends a suspend late on macOS: its wait has no clock that counts suspended time yet,
// and it keeps nothing open.
struct Sleeper::Parts {};

Sleeper::Sleeper() = default;
Sleeper::~Sleeper() = default;

bool Sleeper::sleep(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  return sleepOnMonotonicClock(stop, duration);
}

std::string executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (realpath(buf.data(), resolved) == nullptr) return std::string(buf.data());
  return resolved;
}

std::string appDataFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return std::string(home) + "/Library/Application Support";
  return {};
}

std::string programDataFolder() { return "/Library/Application Support"; }

std::string folderWriteAccessFix(const std::string& folder, const std::string&) {
  const std::string quoted = "\"" + folder + "\"";
  return "run  sudo chown " + posix::accountName() + " " + quoted + " && sudo chmod u+rwx " + quoted +
         "  then restart the worker's service  (or run the install command again)";
}

std::string systemProgramPath(const std::string& suffix) {
  return "/Library/Application Support/Tarnix/Worker" + suffix + "/tarnix-worker";
}

// The system allocator already returns large blocks when they are freed.
void configureAllocator() {}

}  // namespace tarnix::platform

#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/service_linux.h"
#include "platform/memory.h"
#include "platform/posix/account.h"
#include "platform/service_ops.h"
#include "platform/system.h"

namespace tarnix::platform {

std::string osName() { return "linux"; }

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

void returnLargeBlocksWhenFreed() {
  // A fixed threshold: blocks from 256 KiB on are mapped on their own and unmapped when freed
  // (glibc otherwise raises the threshold after each such free, up to 32 MiB).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace tarnix::platform

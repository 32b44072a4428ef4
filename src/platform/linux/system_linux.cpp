#include <limits.h>
#include <unistd.h>

#include <cstdlib>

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

std::string systemProgramPath(const std::string& suffix) {
  return systemRoot() + "/opt/Tarnix/Worker" + suffix + "/tarnix-worker";
}

}  // namespace tarnix::platform

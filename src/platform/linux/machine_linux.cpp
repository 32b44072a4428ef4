/*
 * Reads facts about this Linux machine: the OS release and kernel, the host name, CPU cores and
 * threads, memory and CPU ticks, taken from text files under /etc, /proc and /sys and handed to
 * the shared parsers. It also names the shared libraries and the adapter listing command for this
 * platform. DynamicLibrary keeps the first of several library names that opens.
 */
#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/machine.h"

namespace tarnix::platform {
namespace {

// A missing or unreadable file gives an empty string. The limit is checked before each 8192-byte
// block, so the text can pass it by up to one block.
std::string readTextFile(const std::string& path, std::size_t limit = 4 * 1024 * 1024) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buf[8192];
  while (text.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Distinct core groups from the topology files under /sys (for machines whose
// /proc/cpuinfo has no core ids, such as most ARM systems).
std::int32_t coresFromTopology() {
  namespace fs = std::filesystem;
  std::set<std::string> groups;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/sys/devices/system/cpu", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only "cpu" followed by digits counts, so "cpu0" is kept and "cpufreq" or "cpuidle" are
    // skipped.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    if (name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    std::string package = trim(readTextFile(it->path().string() + "/topology/physical_package_id"));
    std::string set = trim(readTextFile(it->path().string() + "/topology/core_cpus_list"));
    if (set.empty()) set = trim(readTextFile(it->path().string() + "/topology/thread_siblings_list"));
    // Threads of one core share a sibling list, so they collapse into one key. For example, cpu0
    // and cpu1 both giving "0/0-1" count as one core.
    if (!set.empty()) groups.insert(package + "/" + set);
  }
  return static_cast<std::int32_t>(groups.size());
}

}  // namespace

OsRelease readOsRelease() {
  std::string text = readTextFile("/etc/os-release");
  if (text.empty()) text = readTextFile("/usr/lib/os-release");
  OsRelease r = parseOsRelease(text);
  struct utsname u;
  if (uname(&u) == 0) r.kernel = u.release;
  return r;
}

std::string hostName() {
  char buf[256] = {};
  // The buffer is zeroed and its last byte never passed on, so the name stays terminated even when
  // cut short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

CpuDescription readCpuDescription() {
  CpuDescription d = parseCpuInfo(readTextFile("/proc/cpuinfo"));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  d.threads = online > 0 ? static_cast<std::int32_t>(online) : 0;
  // Falls back to /sys only when /proc/cpuinfo yielded no core count.
  if (d.cores == 0) d.cores = coresFromTopology();
  return d;
}

MemoryBytes readMemoryBytes() { return parseMemInfo(readTextFile("/proc/meminfo")); }

CpuTicks readCpuTicks() {
  // An unparsable /proc/stat gives all-default ticks.
  return parseProcStat(readTextFile("/proc/stat", 65536), sysconf(_SC_CLK_TCK)).value_or(CpuTicks{});
}

std::vector<std::string> nvmlLibraryNames() { return {"libnvidia-ml.so.1", "libnvidia-ml.so"}; }

std::vector<std::string> vulkanLibraryNames() { return {"libvulkan.so.1"}; }

AdapterListCommand adapterListCommand() {
  return {"lspci", {"-D", "-mm", "-nn"}, AdapterListFormat::PciListing};
}

DynamicLibrary::DynamicLibrary(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // Names are tried in order. RTLD_NOW makes a library with unresolved symbols fail here, so the
    // next name is tried instead.
    handle_ = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
      name_ = n;
      break;
    }
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* entryPoint) const {
  // Null when no library opened or the entry point is absent.
  return handle_ ? dlsym(handle_, entryPoint) : nullptr;
}

}  // namespace tarnix::platform

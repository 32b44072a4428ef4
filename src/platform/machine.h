#pragma once

// Raw facts about the machine: operating system, processor, memory, processor
// time counters, and loading optional shared libraries at run time. Each probe
// returns a value and never fails; empty texts and zeros stand for "unknown".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::platform {

struct OsRelease {
  std::string name;     // e.g. "Debian GNU/Linux"
  std::string version;  // e.g. "12 (bookworm)"
  std::string kernel;   // e.g. "6.1.0-18-amd64"
};
OsRelease readOsRelease();

// The machine's host name; "unknown" when it cannot be read.
std::string hostName();

struct CpuDescription {
  std::string model;        // empty when unknown
  std::int32_t cores = 0;   // physical cores, 0 when unknown
  std::int32_t threads = 0; // logical processors online
};
CpuDescription readCpuDescription();

struct MemoryBytes {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
MemoryBytes readMemoryBytes();

// Processor time summed over all processors, in 100-nanosecond ticks.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
CpuTicks readCpuTicks();

// Readers of the Linux text files behind the probes (pure, for tests).
// os-release: NAME (else "Linux") and VERSION (else VERSION_ID); no kernel.
OsRelease parseOsRelease(const std::string& text);
// /proc/cpuinfo: model and distinct (physical id, core id) pairs; threads stays 0.
CpuDescription parseCpuInfo(const std::string& text);
// /proc/meminfo: MemTotal and MemAvailable.
MemoryBytes parseMemInfo(const std::string& text);
// The "cpu" line of /proc/stat, converted from clock ticks to 100-ns ticks.
std::optional<CpuTicks> parseProcStat(const std::string& text, long ticksPerSecond);

// The files to try, in order, for the NVIDIA management library and the Vulkan loader.
std::vector<std::string> nvmlLibraryNames();
std::vector<std::string> vulkanLibraryNames();

// The operating system's own list of display adapters: the program that
// prints it, its arguments, and how its output is read.
enum class AdapterListFormat {
  None,                    // this system offers no such list
  PciListing,              // `lspci -D -mm -nn` lines
  WindowsDisplayAdapters,  // the JSON of the PowerShell display-adapter query
};
struct AdapterListCommand {
  std::string program;
  std::vector<std::string> args;
  AdapterListFormat format = AdapterListFormat::None;
};
AdapterListCommand adapterListCommand();

// An optional shared library: the first of the given names that loads is
// kept until the object is destroyed.
class DynamicLibrary {
 public:
  explicit DynamicLibrary(const std::vector<std::string>& names);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // The name that loaded; empty when none did.
  const std::string& name() const { return name_; }
  // The address of an entry point; nullptr when missing or not loaded.
  void* symbol(const char* entryPoint) const;

 private:
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace tarnix::platform

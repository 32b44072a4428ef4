// Machine probes on Windows: registry values, the computer name, memory,
// processor times and processor topology, and DLLs loaded at run time.

#include "platform/windows/machine_windows.h"

#include <windows.h>

#include <vector>

#include "platform/windows/text_windows.h"

namespace tarnix::platform {
namespace windows {
namespace {

// Strips only spaces, tabs, CR and LF from both ends, so an all-whitespace string becomes empty;
// other characters such as non-breaking spaces are kept.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// A whole number: optional minus sign and digits, nothing else.
std::optional<long long> wholeNumber(const std::string& text) {
  std::string t = trim(text);
  // Skips a single leading minus. A plus sign, an empty string or a lone "-" all return nullopt.
  // For example, " -42 " trims to "-42" and yields -42.
  size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  // At most 18 digits are accepted, so v * 10 + digit stays below the long long limit, which has
  // 19 digits.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  long long v = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
    v = v * 10 + (t[k] - '0');
  }
  return i ? -v : v;
}

std::string registryText(HKEY root, const wchar_t* key, const wchar_t* value) {
  wchar_t buffer[512];
  DWORD bytes = sizeof buffer;
  // Only REG_SZ values are read. A missing value, another type or text too long for the
  // 512-character buffer all give an empty string.
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) return {};
  // bytes now holds the bytes written, terminator included. For example, "Pro" arrives as 8 bytes,
  // which is 4 characters, and stripping the trailing nulls leaves length 3.
  size_t length = bytes / sizeof(wchar_t);
  while (length > 0 && buffer[length - 1] == L'\0') --length;
  return trim(narrow(buffer, length));
}

std::optional<std::uint32_t> registryNumber(HKEY root, const wchar_t* key, const wchar_t* value) {
  DWORD number = 0;
  DWORD bytes = sizeof number;
  // Only REG_DWORD values are accepted; a missing value or any other type gives nullopt.
  if (RegGetValueW(root, key, value, RRF_RT_REG_DWORD, nullptr, &number, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return number;
}

std::uint64_t ticks(const FILETIME& t) {
  // FILETIME splits a 64-bit count of 100-nanosecond units into two 32-bit halves.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kProcessorKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

}  // namespace

OsRelease osReleaseFromRegistryValues(std::string productName, std::string build, std::string displayVersion,
                                      std::optional<std::uint32_t> ubr) {
  OsRelease r;
  productName = trim(productName);
  build = trim(build);
  displayVersion = trim(displayVersion);
  auto number = wholeNumber(build);
  // Example: build "22631" with "Windows 10 Pro" becomes "Windows 11 Pro". substr(10) keeps
  // whatever follows the ten characters "Windows 10". A build that is not a number leaves the name
  // unchanged.
  if (number && *number > 21999 && productName.rfind("Windows 10", 0) == 0) {
    productName = "Windows 11" + productName.substr(10);
  }
  r.name = productName.empty() ? "Windows" : productName;
  // Gives "23H2 (build 22631)", or "(build 22631)" when DisplayVersion is empty.
  r.version = (displayVersion.empty() ? "" : displayVersion + " ") + "(build " + build + ")";
  // A missing UBR reads as 0, for example "22631.0".
  r.kernel = build + "." + std::to_string(ubr.value_or(0));
  return r;
}

}  // namespace windows

OsRelease readOsRelease() {
  return windows::osReleaseFromRegistryValues(
      windows::registryText(HKEY_LOCAL_MACHINE, windows::kCurrentVersionKey, L"ProductName"),
      windows::registryText(HKEY_LOCAL_MACHINE, windows::kCurrentVersionKey, L"CurrentBuildNumber"),
      windows::registryText(HKEY_LOCAL_MACHINE, windows::kCurrentVersionKey, L"DisplayVersion"),
      windows::registryNumber(HKEY_LOCAL_MACHINE, windows::kCurrentVersionKey, L"UBR"));
}

std::string hostName() {
  wchar_t buffer[256];
  DWORD size = 256;
  // On input size is the buffer capacity in characters; on success it is the name length without
  // the terminator. Failure or an empty name gives "unknown".
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) || size == 0) return "unknown";
  return windows::narrow(buffer, size);
}

CpuDescription readCpuDescription() {
  CpuDescription d;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  d.threads = static_cast<std::int32_t>(info.dwNumberOfProcessors);
  if (d.threads < 0) d.threads = 0;
  d.model = windows::registryText(HKEY_LOCAL_MACHINE, windows::kProcessorKey, L"ProcessorNameString");

  DWORD bytes = 0;
  // The first call passes no buffer only to learn the byte size needed. If bytes stays 0, only
  // threads and model are filled.
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &bytes);
  if (bytes == 0) return d;
  std::vector<char> buffer(bytes);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (!GetLogicalProcessorInformationEx(RelationProcessorCore, first, &bytes)) return d;
  std::int32_t cores = 0;
  // Records vary in size. The loop runs only while the Relationship and Size fields of the next
  // record fit in the bytes returned.
  for (DWORD offset = 0; offset + sizeof(LOGICAL_PROCESSOR_RELATIONSHIP) + sizeof(DWORD) <= bytes;) {
    auto* record = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
    // A zero Size would never advance offset, so the walk stops there.
    if (record->Size == 0) break;
    // Each RelationProcessorCore record is one physical core, while threads counts logical
    // processors.
    if (record->Relationship == RelationProcessorCore) ++cores;
    offset += record->Size;
  }
  d.cores = cores;
  return d;
}

MemoryBytes readMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // On failure a default-constructed MemoryBytes is returned.
  if (!GlobalMemoryStatusEx(&status)) return {};
  return {status.ullTotalPhys, status.ullAvailPhys};
}

CpuTicks readCpuTicks() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return {};
  // Kernel time includes idle time.
  CpuTicks t;
  t.total = windows::ticks(kernel) + windows::ticks(user);
  std::uint64_t idleTicks = windows::ticks(idle);
  // Busy is total minus idle, floored at 0. For example, kernel 100, user 50 and idle 80 give
  // total 150 and busy 70.
  t.busy = t.total - std::min(idleTicks, t.total);
  return t;
}

std::vector<std::string> nvmlLibraryNames() {
  // DynamicLibrary tries these in order: the bare name first, then the fixed full path.
  return {"nvml.dll", "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll"};
}

std::vector<std::string> vulkanLibraryNames() { return {"vulkan-1.dll"}; }

// The display adapters with the memory size their driver wrote into its
// registry key ("VRAM"; AdapterRAM stops at 4 GiB), as JSON.
AdapterListCommand adapterListCommand() {
  // Maps each driver description to its 64-bit qwMemorySize from the numbered 0* subkeys of the
  // class key. Each Win32_VideoController row then gets that value as VRAM by matching its Name.
  static const char* const script =
      "$m=@{}; Get-ItemProperty "
      "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0*' "
      "-ErrorAction SilentlyContinue | ForEach-Object { $q=$_.'HardwareInformation.qwMemorySize'; if ($q -and "
      "$_.DriverDesc) { $m[$_.DriverDesc]=[UInt64]$q } }; Get-CimInstance Win32_VideoController | Select-Object "
      "Name,AdapterRAM,DriverVersion,PNPDeviceID,@{n='VRAM';e={$m[$_.Name]}} | ConvertTo-Json -Compress";
  return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", script}, AdapterListFormat::WindowsDisplayAdapters};
}

// Names are tried in order and the first that loads is kept. If none loads, handle_ and name_ are
// not assigned here.
DynamicLibrary::DynamicLibrary(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::wstring wide = windows::widen(n);
    bool bare = n.find_first_of("\\/") == std::string::npos;
    // A bare name comes from the program's folder or the system folders only,
    // never from the current folder or PATH.
    HMODULE module = bare ? LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                          : LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module) {
      handle_ = reinterpret_cast<void*>(module);
      name_ = n;
      break;
    }
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const char* entryPoint) const {
  if (!handle_) return nullptr;
  // Returns null when no library was loaded or the entry point is absent.
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), entryPoint));
}

}  // namespace tarnix::platform

/*
 * Loads the NVIDIA management library at run time and reads device lists and usage from it. nvml()
 * loads it once on first use and resolves each entry point by name. The library counts as
 * available only when the five required calls resolve and init succeeds; otherwise both readers
 * return an empty list. Optional calls are checked for null before use, and when one is missing
 * only its fields stay unset. The static object shuts the library down at exit if init succeeded.
 */
#include "inventory/nvml.h"

#include <cstring>
#include <mutex>

#include "inventory/accelerators.h"
#include "log/log.h"

namespace tarnix {
namespace {

template <typename F>
void resolve(const platform::DynamicLibrary& module, const char* name, F& target) {
  target = reinterpret_cast<F>(module.symbol(name));
}

void load(NvmlLibrary& lib) {
  auto module = std::make_unique<platform::DynamicLibrary>(platform::nvmlLibraryNames());
  if (!module->loaded()) return;
  resolve(*module, "nvmlInit_v2", lib.init);
  resolve(*module, "nvmlShutdown", lib.shutdown);
  resolve(*module, "nvmlDeviceGetCount_v2", lib.deviceGetCount);
  resolve(*module, "nvmlDeviceGetHandleByIndex_v2", lib.deviceGetHandleByIndex);
  resolve(*module, "nvmlDeviceGetName", lib.deviceGetName);
  resolve(*module, "nvmlDeviceGetUUID", lib.deviceGetUuid);
  resolve(*module, "nvmlDeviceGetMemoryInfo", lib.deviceGetMemoryInfo);
  resolve(*module, "nvmlDeviceGetPciInfo_v3", lib.deviceGetPciInfo);
  resolve(*module, "nvmlDeviceGetUtilizationRates", lib.deviceGetUtilizationRates);
  resolve(*module, "nvmlDeviceGetTemperature", lib.deviceGetTemperature);
  resolve(*module, "nvmlSystemGetDriverVersion", lib.systemGetDriverVersion);
  resolve(*module, "nvmlSystemGetCudaDriverVersion", lib.systemGetCudaDriverVersion);
  lib.path = module->name();
  // The module is kept even when required calls are missing, so the resolved pointers never
  // outlive the loaded library.
  lib.module = std::move(module);
  // These calls are required because the readers call them without a null check.
  if (!lib.init || !lib.deviceGetCount || !lib.deviceGetHandleByIndex || !lib.deviceGetName ||
      !lib.deviceGetMemoryInfo) {
    return;
  }
  if (lib.init() != 0) return;
  lib.initialised = true;
  lib.available = true;
  Log::debug("NVML loaded from " + lib.path);
}

// A text the library wrote into a buffer, cut at its terminator.
std::string bufferText(const char* buffer, std::size_t size) {
  // strnlen stops at the buffer's end, so a buffer without a terminator still yields at most size
  // characters.
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

NvmlLibrary::~NvmlLibrary() {
  if (initialised && shutdown) shutdown();
}

NvmlLibrary& nvml() {
  static NvmlLibrary library;
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single load; later calls return the same
  // object.
  std::call_once(once, [] { load(library); });
  return library;
}

std::string cudaRuntimeText(int driverVersion) {
  if (driverVersion <= 0) return "CUDA";
  // The thousands give the major version and the remaining hundreds and tens give the minor: 11080
  // gives 11 and 8, which is "CUDA 11.8".
  return "CUDA " + std::to_string(driverVersion / 1000) + "." + std::to_string((driverVersion % 1000) / 10);
}

std::vector<AcceleratorInfo> nvmlDevices() {
  std::vector<AcceleratorInfo> list;
  NvmlLibrary& lib = nvml();
  if (!lib.available) return list;
  std::string runtime = "CUDA";
  int cuda = 0;
  if (lib.systemGetCudaDriverVersion && lib.systemGetCudaDriverVersion(&cuda) == 0) runtime = cudaRuntimeText(cuda);
  std::string driver;
  if (lib.systemGetDriverVersion) {
    char buf[96] = {};
    // The library is told one byte less than the size of the zeroed buffer, so the last byte stays
    // a terminator.
    if (lib.systemGetDriverVersion(buf, sizeof buf - 1) == 0) driver = bufferText(buf, sizeof buf);
  }
  unsigned int count = 0;
  if (lib.deviceGetCount(&count) != 0) return list;
  // The device count is capped at 1024. A device whose handle cannot be obtained is skipped, so
  // the indices can have gaps.
  for (unsigned int i = 0; i < count && i < 1024; ++i) {
    nvmlapi::Device device = nullptr;
    if (lib.deviceGetHandleByIndex(i, &device) != 0) continue;
    AcceleratorInfo a;
    a.index = static_cast<std::int32_t>(i);
    a.vendor = "nvidia";
    a.source = "nvml";
    char name[128] = {};
    // A 96-byte limit is passed for a 128-byte zeroed buffer, which leaves zero bytes after
    // whatever is written.
    if (lib.deviceGetName(device, name, 96) == 0) a.model = bufferText(name, sizeof name);
    if (lib.deviceGetUuid) {
      char uuid[128] = {};
      if (lib.deviceGetUuid(device, uuid, 96) == 0) a.uuid = bufferText(uuid, sizeof uuid);
    }
    nvmlapi::Memory memory{};
    if (lib.deviceGetMemoryInfo(device, &memory) == 0) a.memory_mb = memory.total >> 20;
    if (lib.deviceGetPciInfo) {
      // Room to spare in case the library's record is larger than ours.
      union {
        nvmlapi::PciInfo info;
        char bytes[sizeof(nvmlapi::PciInfo) + 256];
      } pci;
      // Zero-filling first means a bus id the library does not fill reads as empty text.
      std::memset(&pci, 0, sizeof pci);
      if (lib.deviceGetPciInfo(device, &pci.info) == 0) {
        a.pci_bus = normalizePciBus(bufferText(pci.info.busId, sizeof pci.info.busId));
      }
    }
    a.driver = driver;
    a.runtime = runtime;
    list.push_back(a);
  }
  return list;
}

std::vector<GpuUsage> readGpuUsage() {
  std::vector<GpuUsage> list;
  NvmlLibrary& lib = nvml();
  if (!lib.available) return list;
  unsigned int count = 0;
  if (lib.deviceGetCount(&count) != 0) return list;
  for (unsigned int i = 0; i < count && i < 1024; ++i) {
    nvmlapi::Device device = nullptr;
    if (lib.deviceGetHandleByIndex(i, &device) != 0) continue;
    GpuUsage u;
    u.index = static_cast<std::int32_t>(i);
    nvmlapi::Utilization util{};
    if (lib.deviceGetUtilizationRates && lib.deviceGetUtilizationRates(device, &util) == 0) {
      u.util_pct = static_cast<std::int32_t>(util.gpu);
    }
    unsigned int temp = 0;
    if (lib.deviceGetTemperature && lib.deviceGetTemperature(device, nvmlapi::kTemperatureGpu, &temp) == 0) {
      u.temp_c = static_cast<std::int32_t>(temp);
    }
    nvmlapi::Memory memory{};
    if (lib.deviceGetMemoryInfo(device, &memory) == 0) u.mem_used_mb = memory.used >> 20;
    list.push_back(u);
  }
  return list;
}

}  // namespace tarnix

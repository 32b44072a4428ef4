#pragma once

// The NVIDIA management library, loaded once for the life of the process.

#include <memory>
#include <string>

#include "inventory/accelerators.h"
#include "platform/machine.h"

namespace tarnix {

// Minimal declarations of the library's calls used here.
namespace nvmlapi {
using Return = int;  // 0 is success
using Device = struct DeviceOpaque*;
struct Memory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
struct Utilization {
  unsigned int gpu;
  unsigned int memory;
};
struct PciInfo {
  char busIdLegacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId;
  unsigned int pciSubSystemId;
  char busId[32];
};
constexpr unsigned int kTemperatureGpu = 0;
}  // namespace nvmlapi

struct NvmlLibrary {
  std::unique_ptr<platform::DynamicLibrary> module;
  std::string path;
  bool available = false;
  bool initialised = false;

  nvmlapi::Return (*init)() = nullptr;
  nvmlapi::Return (*shutdown)() = nullptr;
  nvmlapi::Return (*deviceGetCount)(unsigned int*) = nullptr;
  nvmlapi::Return (*deviceGetHandleByIndex)(unsigned int, nvmlapi::Device*) = nullptr;
  nvmlapi::Return (*deviceGetName)(nvmlapi::Device, char*, unsigned int) = nullptr;
  nvmlapi::Return (*deviceGetUuid)(nvmlapi::Device, char*, unsigned int) = nullptr;
  nvmlapi::Return (*deviceGetMemoryInfo)(nvmlapi::Device, nvmlapi::Memory*) = nullptr;
  nvmlapi::Return (*deviceGetPciInfo)(nvmlapi::Device, nvmlapi::PciInfo*) = nullptr;
  nvmlapi::Return (*deviceGetUtilizationRates)(nvmlapi::Device, nvmlapi::Utilization*) = nullptr;
  nvmlapi::Return (*deviceGetTemperature)(nvmlapi::Device, unsigned int, unsigned int*) = nullptr;
  nvmlapi::Return (*systemGetDriverVersion)(char*, unsigned int) = nullptr;
  nvmlapi::Return (*systemGetCudaDriverVersion)(int*) = nullptr;

  NvmlLibrary() = default;
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;
};

// Loaded on first use (thread-safe); shut down and unloaded at process exit.
NvmlLibrary& nvml();

// The NVIDIA list from the library (source "nvml"); empty when it is not available.
std::vector<AcceleratorInfo> nvmlDevices();

// "CUDA", or "CUDA 12.4" for a driver version 12040.
std::string cudaRuntimeText(int driverVersion);

}  // namespace tarnix

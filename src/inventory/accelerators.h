#pragma once

// Accelerator detection: vendor libraries and tools, the operating system's adapter list and
// the Vulkan loader, merged into one list without duplicates.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

struct AcceleratorInfo {
  std::int32_t index = 0;
  std::int32_t vendor_index = 0;
  std::string vendor;
  std::string model;
  std::uint64_t memory_mb = 0;
  std::string uuid;
  std::string driver;
  std::string runtime;
  std::string pci_bus;
  std::string source;
  std::string kind;
  std::int32_t vulkan_index = -1;
};

struct GpuUsage {
  std::int32_t index = 0;
  std::int32_t util_pct = -1;
  std::int32_t temp_c = -1;
  std::uint64_t mem_used_mb = 0;
};

// Runs every source and merges their lists; ordered by index. Takes seconds.
std::vector<AcceleratorInfo> detectAccelerators();
// Live readings of the NVIDIA GPUs; empty without the NVIDIA library.
std::vector<GpuUsage> readGpuUsage();

std::string normalizePciBus(const std::string& text);
std::string vendorFromPciId(std::uint32_t id);
Json::Value acceleratorRecord(const AcceleratorInfo& info);

// Time limit for each vendor tool, in seconds (a tool that hangs is killed).
int toolTimeLimitSeconds();
void setToolTimeLimitSeconds(int seconds);

// Readers of the vendor tools' outputs. Anything unreadable gives fewer devices.
std::vector<AcceleratorInfo> parseNvidiaSmi(const std::string& text);
std::vector<AcceleratorInfo> parseRocmSmi(const std::string& text);
std::vector<AcceleratorInfo> parseXpuSmi(const std::string& text);
std::vector<AcceleratorInfo> parseNpuSmi(const std::string& text);
std::vector<AcceleratorInfo> parseTtSmi(const std::string& text);
// `lspci -D -mm -nn`: display controllers, processing accelerators and
// co-processors of known vendors, source "pci".
std::vector<AcceleratorInfo> parsePciListing(const std::string& text);
std::string tenstorrentModel(std::uint32_t deviceId);
// The JSON of the Windows display-adapter query (one object or a list):
// adapters of known vendors, source "windows".
std::vector<AcceleratorInfo> parseWindowsAdapters(const std::string& text);

// What the Vulkan loader tells about one physical device.
struct VulkanDeviceFacts {
  std::uint32_t vendorId = 0;
  std::uint32_t deviceType = 0;  // 0 other, 1 integrated, 2 discrete, 3 virtual, 4 CPU
  std::uint32_t apiVersion = 0;
  std::string name;
  std::uint64_t largestLocalHeapBytes = 0;
  bool hasPciBus = false;
  std::uint32_t pciDomain = 0, pciBus = 0, pciDevice = 0, pciFunction = 0;
};
// The device as an accelerator; nothing for CPU devices and unknown vendors.
std::optional<AcceleratorInfo> acceleratorFromVulkan(const VulkanDeviceFacts& facts, std::int32_t vulkanIndex);

// The sources, each run on its own.
std::vector<AcceleratorInfo> vulkanDevices();
std::vector<AcceleratorInfo> nvidiaDevices();
std::vector<AcceleratorInfo> amdDevices();
std::vector<AcceleratorInfo> intelDevices();
std::vector<AcceleratorInfo> huaweiDevices();
std::vector<AcceleratorInfo> tenstorrentDevices();
// The operating system's adapter list, read the way this system prints it.
std::vector<AcceleratorInfo> osAdapters();

// Vendor lists (in order) with the operating system's adapter list.
std::vector<AcceleratorInfo> mergeAdapters(const std::vector<std::vector<AcceleratorInfo>>& vendorLists,
                                           const std::vector<AcceleratorInfo>& adapters);
// The Vulkan list into the result of mergeAdapters.
std::vector<AcceleratorInfo> mergeVulkan(std::vector<AcceleratorInfo> result,
                                         const std::vector<AcceleratorInfo>& vulkan);

}  // namespace tarnix

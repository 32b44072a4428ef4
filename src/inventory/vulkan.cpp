// The Vulkan loader, loaded for each detection and asked for its physical devices.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "inventory/accelerators.h"
#include "log/log.h"
#include "platform/machine.h"

namespace tarnix {
namespace {

// Minimal declarations of the loader's calls used here.
namespace vk {
using Result = std::int32_t;  // 0 is success, 5 means "incomplete"
using Instance = struct InstanceOpaque*;
using PhysicalDevice = struct PhysicalDeviceOpaque*;
using VoidFunction = void (*)();

constexpr std::uint32_t kStructApplicationInfo = 0;
constexpr std::uint32_t kStructInstanceCreateInfo = 1;
constexpr std::uint32_t kStructPhysicalDeviceProperties2 = 1000059001;
constexpr std::uint32_t kStructPciBusInfoProperties = 1000212000;
constexpr std::uint32_t kHeapDeviceLocal = 1;
// Encodes version 1.1 the way the loader packs versions: major from bit 22, minor from bit 12,
// patch 0.
constexpr std::uint32_t kApiVersion11 = (1u << 22) | (1u << 12);

// These layouts mirror the loader's C structs member for member, so field order and types must not
// change.
struct ApplicationInfo {
  std::uint32_t sType;
  const void* pNext;
  const char* pApplicationName;
  std::uint32_t applicationVersion;
  const char* pEngineName;
  std::uint32_t engineVersion;
  std::uint32_t apiVersion;
};

struct InstanceCreateInfo {
  std::uint32_t sType;
  const void* pNext;
  std::uint32_t flags;
  const ApplicationInfo* pApplicationInfo;
  std::uint32_t enabledLayerCount;
  const char* const* ppEnabledLayerNames;
  std::uint32_t enabledExtensionCount;
  const char* const* ppEnabledExtensionNames;
};

// The leading members of the device properties; the limits that follow are
// not read and get generous room.
struct PhysicalDeviceProperties {
  std::uint32_t apiVersion;
  std::uint32_t driverVersion;
  std::uint32_t vendorID;
  std::uint32_t deviceID;
  std::uint32_t deviceType;
  char deviceName[256];
  std::uint8_t pipelineCacheUUID[16];
  // Room the driver may write into beyond the members read here; none of it is read.
  alignas(8) std::uint8_t rest[2048];
};

// Passed with pNext pointing at a PciBusInfoProperties, so one call fills both.
struct PhysicalDeviceProperties2 {
  std::uint32_t sType;
  void* pNext;
  PhysicalDeviceProperties properties;
};

struct PciBusInfoProperties {
  std::uint32_t sType;
  void* pNext;
  std::uint32_t pciDomain;
  std::uint32_t pciBus;
  std::uint32_t pciDevice;
  std::uint32_t pciFunction;
};

struct MemoryType {
  std::uint32_t propertyFlags;
  std::uint32_t heapIndex;
};
struct MemoryHeap {
  std::uint64_t size;
  std::uint32_t flags;
};
// The array sizes 32 and 16 also bound the heap loop in vulkanDevices.
struct PhysicalDeviceMemoryProperties {
  std::uint32_t memoryTypeCount;
  MemoryType memoryTypes[32];
  std::uint32_t memoryHeapCount;
  MemoryHeap memoryHeaps[16];
};

struct ExtensionProperties {
  char extensionName[256];
  std::uint32_t specVersion;
};

using GetInstanceProcAddr = VoidFunction (*)(Instance, const char*);
using CreateInstance = Result (*)(const InstanceCreateInfo*, const void*, Instance*);
using DestroyInstance = void (*)(Instance, const void*);
using EnumeratePhysicalDevices = Result (*)(Instance, std::uint32_t*, PhysicalDevice*);
using GetPhysicalDeviceProperties = void (*)(PhysicalDevice, PhysicalDeviceProperties*);
using GetPhysicalDeviceProperties2 = void (*)(PhysicalDevice, PhysicalDeviceProperties2*);
using GetPhysicalDeviceMemoryProperties = void (*)(PhysicalDevice, PhysicalDeviceMemoryProperties*);
using EnumerateDeviceExtensionProperties = Result (*)(PhysicalDevice, const char*, std::uint32_t*,
                                                      ExtensionProperties*);
}  // namespace vk

// Uses the usual two calls, first for the count and then for the list. A failing first call, no
// extensions, or more than 4096 extensions give false.
bool hasExtension(vk::EnumerateDeviceExtensionProperties enumerate, vk::PhysicalDevice device, const char* name) {
  std::uint32_t count = 0;
  if (enumerate(device, nullptr, &count, nullptr) != 0 || count == 0 || count > 4096) return false;
  std::vector<vk::ExtensionProperties> list(count);
  vk::Result r = enumerate(device, nullptr, &count, list.data());
  // Result 5 still returns a usable, shortened list, so it is accepted.
  if (r != 0 && r != 5) return false;
  // The second call may lower count, so both count and the vector size bound the loop.
  for (std::uint32_t i = 0; i < count && i < list.size(); ++i) {
    // Bounded by the field's size, so a name that fills the field without a terminator is compared
    // without reading past it.
    if (strncmp(list[i].extensionName, name, sizeof list[i].extensionName) == 0) return true;
  }
  return false;
}

}  // namespace

// Returns one entry per physical device that acceleratorFromVulkan accepts. The result is empty
// when the loader, vkCreateInstance or an instance cannot be had. The instance is destroyed before
// returning when vkDestroyInstance resolves.
std::vector<AcceleratorInfo> vulkanDevices() {
  std::vector<AcceleratorInfo> list;
  platform::DynamicLibrary library(platform::vulkanLibraryNames());
  auto getProc = reinterpret_cast<vk::GetInstanceProcAddr>(library.symbol("vkGetInstanceProcAddr"));
  // vkCreateInstance is looked up with a null instance because no instance exists yet; the other
  // functions are looked up on the instance.
  auto create = getProc ? reinterpret_cast<vk::CreateInstance>(getProc(nullptr, "vkCreateInstance")) : nullptr;
  vk::Instance instance = nullptr;
  if (create) {
    vk::ApplicationInfo app{vk::kStructApplicationInfo, nullptr, "tarnix-worker", 1, "tarnix", 1, vk::kApiVersion11};
    vk::InstanceCreateInfo info{vk::kStructInstanceCreateInfo, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    // Any non-zero result counts as failure and clears instance, so the branch below returns
    // without destroying anything.
    if (create(&info, nullptr, &instance) != 0) instance = nullptr;
  }
  if (!instance) {
    Log::debug("Vulkan: no instance (no Vulkan driver?)");
    return list;
  }
  // Any of these may come back null. enumerate, properties and memory are required; the other
  // three only gate their own steps.
  auto destroy = reinterpret_cast<vk::DestroyInstance>(getProc(instance, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<vk::EnumeratePhysicalDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
  auto properties = reinterpret_cast<vk::GetPhysicalDeviceProperties>(getProc(instance, "vkGetPhysicalDeviceProperties"));
  auto properties2 =
      reinterpret_cast<vk::GetPhysicalDeviceProperties2>(getProc(instance, "vkGetPhysicalDeviceProperties2"));
  auto memory = reinterpret_cast<vk::GetPhysicalDeviceMemoryProperties>(
      getProc(instance, "vkGetPhysicalDeviceMemoryProperties"));
  auto extensions = reinterpret_cast<vk::EnumerateDeviceExtensionProperties>(
      getProc(instance, "vkEnumerateDeviceExtensionProperties"));

  std::uint32_t count = 0;
  // A list is built only for at least one and at most 63 devices.
  if (enumerate && properties && memory && enumerate(instance, &count, nullptr) == 0 && count >= 1 && count <= 63) {
    std::vector<vk::PhysicalDevice> devices(count);
    vk::Result r = enumerate(instance, &count, devices.data());
    // Result 5 means a shortened list; the loop takes whatever count now says.
    if (r == 0 || r == 5) {
      for (std::uint32_t i = 0; i < count && i < devices.size(); ++i) {
        VulkanDeviceFacts facts;
        // Allocated on the heap because the struct runs over 2 KiB. It is zeroed so that fields
        // the driver leaves unwritten read as 0 and deviceName is empty.
        auto props = std::make_unique<vk::PhysicalDeviceProperties>();
        std::memset(props.get(), 0, sizeof *props);
        properties(devices[i], props.get());
        facts.vendorId = props->vendorID;
        facts.deviceType = props->deviceType;
        facts.apiVersion = props->apiVersion;
        // strnlen limits the name to its 256-byte field even without a terminator.
        facts.name = std::string(props->deviceName, strnlen(props->deviceName, sizeof props->deviceName));
        vk::PhysicalDeviceMemoryProperties mem;
        std::memset(&mem, 0, sizeof mem);
        memory(devices[i], &mem);
        // Keeps the largest device-local heap. Example: a 16 GiB heap without the flag and an 8
        // GiB local heap give 8 GiB. h < 16 guards the array against a larger reported count.
        for (std::uint32_t h = 0; h < mem.memoryHeapCount && h < 16; ++h) {
          if ((mem.memoryHeaps[h].flags & vk::kHeapDeviceLocal) && mem.memoryHeaps[h].size > facts.largestLocalHeapBytes) {
            facts.largestLocalHeapBytes = mem.memoryHeaps[h].size;
          }
        }
        // The PCI location is read only when vkGetPhysicalDeviceProperties2 resolved and the
        // device lists VK_EXT_pci_bus_info; otherwise hasPciBus keeps its default.
        if (properties2 && extensions && hasExtension(extensions, devices[i], "VK_EXT_pci_bus_info")) {
          vk::PciBusInfoProperties pci{vk::kStructPciBusInfoProperties, nullptr, 0, 0, 0, 0};
          auto props2 = std::make_unique<vk::PhysicalDeviceProperties2>();
          std::memset(props2.get(), 0, sizeof *props2);
          props2->sType = vk::kStructPhysicalDeviceProperties2;
          props2->pNext = &pci;
          properties2(devices[i], props2.get());
          facts.hasPciBus = true;
          facts.pciDomain = pci.pciDomain;
          facts.pciBus = pci.pciBus;
          facts.pciDevice = pci.pciDevice;
          facts.pciFunction = pci.pciFunction;
        }
        // The index passed is the device's position in the loader's list, which counts rejected
        // devices too.
        if (auto a = acceleratorFromVulkan(facts, static_cast<std::int32_t>(i))) list.push_back(*a);
      }
    }
  }
  // Also reached when enumeration failed, because those paths fall through to here.
  if (destroy) destroy(instance, nullptr);
  Log::debug("Vulkan: " + std::to_string(list.size()) + " device(s) from " + library.name());
  return list;
}

}  // namespace tarnix

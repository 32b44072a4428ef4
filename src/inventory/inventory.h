#pragma once

// The machine description sent to the platform, its change-detection hash,
// the usage sample of each heartbeat and the text of the scan command.

#include <json/json.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "inventory/accelerators.h"

namespace tarnix {

struct OsInfo {
  std::string name;
  std::string version;
  std::string kernel;
};

struct CpuInfo {
  std::string model;
  std::int32_t cores = 0;
  std::int32_t threads = 0;
};

struct MemoryMb {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
};

// Processor time in 100-nanosecond ticks summed over all processors.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
// The times of the previous usage sample, kept by the caller.
using CpuTimesSample = CpuTimes;

using InventoryDoc = Json::Value;

// Probes; each returns a value and never fails.
std::string osFamily();
std::string osArch();
std::string hostName();
OsInfo readOsInfo();
CpuInfo readCpuInfo();
MemoryMb readMemoryMb();
CpuTimes readCpuTimes();
// Whole seconds since this process started.
std::int64_t uptimeSeconds();

// Runs every probe, Docker, accelerator and Python detection (seconds).
std::pair<InventoryDoc, std::string> collectInventory(const WorkerConfig& config);
// The "disk" member for a data folder: its path and the space of the nearest
// existing folder on the way up.
Json::Value diskSection(const std::string& dataFolder);
std::string inventoryHash(const InventoryDoc& doc);

Json::Value collectUsage(CpuTimesSample& previous);
// The usage sample from given readings.
Json::Value usageSample(const CpuTimes& now, CpuTimesSample& previous, const MemoryMb& memory,
                        const std::vector<GpuUsage>& gpus);

// The text of the scan command.
std::string formatInventory(const InventoryDoc& doc);
void printInventory(const InventoryDoc& doc);

}  // namespace tarnix

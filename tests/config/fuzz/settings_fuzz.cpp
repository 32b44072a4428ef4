// libFuzzer target: the dashboard's worker settings, as the heartbeat answer carries them. What
// is read stays inside its bounds, and the summary line is made from whatever was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/json.h"
#include "config/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value value;
  if (!tarnix::parseJson(tarnix::fuzz::textOf(data, size), value)) return 0;
  tarnix::WorkerConfig config;
  std::string dataFolder;
  if (!tarnix::parseSettings(value, config.settings, dataFolder)) {
    if (value.isObject()) std::abort();
    return 0;
  }
  const tarnix::WorkerSettings& s = config.settings;
  if (s.slots < 1 || s.slots > 32) std::abort();
  if (s.max_disk_gb < 0 || s.max_disk_gb > tarnix::kMaxDiskGb) std::abort();
  if (s.gpu_groups.size() > tarnix::kMaxGpuGroups) std::abort();
  for (const auto& group : s.gpu_groups) {
    for (int index : group) {
      if (index < 0 || index > tarnix::kMaxGpuIndex) std::abort();
    }
  }
  if (tarnix::settingsSummary(config, "").empty()) std::abort();
  return 0;
}

/*
 * Hands out the machine's accelerators to claimed tasks. buildGroups turns the settings' gpu_mode
 * and the inventory's "accelerators" array into groups of indexes. GpuGroups keeps a holder
 * callback for each group it hands out; a group is busy while its holder still answers true and it
 * shares an index with a held group. A claim offers the free groups' sizes, assign then picks a
 * group and writes its records and visibility variables into the task's spec, and the heartbeat
 * reports every group with its busy flag. In any mode other than "each" or "groups" nothing is
 * held: each task gets every available accelerator.
 */
#include "agent/gpu_groups.h"

#include <algorithm>
#include <set>

#include "config/json.h"
#include "log/log.h"

namespace tarnix {
namespace gpu {
namespace {

std::string vendorOf(const Json::Value& record) {
  // A record without a string "vendor" yields "", which vendorTable lacks, so it sets no vendor
  // variable.
  if (!record.isObject() || !record["vendor"].isString()) return {};
  return record["vendor"].asString();
}

const Json::Value& arrayOrEmpty(const Json::Value& accelerators) {
  // Shared and never modified: a missing or non-array "accelerators" reads as no accelerators
  // instead of walking a null or object value.
  static const Json::Value empty(Json::arrayValue);
  return accelerators.isArray() ? accelerators : empty;
}

bool contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string joined(const std::vector<int>& numbers) {
  std::string text;
  // {0, 2} gives "0,2"; an empty list gives "", which the visibility variables use to hide every
  // device of a vendor.
  for (int n : numbers) text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// The variables each vendor's runtime reads to choose its visible devices.
const std::map<std::string, std::vector<std::string>>& vendorTable() {
  // Keys must match the record's "vendor" exactly; amd sets both of its variables to the same
  // list.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"nvidia", {"CUDA_VISIBLE_DEVICES"}},
      {"amd", {"HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES"}},
      {"intel", {"ZE_AFFINITY_MASK"}},
      {"huawei", {"ASCEND_RT_VISIBLE_DEVICES"}},
      {"tenstorrent", {"TT_VISIBLE_DEVICES"}},
  };
  return table;
}

}  // namespace

std::vector<int> availableIndexes(const WorkerSettings& settings, const Json::Value& accelerators) {
  std::vector<int> available;
  for (const auto& record : arrayOrEmpty(accelerators)) {
    // Records without a non-negative "index" are skipped here and in every other walk of the
    // array; an index the inventory repeats is kept twice.
    const int index = jsonInt(record, "index", -1);
    if (index < 0) continue;
    // An empty gpus list keeps all: gpus {1} with inventory 0, 1, 2 keeps only 1, and a listed
    // index the inventory lacks is ignored.
    if (!settings.gpus.empty() && !contains(settings.gpus, index)) continue;
    available.push_back(index);
  }
  return available;
}

std::vector<Group> buildGroups(const WorkerSettings& settings, const Json::Value& accelerators) {
  const std::vector<int> available = availableIndexes(settings, accelerators);
  std::vector<Group> groups;
  // Any other mode, "shared" included, returns no groups.
  if (settings.gpu_mode == "each") {
    for (int index : available) groups.push_back({index});
  } else if (settings.gpu_mode == "groups") {
    // placed spans all configured groups: with {0,1} and {1,2}, index 1 joins only the first, so
    // the second becomes {2}.
    std::set<int> placed;
    for (const auto& configured : settings.gpu_groups) {
      Group group;
      for (int index : configured) {
        // Each accelerator joins one group once, also when a group names it twice.
        if (contains(available, index) && placed.insert(index).second) group.push_back(index);
      }
      if (!group.empty()) groups.push_back(std::move(group));
    }
  }
  return groups;
}

int chooseGroup(const std::vector<Group>& groups, const std::vector<bool>& busy, int need) {
  int chosen = -1;
  for (size_t i = 0; i < groups.size(); ++i) {
    // A busy vector shorter than groups leaves the extra groups counted as free.
    if ((i < busy.size() && busy[i]) || static_cast<int>(groups[i].size()) < need) continue;
    // Strict < keeps the earliest on a tie: free sizes 4, 2, 2 with need 2 choose index 1.
    if (chosen < 0 || groups[i].size() < groups[static_cast<size_t>(chosen)].size()) chosen = static_cast<int>(i);
  }
  return chosen;
}

Json::Value acceleratorRecords(const Json::Value& accelerators, const std::vector<int>& indexes) {
  Json::Value records(Json::arrayValue);
  for (const auto& record : arrayOrEmpty(accelerators)) {
    const int index = jsonInt(record, "index", -1);
    if (index >= 0 && contains(indexes, index)) records.append(record);
  }
  return records;
}

Environment visibilityEnvironment(const std::vector<int>& indexes, const Json::Value& accelerators) {
  std::vector<int> selectedIndexes, vulkan;
  std::map<std::string, std::vector<int>> vendorLists;
  bool machineHasVulkan = false;
  for (const auto& record : arrayOrEmpty(accelerators)) {
    const int index = jsonInt(record, "index", -1);
    if (index < 0) continue;
    const bool selected = contains(indexes, index);
    const int vulkanIndex = jsonInt(record, "vulkan_index", -1);
    if (selected) {
      selectedIndexes.push_back(index);
      if (vulkanIndex >= 0) vulkan.push_back(vulkanIndex);
    }
    // Any Vulkan device on the machine sets the Vulkan lists, which stay "" when no selected
    // record has one.
    if (vulkanIndex >= 0) machineHasVulkan = true;
    const std::string vendor = vendorOf(record);
    if (vendorTable().count(vendor) == 0) continue;
    auto& list = vendorLists[vendor];  // a vendor present on the machine hides all its devices
    // The vendor's own numbering, not the inventory index: nvidia #3 and #4 with vendor_index 0
    // and 1, only #4 selected, give CUDA_VISIBLE_DEVICES=1; a missing vendor_index counts as 0.
    if (selected) list.push_back(jsonInt(record, "vendor_index", 0));
  }
  Environment env;
  for (const auto& [vendor, list] : vendorLists) {
    for (const auto& name : vendorTable().at(vendor)) env[name] = joined(list);
  }
  if (vendorLists.count("nvidia")) env["CUDA_DEVICE_ORDER"] = "PCI_BUS_ID";
  if (machineHasVulkan) {
    env["TARNIX_VULKAN_DEVICES"] = joined(vulkan);
    env["GGML_VK_VISIBLE_DEVICES"] = joined(vulkan);
  }
  // Always set, "" when nothing is selected.
  env["TARNIX_GPU_INDEXES"] = joined(selectedIndexes);
  return env;
}

Environment sharedVisibilityEnvironment(const std::vector<int>& indexes, const Json::Value& accelerators) {
  // visibilityEnvironment would set each present vendor's variables to "" and hide its devices; an
  // empty list here sets no variable at all.
  if (indexes.empty()) return {};
  return visibilityEnvironment(indexes, accelerators);
}

}  // namespace gpu

const Json::Value& GpuGroups::accelerators() const {
  static const Json::Value none(Json::arrayValue);
  // No inventory yet, or one that is not an object, gives an empty array; a missing key reads as
  // null, which arrayOrEmpty treats as no accelerators.
  if (!inventory_ || !inventory_->isObject()) return none;
  return (*inventory_)["accelerators"];
}

// Any gpu_mode other than "each" and "groups", unknown values included, counts as shared.
bool GpuGroups::shared() const { return config_.settings.gpu_mode != "each" && config_.settings.gpu_mode != "groups"; }

std::vector<bool> GpuGroups::busyGroups(const std::vector<gpu::Group>& groups) {
  for (auto it = assigned_.begin(); it != assigned_.end();) {
    // An empty holder, or one answering false, frees its group here; callers go through busyGroups
    // so they never read stale holds.
    if (it->second && it->second()) {
      ++it;
    } else {
      it = assigned_.erase(it);
    }
  }
  std::vector<bool> busy;
  for (const auto& group : groups) {
    bool held = false;
    for (const auto& [heldGroup, holder] : assigned_) {
      // Busy on any overlap, not only on equal groups, so groups rebuilt from changed settings
      // never reuse an index that a running task still holds.
      for (int index : group) held = held || gpu::contains(heldGroup, index);
    }
    busy.push_back(held);
  }
  return busy;
}

std::optional<std::vector<std::int32_t>> GpuGroups::freeGroupSizes() {
  // nullopt marks shared mode; an empty vector means no group exists or every group is busy.
  if (shared()) return std::nullopt;
  const std::vector<gpu::Group> groups = gpu::buildGroups(config_.settings, accelerators());
  const std::vector<bool> busy = busyGroups(groups);
  std::vector<std::int32_t> sizes;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!busy[i]) sizes.push_back(static_cast<std::int32_t>(groups[i].size()));
  }
  return sizes;
}

void GpuGroups::assign(JobSpec& spec, Holder holder) {
  if (shared()) {
    // Shared: nothing is held and the holder is dropped, so any number of tasks share all
    // available accelerators.
    const std::vector<int> indexes = gpu::availableIndexes(config_.settings, accelerators());
    spec.accelerators = gpu::acceleratorRecords(accelerators(), indexes);
    for (const auto& [name, value] : gpu::sharedVisibilityEnvironment(indexes, accelerators())) spec.env[name] = value;
    return;
  }
  assignFromGroup(spec, std::move(holder), gpu::buildGroups(config_.settings, accelerators()));
}

void GpuGroups::assignFromGroup(JobSpec& spec, Holder holder, const std::vector<gpu::Group>& groups) {
  // 1. A task that needs no accelerator gets none, and sees none (step 4).
  const int need = spec.gpusNeeded >= 0 ? spec.gpusNeeded : spec.gpus;
  // 2. The smallest free group that is large enough, else the largest free one.
  const std::vector<bool> busy = busyGroups(groups);
  // need falls back to gpus when gpusNeeded is negative; a need of 0 or less skips the choice, so
  // the task gets the empty group.
  int chosen = need < 1 ? -1 : gpu::chooseGroup(groups, busy, need);
  if (need >= 1 && chosen < 0) {
    // No free group is large enough: take the largest free one, the earliest on a tie, e.g. free
    // sizes 1 and 2 for need 4 give the group of 2.
    for (size_t i = 0; i < groups.size(); ++i) {
      if (busy[i]) continue;
      if (chosen < 0 || groups[i].size() > groups[static_cast<size_t>(chosen)].size()) chosen = static_cast<int>(i);
    }
    const std::string note = chosen < 0 ? "no group is free, it runs without accelerators"
                                        : "it gets a group of " + std::to_string(groups[static_cast<size_t>(chosen)].size());
    Log::warn("Task " + taskLabel(spec) + " asks for " + std::to_string(need) + " accelerator(s); " + note);
  }
  const gpu::Group group = chosen < 0 ? gpu::Group{} : groups[static_cast<size_t>(chosen)];
  // 3. The group is held until the task ends.
  if (!group.empty()) assigned_[group] = std::move(holder);
  // 4. Its records and variables; without a group every device stays hidden, and the task is
  //    told it has none (not the job's "gpus").
  spec.accelerators = gpu::acceleratorRecords(accelerators(), group);
  for (const auto& [name, value] : gpu::visibilityEnvironment(group, accelerators())) spec.env[name] = value;
  // The size actually handed out: "2" even when need was 4, and "0" without a group.
  spec.env["TARNIX_GPUS"] = std::to_string(group.size());
  // 5. Say which.
  if (!group.empty()) {
    std::string list;
    for (int index : group) list += (list.empty() ? "#" : " #") + std::to_string(index);
    Log::info("Task " + taskLabel(spec) + " gets accelerator(s) " + list);
  }
}

void GpuGroups::addToHeartbeat(Json::Value& body) {
  if (shared()) return;
  const std::vector<gpu::Group> groups = gpu::buildGroups(config_.settings, accelerators());
  const std::vector<bool> busy = busyGroups(groups);
  Json::Value list(Json::arrayValue);
  for (size_t i = 0; i < groups.size(); ++i) {
    Json::Value entry(Json::objectValue);
    entry["gpus"] = Json::Value(Json::arrayValue);
    for (int index : groups[i]) entry["gpus"].append(index);
    entry["busy"] = static_cast<bool>(busy[i]);
    list.append(entry);
  }
  // Replaces any earlier "gpu_groups"; in shared mode the key is left out entirely.
  body["gpu_groups"] = list;
}

}  // namespace tarnix

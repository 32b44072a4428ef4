#pragma once

// Accelerator groups: which accelerators each claimed task may use, which groups running tasks
// hold, the free groups a claim offers, and the environment variables that hide every other
// device from a task. Runs on the loop's thread.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "jobs/job_document.h"

namespace tarnix {

namespace gpu {

// Accelerator indexes, in order.
using Group = std::vector<int>;
using Environment = std::map<std::string, std::string>;

// Indexes of the inventory's accelerators (0 or more), kept to the settings' gpus when it lists any.
std::vector<int> availableIndexes(const WorkerSettings& settings, const Json::Value& accelerators);
// The groups of the settings' gpu_mode: one per accelerator ("each"), the configured ones
// ("groups"), none ("shared").
std::vector<Group> buildGroups(const WorkerSettings& settings, const Json::Value& accelerators);
// The smallest group that is not busy and has at least need accelerators (the earliest on a
// tie); -1 when none has.
int chooseGroup(const std::vector<Group>& groups, const std::vector<bool>& busy, int need);
// The inventory's accelerator objects whose index is in the list, in inventory order.
Json::Value acceleratorRecords(const Json::Value& accelerators, const std::vector<int>& indexes);
// The vendors' visibility variables, CUDA_DEVICE_ORDER, the Vulkan lists and TARNIX_GPU_INDEXES
// for a task that may use the listed accelerators.
Environment visibilityEnvironment(const std::vector<int>& indexes, const Json::Value& accelerators);
// Nothing for an empty list, else visibilityEnvironment.
Environment sharedVisibilityEnvironment(const std::vector<int>& indexes, const Json::Value& accelerators);

}  // namespace gpu

class GpuGroups {
 public:
  // Whether the task given a group still runs.
  using Holder = std::function<bool()>;

  explicit GpuGroups(const WorkerConfig& config) : config_(config) {}
  // The inventory whose "accelerators" are handed out (it stays where it is when rescanned).
  void setInventory(const Json::Value* inventory) { inventory_ = inventory; }

  // The sizes of the free groups for a claim; nothing in "shared" mode.
  std::optional<std::vector<std::int32_t>> freeGroupSizes();
  // Gives a claimed task its accelerators, their records and the visibility variables;
  // holder tells later whether the task still holds its group.
  void assign(JobSpec& spec, Holder holder);
  // "gpu_groups" unless in "shared" mode.
  void addToHeartbeat(Json::Value& body);

  // One busy flag per group; forgets the groups of tasks that ended.
  std::vector<bool> busyGroups(const std::vector<gpu::Group>& groups);

 private:
  const Json::Value& accelerators() const;
  bool shared() const;
  void assignFromGroup(JobSpec& spec, Holder holder, const std::vector<gpu::Group>& groups);

  const WorkerConfig& config_;
  const Json::Value* inventory_ = nullptr;
  std::map<gpu::Group, Holder> assigned_;
};

}  // namespace tarnix

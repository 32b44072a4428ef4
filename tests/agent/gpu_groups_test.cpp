// Accelerator groups and device visibility: groups from the settings, the choice for a task's
// need, the variables that hide the other devices, and the assignment map of running tasks.

#include <gtest/gtest.h>

#include "../inventory/fake_tools.h"
#include "agent/gpu_groups.h"
#include "config/json.h"
#include "inventory/accelerators.h"
#include "log/log.h"
#include "runners/runner.h"
#include "test_support.h"
#include "json_text.h"

using namespace tarnix;
using namespace tarnix::test;
using gpu::Environment;
using gpu::Group;

namespace {

// Accelerators 0 to 2 of one vendor.
const char* kThreeNvidia = R"([{"index": 0, "vendor": "nvidia", "vendor_index": 0},
                               {"index": 1, "vendor": "nvidia", "vendor_index": 1},
                               {"index": 2, "vendor": "nvidia", "vendor_index": 2}])";

// Builds settings with a mode, the allowed device indexes and explicit groups. The cases show that
// an empty allowed list admits every device.
WorkerSettings settings(const std::string& mode, std::vector<int> gpus = {}, std::vector<std::vector<int>> groups = {}) {
  WorkerSettings s;
  s.gpu_mode = mode;
  s.gpus = std::move(gpus);
  s.gpu_groups = std::move(groups);
  return s;
}

}  // namespace

// Reading the cases: "each" makes one sorted group per allowed device. "groups" drops devices that
// are not allowed, not present or already used, and keeps the order within a group; for example
// {2, 2, 0} and {0} give only {2, 0}. "shared" makes no groups. Records that are not objects, or
// whose index is missing, negative or not a number, are skipped, and inventory that is not an
// array gives none.
TEST(GpuGroups, BuildGroups) {
  struct Case {
    WorkerSettings settings;
    const char* accelerators;
    std::vector<Group> groups;
  } cases[] = {
      {settings("each", {2, 0}), kThreeNvidia, {{0}, {2}}},
      {settings("each"), kThreeNvidia, {{0}, {1}, {2}}},
      {settings("groups", {}, {{0, 1}, {1, 2}, {5}}), kThreeNvidia, {{0, 1}, {2}}},
      {settings("groups", {}, {{2, 2, 0}, {0}}), kThreeNvidia, {{2, 0}}},
      {settings("groups", {1}, {{0, 1, 2}}), kThreeNvidia, {{1}}},
      {settings("groups"), kThreeNvidia, {}},
      {settings("shared"), kThreeNvidia, {}},
      {settings("each"), R"([{"index": -1}, {"vendor": "amd"}, {"index": "3"}, 7, {"index": 4}])", {{4}}},
      {settings("each"), R"({"index": 0})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu::buildGroups(c.settings, parseJsonText(c.accelerators)), c.groups) << c.settings.gpu_mode << " " << c.accelerators;
  }
}

TEST(GpuGroups, ChooseGroup) {
  // The group sizes are 1, 2, 4 and 2.
  const std::vector<Group> groups = {{0}, {1, 2}, {3, 4, 5, 6}, {7, 8}};
  struct Case {
    std::vector<bool> busy;
    int need;
    int chosen;
  } cases[] = {
      {{false, false, false, false}, 2, 1},  // the smallest large enough, the earliest on a tie
      {{false, false, false, false}, 3, 2},
      {{false, false, false, false}, 8, -1},
      {{false, false, false, false}, 1, 0},
      {{true, false, false, false}, 1, 1},
      {{false, true, false, false}, 2, 3},
      {{true, true, true, true}, 1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu::chooseGroup(groups, c.busy, c.need), c.chosen) << c.need;
}

TEST(GpuGroups, VisibilityEnvironment) {
  // The record with index -1 is ignored. The Apple record has no vendor_index, so it appears only
  // in TARNIX_GPU_INDEXES.
  const Json::Value mixed = parseJsonText(R"([
      {"index": 0, "vendor": "nvidia", "vendor_index": 0, "vulkan_index": 1},
      {"index": 1, "vendor": "amd", "vendor_index": 0, "vulkan_index": 0},
      {"index": 2, "vendor": "amd", "vendor_index": 1},
      {"index": 3, "vendor": "intel", "vendor_index": 0},
      {"index": 4, "vendor": "huawei", "vendor_index": 3},
      {"index": 5, "vendor": "tenstorrent", "vendor_index": 0},
      {"index": 6, "vendor": "Apple"},
      {"index": -1, "vendor": "nvidia", "vendor_index": 9}])");
  const Json::Value nvidiaAndAmd = parseJsonText(R"([{"index": 0, "vendor": "nvidia", "vendor_index": 0},
                                            {"index": 1, "vendor": "amd", "vendor_index": 0}])");
  // Each case gives the chosen indexes, the machine's records and the full expected map. The
  // variable names depend on the vendors present. Values hold each vendor's own numbers for the
  // chosen devices, and are empty for a vendor present but not chosen.
  struct Case {
    std::vector<int> indexes;
    Json::Value accelerators;
    Environment env;
  } cases[] = {
      {{0},
       nvidiaAndAmd,
       {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", "0"}, {"HIP_VISIBLE_DEVICES", ""},
        {"ROCR_VISIBLE_DEVICES", ""}, {"TARNIX_GPU_INDEXES", "0"}}},
      {{2, 1, 6},
       mixed,
       {{"ASCEND_RT_VISIBLE_DEVICES", ""}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", ""},
        {"GGML_VK_VISIBLE_DEVICES", "0"}, {"HIP_VISIBLE_DEVICES", "0,1"}, {"ROCR_VISIBLE_DEVICES", "0,1"},
        {"TARNIX_GPU_INDEXES", "1,2,6"}, {"TARNIX_VULKAN_DEVICES", "0"}, {"TT_VISIBLE_DEVICES", ""},
        {"ZE_AFFINITY_MASK", ""}}},
      {{3, 4, 5},
       mixed,
       {{"ASCEND_RT_VISIBLE_DEVICES", "3"}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", ""},
        {"GGML_VK_VISIBLE_DEVICES", ""}, {"HIP_VISIBLE_DEVICES", ""}, {"ROCR_VISIBLE_DEVICES", ""},
        {"TARNIX_GPU_INDEXES", "3,4,5"}, {"TARNIX_VULKAN_DEVICES", ""}, {"TT_VISIBLE_DEVICES", "0"},
        {"ZE_AFFINITY_MASK", "0"}}},
      {{}, parseJsonText("[]"), {{"TARNIX_GPU_INDEXES", ""}}},
  };
  // Case two shows the mapping: amd devices 1 and 2 are vendor numbers 0 and 1, the Vulkan number
  // of device 1 is 0, and the global list is sorted to "1,2,6".
  for (const auto& c : cases) EXPECT_EQ(gpu::visibilityEnvironment(c.indexes, c.accelerators), c.env);
  // With no indexes, the shared form sets nothing, not even TARNIX_GPU_INDEXES.
  EXPECT_TRUE(gpu::sharedVisibilityEnvironment({}, mixed).empty());
  EXPECT_EQ(gpu::sharedVisibilityEnvironment({0}, nvidiaAndAmd), cases[0].env);
  // Records are picked by global index and returned in ascending order. Nine matches no record,
  // because the vendor_index 9 record has index -1.
  EXPECT_EQ(toCompactJson(gpu::acceleratorRecords(mixed, {4, 0, 9})),
            R"([{"index":0,"vendor":"nvidia","vendor_index":0,"vulkan_index":1},)"
            R"({"index":4,"vendor":"huawei","vendor_index":3}])");
}

// Detected by the vendor tools: two NVIDIA and two AMD devices, each hidden from the others' tasks.
TEST(GpuGroups, DevicesFoundByTheVendorTools) {
  // The tools report two nvidia devices by CSV line and two amd cards by JSON, which should give
  // four records.
  FakeTools tools;
  tools.add("nvidia-smi",
            "0, NVIDIA GeForce RTX 4090, 24564, GPU-1111, 550.54.14, 00000000:01:00.0\n"
            "1, NVIDIA RTX A4000, 16376, GPU-aaaa, 550.54.14, 00000000:21:00.0\n");
  tools.add("rocm-smi", R"({"card0": {"Card series": "Radeon RX 7900 XTX", "PCI Bus": "0000:43:00.0"},
                           "card1": {"Card series": "Instinct MI210", "PCI Bus": "0000:03:00.0"}})");
  Json::Value inventory(Json::objectValue);
  inventory["accelerators"] = Json::Value(Json::arrayValue);
  for (const auto& a : detectAccelerators()) inventory["accelerators"].append(acceleratorRecord(a));
  ASSERT_EQ(inventory["accelerators"].size(), 4u) << toCompactJson(inventory);

  WorkerConfig config;
  config.settings.gpu_mode = "each";
  // In "each" mode there is one group per device, so four groups.
  GpuGroups groups(config);
  groups.setInventory(&inventory);
  std::map<std::string, std::string> cuda, hip;
  // Every running flag stays true, so every assigned group stays busy and each task gets the next
  // free group.
  std::vector<bool> running(4, true);
  for (int task = 0; task < 4; ++task) {
    JobSpec spec;
    spec.gpus = 1;
    groups.assign(spec, [&running, task] { return running[static_cast<size_t>(task)]; });
    ASSERT_EQ(spec.accelerators.size(), 1u);
    const std::string vendor = spec.accelerators[0]["vendor"].asString();
    const std::string index = spec.env["TARNIX_GPU_INDEXES"];
    // Groups are taken in index order, so task n gets global index n.
    EXPECT_EQ(index, std::to_string(task));
    EXPECT_EQ(spec.env["TARNIX_GPUS"], "1");
    (vendor == "nvidia" ? cuda : hip)[index] = spec.env[vendor == "nvidia" ? "CUDA_VISIBLE_DEVICES" : "HIP_VISIBLE_DEVICES"];
    EXPECT_EQ(spec.env[vendor == "nvidia" ? "HIP_VISIBLE_DEVICES" : "CUDA_VISIBLE_DEVICES"], "");
  }
  // A task of a job with "gpus" 2 that needs none, beside them: it sees no device and is told
  // it has none, also in the environment its program gets.
  JobSpec idle;
  idle.gpus = 2;
  idle.gpusNeeded = 0;
  groups.assign(idle, [] { return true; });
  // Builds the program's environment from the spec, with a task folder and a data folder.
  const auto env = taskEnvironment(idle, "/t", "/d");
  for (const char* name : {"CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "TARNIX_GPU_INDEXES"}) {
    ASSERT_EQ(env.count(name), 1u) << name;
    EXPECT_EQ(env.at(name), "") << name;
  }
  EXPECT_EQ(env.at("TARNIX_GPUS"), "0");
  EXPECT_EQ(idle.accelerators.size(), 0u);
  // Each vendor's devices by their own numbers, every task a different one.
  ASSERT_EQ(cuda.size(), 2u);
  ASSERT_EQ(hip.size(), 2u);
  EXPECT_NE(cuda.begin()->second, cuda.rbegin()->second);
  EXPECT_NE(hip.begin()->second, hip.rbegin()->second);
  // All four groups are held, so the list of free sizes is empty rather than absent.
  EXPECT_EQ(groups.freeGroupSizes(), std::vector<std::int32_t>{});
}

class GpuAssignTest : public ::testing::Test {
 protected:
  GpuAssignTest() {
    inventory["accelerators"] = parseJsonText(R"([{"index": 0, "vendor": "nvidia", "vendor_index": 0},
                                         {"index": 1, "vendor": "nvidia", "vendor_index": 1},
                                         {"index": 2, "vendor": "nvidia", "vendor_index": 2},
                                         {"index": 3, "vendor": "amd", "vendor_index": 0},
                                         {"index": 4, "vendor": "amd", "vendor_index": 1},
                                         {"index": 5, "vendor": "amd", "vendor_index": 2},
                                         {"index": 6, "vendor": "amd", "vendor_index": 3}])");
    config.settings.gpu_mode = "groups";
    // Groups of 1, 2 and 4 devices, the last all amd.
    config.settings.gpu_groups = {{0}, {1, 2}, {3, 4, 5, 6}};
    groups.setInventory(&inventory);
    Log::setFile(dir.file("worker.log"));
  }
  ~GpuAssignTest() override { Log::setFile(""); }

  // A task of job 9 that asks for need accelerators and runs while running[slot] is set.
  JobSpec assign(int need, size_t slot) {
    JobSpec spec;
    spec.jobId = 9;
    // The slot becomes the task index, logged as "task slot+1 of 4".
    spec.index = static_cast<std::int32_t>(slot);
    spec.count = 4;
    spec.gpus = need;
    // The group stays held while running[slot] is true; freeGroupSizes checks this when asked.
    groups.assign(spec, [this, slot] { return running[slot]; });
    return spec;
  }
  std::string log() const { return readFile(dir.file("worker.log")); }

  TempDir dir;
  Json::Value inventory{Json::objectValue};
  WorkerConfig config;
  // Declared after config, which it is built from.
  GpuGroups groups{config};
  std::vector<bool> running = std::vector<bool>(8, true);
};

TEST_F(GpuAssignTest, TasksGetTheSmallestFittingGroup) {
  EXPECT_EQ(groups.freeGroupSizes(), (std::vector<std::int32_t>{1, 2, 4}));
  JobSpec a = assign(2, 0);
  EXPECT_EQ(a.env["TARNIX_GPU_INDEXES"], "1,2");
  EXPECT_EQ(a.env["CUDA_VISIBLE_DEVICES"], "1,2");
  EXPECT_EQ(a.env["HIP_VISIBLE_DEVICES"], "");
  EXPECT_EQ(a.env["TARNIX_GPUS"], "2");
  // Index 0 shows as "task 1 of 4".
  EXPECT_NE(log().find("INFO  Task task 1 of 4 gets accelerator(s) #1 #2\n"), std::string::npos) << log();
  JobSpec b = assign(8, 1);  // larger than any group: the largest free one
  EXPECT_EQ(b.env["TARNIX_GPU_INDEXES"], "3,4,5,6");
  EXPECT_EQ(b.env["ROCR_VISIBLE_DEVICES"], "0,1,2,3");
  EXPECT_NE(log().find("WARN  Task task 2 of 4 asks for 8 accelerator(s); it gets a group of 4\n"), std::string::npos);
  // Only the one-device group is still free.
  EXPECT_EQ(groups.freeGroupSizes(), (std::vector<std::int32_t>{1}));

  Json::Value body(Json::objectValue);
  groups.addToHeartbeat(body);
  EXPECT_EQ(toCompactJson(body["gpu_groups"]),
            R"([{"busy":false,"gpus":[0]},{"busy":true,"gpus":[1,2]},{"busy":true,"gpus":[3,4,5,6]}])");

  // The first task ended: its group is free at the next look.
  running[0] = false;
  EXPECT_EQ(groups.freeGroupSizes(), (std::vector<std::int32_t>{1, 2}));
}

TEST_F(GpuAssignTest, NoFreeGroupHidesEveryDevice) {
  assign(1, 0);
  assign(2, 1);
  assign(4, 2);
  // All three groups are held, so the fourth task gets no device.
  JobSpec late = assign(1, 3);
  EXPECT_NE(log().find("WARN  Task task 4 of 4 asks for 1 accelerator(s); no group is free, it runs without "
                       "accelerators\n"),
            std::string::npos);
  EXPECT_EQ(late.accelerators.size(), 0u);
  // Only the variables of the vendors present, nvidia and amd, are set, all empty, with
  // TARNIX_GPUS "0".
  EXPECT_EQ(late.env, (Environment{{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", ""},
                                   {"HIP_VISIBLE_DEVICES", ""}, {"ROCR_VISIBLE_DEVICES", ""},
                                   {"TARNIX_GPUS", "0"}, {"TARNIX_GPU_INDEXES", ""}}));

  // Without any group at all the same note.
  config.settings.gpu_groups = {{9}};
  // The groups are read from config at this call. Index 9 is not in the inventory, so no group
  // exists at all.
  JobSpec none = assign(1, 4);
  EXPECT_EQ(none.env["TARNIX_GPUS"], "0");
  EXPECT_EQ(log().find("gets accelerator(s) #9"), std::string::npos);
}

TEST_F(GpuAssignTest, NeedsAndModes) {
  // No need: nothing given, nothing held, nothing said, and every device hidden.
  const Environment hidden{{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", ""},
                           {"HIP_VISIBLE_DEVICES", ""},        {"ROCR_VISIBLE_DEVICES", ""},
                           {"TARNIX_GPUS", "0"},               {"TARNIX_GPU_INDEXES", ""}};
  // A need of zero holds no group and logs nothing.
  JobSpec zero = assign(0, 0);
  EXPECT_EQ(zero.env, hidden);
  EXPECT_EQ(zero.accelerators.size(), 0u);
  // A job that asks for accelerators, with a task that needs none: told it has none.
  JobSpec none;
  none.gpus = 2;
  none.gpusNeeded = 0;
  groups.assign(none, [] { return true; });
  EXPECT_EQ(none.env, hidden);
  // Neither task holds a group, so all three are still free.
  EXPECT_EQ(groups.freeGroupSizes(), (std::vector<std::int32_t>{1, 2, 4}));
  EXPECT_EQ(log().find("accelerator(s)"), std::string::npos) << log();
  // gpus_needed, when given, wins over the job's gpus.
  JobSpec spec;
  spec.gpus = 4;
  spec.gpusNeeded = 1;
  // A need of 1 takes the one-device group {0}.
  groups.assign(spec, [] { return true; });
  EXPECT_EQ(spec.env["TARNIX_GPU_INDEXES"], "0");

  // Shared: every allowed accelerator, no TARNIX_GPUS, nothing held, no groups reported.
  config.settings.gpu_mode = "shared";
  // The allowed set {4, 0} is reported sorted as "0,4".
  config.settings.gpus = {4, 0};
  JobSpec shared = assign(1, 1);
  EXPECT_EQ(shared.env["TARNIX_GPU_INDEXES"], "0,4");
  // Device 0 is nvidia number 0 and device 4 is amd number 1.
  EXPECT_EQ(shared.env["CUDA_VISIBLE_DEVICES"], "0");
  EXPECT_EQ(shared.env["HIP_VISIBLE_DEVICES"], "1");
  EXPECT_EQ(shared.env.count("TARNIX_GPUS"), 0u);
  EXPECT_EQ(shared.accelerators.size(), 2u);
  // Shared mode has no groups, so there is no list of free sizes and nothing for the heartbeat.
  EXPECT_FALSE(groups.freeGroupSizes().has_value());
  Json::Value body(Json::objectValue);
  groups.addToHeartbeat(body);
  EXPECT_FALSE(body.isMember("gpu_groups"));
  // Shared on a machine without accelerators: no variable at all.
  inventory["accelerators"] = Json::Value(Json::arrayValue);
  // With no accelerators in shared mode, the environment is empty.
  EXPECT_TRUE(assign(1, 2).env.empty());
}

// run of the real program on a machine whose vendor tools report two NVIDIA and two AMD devices:
// with one accelerator per task, two tasks in two slots each see a different device.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "config/json.h"
#include "eventually.h"
#include "worker_fixture.h"
#include "json_text.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

using fake::Reply;

// A one-accelerator benchmark task of job 50.
Json::Value benchmarkTask(int taskId, int index) {
  // Index 0 appears in logs as "task 1 of 2". "gpus": 1 asks for one accelerator per task.
  return parseJsonText(R"({"job": {"id": 50, "name": "GPU check", "gpus": 1, "preset": {"code": "gpu-benchmark"},
                   "params": {"duration": 60}},
                   "task": {"id": )" + std::to_string(taskId) + R"(, "index": )" + std::to_string(index) +
               R"(, "count": 2, "attempt": 1}})");
}

class RunGpuTest : public WorkerProgramTest {
 protected:
  RunGpuTest() : tools(dir.file("bin")), record(dir.file("seen.txt")) {
    fake::serveWorker(server);
    Json::Value first(Json::objectValue);
    first["heartbeat_seconds"] = 30;
    // Two slots with gpu_mode "each" give every accelerator its own group, so each task can hold
    // one group.
    first["settings"] = parseJsonText(R"({"version": 2, "slots": 2, "presets": ["gpu-benchmark"], "gpu_mode": "each"})");
    server.enqueue("POST", api("/heartbeat"), Reply::json(first));
    // The two queued claims answer with tasks 901 and 902 in turn. After that, the fallback gives
    // no task.
    server.enqueue("POST", api("/jobs/claim"), {Reply::json(benchmarkTask(901, 0)), Reply::json(benchmarkTask(902, 1))});
    server.always("POST", api("/jobs/claim"), Reply::json(parseJsonText(R"({"task": null})")));
    for (const char* id : {"901", "902"}) {
      server.always("POST", api(std::string("/tasks/") + id + "/events"), Reply::json(Json::Value(Json::objectValue)));
      server.always("POST", api(std::string("/tasks/") + id + "/finish"), Reply::json(Json::Value(Json::objectValue)));
    }
    writePairedConfig();

    // The vendor tools: each call from a task writes down what the task was allowed to see.
    std::filesystem::create_directories(tools);
    writeFile(tools + "/nvidia-smi.out",
              "0, NVIDIA GeForce RTX 4090, 24564, GPU-1111, 550.54.14, 00000000:01:00.0\n"
              "1, NVIDIA RTX A4000, 16376, GPU-aaaa, 550.54.14, 00000000:21:00.0\n");
    // The script records only when TARNIX_JOB_ID is set, which means a task called it. The
    // worker's own inventory calls leave no line. /bin/cat is called by full path because PATH
    // holds only the tools folder.
    writeScript(tools + "/nvidia-smi",
                "#!/bin/sh\n"
                "[ -n \"$TARNIX_JOB_ID\" ] && echo \"$TARNIX_GPU_INDEXES cuda=$CUDA_VISIBLE_DEVICES "
                "hip=$HIP_VISIBLE_DEVICES gpus=$TARNIX_GPUS\" >> '" + record + "'\n"
                "/bin/cat '" + tools + "/nvidia-smi.out'\n");
    // Two AMD cards are added after the two NVIDIA ones, making four accelerators, numbered 0 to
    // 3.
    writeFile(tools + "/rocm-smi.out",
              R"({"card0": {"Card series": "Radeon RX 7900 XTX", "PCI Bus": "0000:43:00.0"},
                  "card1": {"Card series": "Instinct MI210", "PCI Bus": "0000:03:00.0"}})");
    writeScript(tools + "/rocm-smi", "#!/bin/sh\n/bin/cat '" + tools + "/rocm-smi.out'\n");
  }

  // Only newline-terminated lines are returned, so a line still being appended is not counted.
  std::vector<std::string> seen() const {
    std::vector<std::string> lines;
    std::string text = readFile(record);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  std::string tools;
  std::string record;
};

}  // namespace

TEST_F(RunGpuTest, TwoSlotsTwoTasksTwoDevices) {
  ProcessOptions o = options();
  // PATH holds only this folder, so the worker finds these vendor tools and no real ones.
  o.env["PATH"] = tools;
  auto process = startWorker(withGlobals({"run"}), o);
  const bool both = static_cast<bool>(eventually([&] { return seen().size() >= 2; }, std::chrono::seconds(60),
                                                  "both tasks", std::chrono::milliseconds(20)));
  process->signal(SIGTERM);
  ProcessOutput r = process->finish(30);
  ASSERT_TRUE(both) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Accelerators 0 and 1 are the NVIDIA devices: one each, by the vendor's own numbers.
  const std::vector<std::string> lines = seen();
  // Compared as a set because the two tasks may record in either order. hip= is empty because both
  // tasks got NVIDIA devices.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"0 cuda=0 hip= gpus=1", "1 cuda=1 hip= gpus=1"}));
  EXPECT_NE(r.err.find("INFO  Task task 1 of 2 gets accelerator(s) #0\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO  Task task 2 of 2 gets accelerator(s) #1\n"), std::string::npos) << r.err;

  // The second claim offered only the groups left free; the heartbeat after the starts shows both held.
  auto claims = server.requests("POST", api("/jobs/claim"));
  ASSERT_GE(claims.size(), 2u);
  // First claim: four free groups of one device each. After task 901 holds one group, three are
  // left.
  EXPECT_EQ(toCompactJson(claims[0].json()["gpu_groups_free"]), "[1,1,1,1]");
  EXPECT_EQ(toCompactJson(claims[1].json()["gpu_groups_free"]), "[1,1,1]");
  bool heldSeen = false;
  for (const auto& b : server.requests("POST", api("/heartbeat"))) {
    // At least one heartbeat must show groups 0 and 1 busy and groups 2 and 3 free.
    heldSeen = heldSeen || toCompactJson(b.json()["gpu_groups"]) ==
                               R"([{"busy":true,"gpus":[0]},{"busy":true,"gpus":[1]},)"
                               R"({"busy":false,"gpus":[2]},{"busy":false,"gpus":[3]}])";
  }
  EXPECT_TRUE(heldSeen);
}

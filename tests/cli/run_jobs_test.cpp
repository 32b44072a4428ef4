// run of the real program taking tasks from the fake platform: a landing sweep from claim to
// finish, two slots, a cancel from the dashboard and a stop while a task runs.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/json.h"
#include "eventually.h"
#include "worker_fixture.h"
#include "json_text.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

using fake::Reply;

// A sweep-demo task document as the claim answer carries it.
Json::Value sweepTask(int taskId, int index, int count, int scenarios, int trials, const std::string& upload) {
  // Index 1 with count 3 becomes "task 2 of 3" and task folder task-02-1, attempt 1.
  return parseJsonText(R"({"job": {"id": 41, "name": "Landing study", "preset": {"code": "sweep-demo"},
                   "params": {"scenarios": )" + std::to_string(scenarios) + R"(, "seed": 3, "wind_max": 9.5,
                   "trials": )" + std::to_string(trials) + R"(}},
                   "task": {"id": )" + std::to_string(taskId) + R"(, "index": )" + std::to_string(index) +
               R"(, "count": )" + std::to_string(count) + R"(, "attempt": 1},
                   "results": {"upload": ")" + upload + R"("}})");
}

// Processes whose working folder lies under a folder (the tasks' processes).
std::vector<int> processesUnder(const std::string& folder) {
  // Scans /proc for numeric entries and reads each process's cwd link. Entries whose link cannot
  // be read are skipped, such as processes that have exited or belong to other users.
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char link[4096];
    // readlink writes no terminating NUL, so only the returned length n is used below.
    ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    // Starts-with test on the link text against the folder path.
    if (std::string(link, static_cast<size_t>(n)).rfind(folder, 0) == 0) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

class RunJobsTest : public WorkerProgramTest {
 protected:
  // Serves tasks 812 and 813. Each test queues its own claim answers on top of the no-task
  // fallback.
  RunJobsTest() {
    fake::serveWorker(server);
    // The first heartbeat brings the settings that allow the preset; later ones the interval.
    Json::Value settings = parseJsonText(R"({"version": 2, "slots": 2, "presets": ["sweep-demo"]})");
    Json::Value first(Json::objectValue);
    first["heartbeat_seconds"] = 30;
    first["settings"] = settings;
    server.enqueue("POST", api("/heartbeat"), Reply::json(first));
    server.always("POST", api("/jobs/claim"), Reply::json(parseJsonText(R"({"task": null})")));
    server.always("POST", api("/tasks/812/events"), Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", api("/tasks/813/events"), Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", api("/tasks/812/finish"), Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", api("/tasks/813/finish"), Reply::json(Json::Value(Json::objectValue)));
    writePairedConfig();
  }

  // Polls done every 20 ms for up to the given seconds, returning false on timeout.
  template <typename Predicate>
  bool waitFor(Predicate done, int seconds = 60) {
    return static_cast<bool>(
        eventually(done, std::chrono::seconds(seconds), "the awaited request", std::chrono::milliseconds(20)));
  }

  std::vector<Json::Value> eventBodies(int taskId) const {
    std::vector<Json::Value> out;
    for (const auto& r : server.requests("POST", api("/tasks/" + std::to_string(taskId) + "/events"))) {
      out.push_back(r.json());
    }
    return out;
  }
};

}  // namespace

TEST_F(RunJobsTest, SweepTaskFromClaimToFinish) {
  // The parameters are 9 scenarios and 4 trials, with upload "all", so every result file goes to
  // the server.
  server.enqueue("POST", api("/jobs/claim"), Reply::json(sweepTask(812, 1, 3, 9, 4, "all")));
  auto process = workerInBackground({"run"});
  ASSERT_TRUE(waitFor([&] { return server.count("POST", api("/tasks/812/finish")) == 1; })) << process->err();
  process->signal(SIGTERM);
  ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // What the worker said about it.
  EXPECT_NE(r.err.find("INFO  Job 41 \"Landing study\" task 2 of 3 (sweep-demo) started in " + dataFolder +
                       "/jobs/41/task-02-1\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO  Job 41 task 2 of 3 succeeded\n"), std::string::npos) << r.err;

  // The claim: protocol 3, the allowed preset, two slots, no blocks without Python... or with it.
  Json::Value claim = server.requests("POST", api("/jobs/claim"))[0].json();
  EXPECT_EQ(claim["protocol"].asInt(), 3);
  EXPECT_EQ(claim["slots"].asInt(), 2);
  EXPECT_EQ(toCompactJson(claim["presets"]), "[\"sweep-demo\"]");
  // Only the native runner is offered, without "blocks".
  EXPECT_EQ(toCompactJson(claim["runners"]), "[\"native\"]");
  // Without gpu_mode in the settings, the claim carries no free-group list, unlike the GPU test.
  EXPECT_FALSE(claim.isMember("gpu_groups_free"));

  // Events: the task ran, reported progress and its output lines.
  bool running = false, progress = false, logs = false;
  for (const Json::Value& b : eventBodies(812)) {
    running = running || b["status"].asString() == "running";
    progress = progress || b.isMember("progress");
    logs = logs || b["logs"].size() > 0;
  }
  EXPECT_TRUE(running);
  EXPECT_TRUE(progress);
  EXPECT_TRUE(logs);

  // The results, byte for byte as a direct run of the same slice writes them.
  TempDir direct;
  ProcessOptions o;
  o.workingFolder = direct.path();
  o.env["TARNIX_WORKER_NAME"] = "test-box";  // the task environment names the worker
  // Runs the same slice directly: index 1 of 3, seed 3, wind 9.5, 4 trials. That run's files are
  // the reference for the uploaded bytes.
  ProcessOutput d = runWorker({"task", "sweep", "--index", "1", "--count", "3", "--scenarios", "9", "--seed", "3",
                               "--wind-max", "9.500000", "--trials", "4"},
                              o);
  ASSERT_EQ(d.exitCode, 0) << d.err;
  const std::string outputPath = api("/tasks/812/output");
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(outputPath, "results.csv")),
            readFile(direct.file("results.csv")));
  Json::Value sent = parseJsonText(server.uploadedBytes(fake::FakePlatform::uploadKey(outputPath, "results.json")));
  Json::Value local = parseJsonText(readFile(direct.file("results.json")));
  // Removed because run time differs between the two runs.
  sent.removeMember("duration_s");
  local.removeMember("duration_s");
  EXPECT_EQ(toCompactJson(sent), toCompactJson(local));

  // The finish body lists the files; everything is at the server, so the folder is gone.
  Json::Value finish = server.requests("POST", api("/tasks/812/finish"))[0].json();
  EXPECT_EQ(finish["status"].asString(), "succeeded");
  EXPECT_EQ(finish["exit_code"].asInt(), 0);
  EXPECT_FALSE(finish.isMember("error"));
  std::vector<std::string> paths;
  for (const auto& f : finish["outputs"]) paths.push_back(f["path"].asString());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "results.csv"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "results.json"), paths.end());
  // With upload "all", the job folder is deleted once everything has been sent.
  EXPECT_FALSE(std::filesystem::exists(dataFolder + "/jobs/41"));

  // The heartbeat right after the start reported the task.
  bool busySeen = false;
  for (const auto& b : server.requests("POST", api("/heartbeat"))) {
    // Busy with running 1 shows a heartbeat sent while the task held its slot.
    busySeen = busySeen || (b.json()["state"].asString() == "busy" && b.json()["running"].asInt() == 1);
  }
  EXPECT_TRUE(busySeen);
}

TEST_F(RunJobsTest, TwoSlotsTakeTwoTasksInOneCycle) {
  // Sixty scenarios with 40 trials keep each task busy long enough for the second claim to come
  // before either finishes.
  server.enqueue("POST", api("/jobs/claim"), {Reply::json(sweepTask(812, 0, 2, 60, 40, "small")),
                                              Reply::json(sweepTask(813, 1, 2, 60, 40, "small"))});
  auto process = workerInBackground({"run"});
  ASSERT_TRUE(waitFor([&] {
    return server.count("POST", api("/tasks/812/finish")) == 1 && server.count("POST", api("/tasks/813/finish")) == 1;
  })) << process->err();
  process->signal(SIGTERM);
  ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* id : {"812", "813"}) {
    EXPECT_EQ(server.requests("POST", api(std::string("/tasks/") + id + "/finish"))[0].json()["status"].asString(),
              "succeeded");
  }
  // Both claims came back to back, before either task had ended.
  auto all = server.requests();
  // Counts claims up to the first finish post of either task.
  int claims = 0;
  for (const auto& req : all) {
    if (req.path == api("/jobs/claim")) ++claims;
    if (req.path == api("/tasks/812/finish") || req.path == api("/tasks/813/finish")) break;
  }
  EXPECT_GE(claims, 2);
  // Policy "small": the folders stay on this machine.
  EXPECT_TRUE(std::filesystem::exists(dataFolder + "/jobs/41/task-01-1/results.csv"));
  EXPECT_TRUE(std::filesystem::exists(dataFolder + "/jobs/41/task-02-1/results.csv"));
}

TEST_F(RunJobsTest, CancelInTheDashboardStopsTheTaskAndItsProcesses) {
  // Parameters this large keep the task running until it is cancelled.
  server.enqueue("POST", api("/jobs/claim"), Reply::json(sweepTask(812, 0, 1, 1000000, 10000, "small")));
  server.on("POST", api("/tasks/812/events"), [](const fake::Request& req) {
    Json::Value answer(Json::objectValue);
    // Asks for a cancel on the first event that carries progress, so the task is stopped mid-run.
    answer["cancel"] = req.json().isMember("progress");
    return Reply::json(answer);
  });
  auto process = workerInBackground({"run"});
  ASSERT_TRUE(waitFor([&] { return server.count("POST", api("/tasks/812/finish")) == 1; })) << process->err();
  Json::Value finish = server.requests("POST", api("/tasks/812/finish"))[0].json();
  EXPECT_EQ(finish["status"].asString(), "canceled");
  // No process still has its working folder under the data folder after the cancel.
  EXPECT_TRUE(processesUnder(dataFolder).empty());
  process->signal(SIGTERM);
  ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("INFO  Job 41 task was cancelled in the dashboard; stopping it\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO  Job 41 task canceled\n"), std::string::npos) << r.err;
}

TEST_F(RunJobsTest, StopWhileATaskRunsEndsItAndLeavesNoProcess) {
  server.enqueue("POST", api("/jobs/claim"), Reply::json(sweepTask(812, 0, 1, 1000000, 10000, "small")));
  auto process = workerInBackground({"run"});
  // Waits until the task reports "running" before sending SIGTERM, so the stop hits a live task.
  ASSERT_TRUE(waitFor([&] {
    for (const Json::Value& b : eventBodies(812)) {
      if (b["status"].asString() == "running") return true;
    }
    return false;
  })) << process->err();
  process->signal(SIGTERM);
  // A longer wait than the other tests, since stopping includes ending the running task and
  // posting its finish.
  ProcessOutput r = process->finish(60);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("INFO  Stopping 1 running task(s)...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO  Stopped\n"), std::string::npos) << r.err;
  ASSERT_EQ(server.count("POST", api("/tasks/812/finish")), 1u);
  // A stop by signal reports the task as canceled and posts exactly one finish.
  EXPECT_EQ(server.requests("POST", api("/tasks/812/finish"))[0].json()["status"].asString(), "canceled");
  EXPECT_TRUE(processesUnder(dataFolder).empty());
}

// run of the real program taking blueprint blocks from the fake platform: a block run with this
// machine's Python that reads a downloaded dataset and writes outputs delivered live into a
// shared folder, a block run through a fake Docker client, and a cancelled block.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/json.h"
#include "eventually.h"
#include "worker_fixture.h"
#include "json_text.h"

namespace fs = std::filesystem;
using namespace tarnix;
using namespace tarnix::test;

namespace {

using fake::Reply;

// Shipped as tarnix_runtime.py beside each block. It runs block.py from the current folder with
// run_name '__main__', so the block's own `if __name__ == '__main__'` code runs unchanged. The
// Docker test shows this file as the command the container starts.
const char* const kRuntime = "import runpy\nrunpy.run_path('block.py', run_name='__main__')\n";

// Copies the dataset of port "photos" into outputs/images, waits until the first file has
// been delivered into the shared folder while it still runs, then writes one more file.
const char* const kDatasetBlock = R"(import json, os, shutil, sys, time
task = json.load(open('task.json'))
root = task['inputs']['photos'][0]['dataset']['root']
past = time.time() - 10
for folder, _, names in os.walk(root):
    for name in sorted(names):
        source = os.path.join(folder, name)
        target = os.path.join('outputs', 'images', os.path.relpath(source, root))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.utime(target, (past, past))
print('mode', os.environ.get('TARNIX_MODE'), 'temp', os.environ.get('TMPDIR') == os.environ.get('TEMP'))
delivered = os.path.join(os.environ['TARNIX_SHARED'], 'set1', 'images', 'a.txt')
for _ in range(400):
    if os.path.exists(delivered):
        print('live delivery seen')
        break
    time.sleep(0.05)
open('outputs/images/late.txt', 'w').write('L')
)";

// Starts two processes that outlive nothing: one in its own session.
const char* const kSleepingBlock = R"(import subprocess, time
a = subprocess.Popen(['sleep', '60'])
b = subprocess.Popen(['sleep', '60'], start_new_session=True)
open('pids.txt', 'w').write('%d %d' % (a.pid, b.pid))
print('started', flush=True)
time.sleep(60)
)";

// TARNIX_SOURCE_DIR must be set in the test's environment. The Docker test puts this folder first
// on PATH, so the worker's `docker` call reaches the fake client instead of a real one.
std::string fakeDockerFolder() { return std::string(getenv("TARNIX_SOURCE_DIR")) + "/tests/runners/fake_docker"; }

// Fixture for a single blueprint task, id 812 of job 41. Each task endpoint the worker posts to
// gets an empty-object answer, so events, finish and delivery reports all succeed. Individual
// tests replace the events answer when they need a cancel.
class RunBlocksTest : public WorkerProgramTest {
 protected:
  RunBlocksTest() {
    // The settings from serveTask point data folder 3 at this path. It is created before the
    // worker starts, so the folder exists when deliveries arrive.
    fs::create_directories(sharedFolder);
    fake::serveWorker(server);
    // Fallback claim answer with no task. After the queued task has been taken, the worker keeps
    // claiming and gets nothing.
    server.always("POST", api("/jobs/claim"), Reply::json(parseJsonText(R"({"task": null})")));
    server.always("POST", api("/tasks/812/events"), Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", api("/tasks/812/finish"), Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", api("/tasks/812/delivered"), Reply::json(Json::Value(Json::objectValue)));
    // Without a paired configuration, run exits with code 3 before any request (see
    // RunTest.OnceFailuresAndRejection).
    writePairedConfig();
  }

  // The first heartbeat brings settings with the shared folder; the claim answer the task.
  void serveTask(const Json::Value& task, const std::string& blockRunner = "python") {
    Json::Value settings = parseJsonText(R"({"version": 2, "slots": 1, "presets": [], "allow_code": true})");
    settings["block_runner"] = blockRunner;
    Json::Value folder(Json::objectValue);
    folder["id"] = 3;
    folder["name"] = "Out";
    folder["path"] = sharedFolder;
    folder["writable"] = true;
    settings["data_folders"].append(folder);
    Json::Value first(Json::objectValue);
    first["heartbeat_seconds"] = 30;
    first["settings"] = settings;
    server.enqueue("POST", api("/heartbeat"), Reply::json(first));
    server.enqueue("POST", api("/jobs/claim"), Reply::json(task));
  }

  // Job 41, task 812, index 0 of 1, attempt 1, node "thumbs". The worker names the task folder
  // from these values: node "thumbs", index 0 shown as 01, attempt 1 gives "thumbs-01-1", which
  // taskFolder and the Docker working directory rely on.
  static Json::Value blockTask(const std::string& program) {
    Json::Value task = parseJsonText(R"({"job": {"id": 41, "name": "Thumbnails"},
                                 "task": {"id": 812, "index": 0, "count": 1, "attempt": 1},
                                 "block": {"title": "Thumbs", "node": "thumbs", "files": {}},
                                 "results": {"upload": "small"}})");
    task["block"]["files"]["block.py"] = program;
    task["block"]["files"]["tarnix_runtime.py"] = kRuntime;
    return task;
  }

  // Polls every 20 ms until the first finish post arrives or the time runs out. It returns false
  // on timeout, so the caller's ASSERT stops the test and prints the worker's stderr.
  bool waitForFinish(int seconds = 60) {
    return static_cast<bool>(eventually([this] { return server.count("POST", api("/tasks/812/finish")) > 0; },
                                        std::chrono::seconds(seconds), "the task's finish",
                                        std::chrono::milliseconds(20)));
  }
  // at(0) throws when no finish post exists yet, so call this only after waitForFinish has
  // returned true.
  Json::Value finishBody() const { return server.requests("POST", api("/tasks/812/finish")).at(0).json(); }
  // Joins each log entry of every event post as "stream: line" before comparing. For example,
  // stream "stdout" with line "mode fast temp True" matches "stdout: mode fast temp True".
  bool logged(const std::string& entry) const {
    for (const auto& r : server.requests("POST", api("/tasks/812/events"))) {
      const Json::Value body = r.json();
      for (const auto& l : body["logs"]) {
        if (l["stream"].asString() + ": " + l["line"].asString() == entry) return true;
      }
    }
    return false;
  }
  std::string taskFolder() const { return dataFolder + "/jobs/41/thumbs-01-1"; }

  // Default member initializers run before the constructor body, so this path is set by the time
  // the constructor creates the folder.
  std::string sharedFolder = dir.file("shared");
};

TEST_F(RunBlocksTest, PythonBlockReadsADownloadedDatasetAndDeliversIntoASharedFolder) {
  Json::Value task = blockTask(kDatasetBlock);
  // Each entry reads as path, size, an unused null, and file id. Ids 1 to 3 are fetched from
  // datafiles/1 to 3, and the sizes 1, 2 and 4 match the served bodies. The sizes total 7 bytes,
  // which appears as "0 MB" in the download log. "../evil.txt" points outside the dataset folder.
  task["block"]["files"]["dataset-cats.json"] =
      R"({"files": [["a.txt", 1, null, 1], ["sub/b.txt", 2, null, 2], ["../evil.txt", 4, null, 3]]})";
  // Outputs under outputs/images go to folder 3 below root "set1". That makes outputs/images/a.txt
  // arrive at sharedFolder/set1/images/a.txt.
  task["block"]["dest"] = parseJsonText(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  // The block reads TARNIX_SHARED to find where a delivered file will appear while it still runs.
  task["block"]["env"]["TARNIX_SHARED"] = sharedFolder;
  task["block"]["env"]["TARNIX_MODE"] = "fast";
  // Port "photos" is the key the block reads from task.json. From node "cats", the files land in
  // inputs/ds-cats within the task folder.
  task["inputs"] = parseJsonText(R"([{"port": "photos", "from_node": "cats",
                              "dataset": {"download": true, "manifest": "dataset-cats.json", "name": "Cats"}}])");
  serveTask(task);
  server.always("GET", api("/jobs/41/datafiles/1"), Reply::text(200, "A", "application/octet-stream"));
  server.always("GET", api("/jobs/41/datafiles/2"), Reply::text(200, "BB", "application/octet-stream"));
  // Served, but the test below expects this file never to be requested.
  server.always("GET", api("/jobs/41/datafiles/3"), Reply::text(200, "EVIL", "application/octet-stream"));

  auto process = workerInBackground({"run"});
  ASSERT_TRUE(waitForFinish()) << process->err();
  // run keeps claiming after the task has finished, so SIGTERM ends it. The expected result is
  // exit code 0.
  process->signal(SIGTERM);
  const ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // The claim offered blocks, and the block ran with Python.
  EXPECT_EQ(toCompactJson(server.requests("POST", api("/jobs/claim")).at(0).json()["capabilities"]), "[\"blocks\"]");
  const Json::Value finish = finishBody();
  EXPECT_EQ(finish["status"].asString(), "succeeded") << r.err;
  EXPECT_NE(r.err.find("INFO  Job 41 \"Thumbnails\" block \"Thumbs\" (blueprint) started in " + taskFolder()),
            std::string::npos);
  EXPECT_TRUE(logged("system: Downloading the dataset \"Cats\": 3 file(s), 0 MB"));
  // "temp True" only means TMPDIR and TEMP hold equal values, which would also hold if both were
  // unset.
  EXPECT_TRUE(logged("stdout: mode fast temp True"));

  // The dataset's files were downloaded into the task folder; the one outside it never.
  EXPECT_EQ(readFile(taskFolder() + "/inputs/ds-cats/sub/b.txt"), "BB");
  EXPECT_EQ(server.count("GET", api("/jobs/41/datafiles/3")), 0u);
  EXPECT_FALSE(fs::exists(taskFolder() + "/inputs/evil.txt"));

  // Delivered while it ran, and the rest after it, into the dataset's folder; each one reported.
  EXPECT_TRUE(logged("stdout: live delivery seen"));
  EXPECT_EQ(readFile(sharedFolder + "/set1/images/a.txt"), "A");
  EXPECT_EQ(readFile(sharedFolder + "/set1/images/sub/b.txt"), "BB");
  EXPECT_EQ(readFile(sharedFolder + "/set1/images/late.txt"), "L");
  // The three files are a.txt, sub/b.txt and the late.txt written after the live check.
  EXPECT_TRUE(logged("system: 3 output file(s) sent to their dataset"));
  std::vector<std::string> reported;
  for (const auto& req : server.requests("POST", api("/tasks/812/delivered"))) {
    reported.push_back(req.json()["path"].asString() + " " + req.json()["size"].asString());
  }
  // Delivery reports from during and after the run can arrive in any order, so they are sorted
  // before comparing. The sizes 1, 1 and 2 are the byte counts of "A", "L" and "BB".
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"outputs/images/a.txt 1", "outputs/images/late.txt 1",
                                                "outputs/images/sub/b.txt 2"}));
  // The results listed are the block's own files, not the support files or the inputs.
  std::vector<std::string> outputs;
  // The list leaves out block.py, tarnix_runtime.py, task.json and the downloaded inputs.
  for (const auto& f : finish["outputs"]) outputs.push_back(f["path"].asString());
  EXPECT_EQ(outputs, (std::vector<std::string>{"outputs/images/a.txt", "outputs/images/late.txt",
                                               "outputs/images/sub/b.txt"}));
}

TEST_F(RunBlocksTest, DockerBlockRunsThroughTheDockerClient) {
  // Prints True only if the container's working directory is the task folder thumbs-01-1.
  Json::Value task = blockTask("import os\nprint('in', os.getcwd().endswith('thumbs-01-1'), os.environ['TARNIX_MODE'])\n");
  task["block"]["env"]["TARNIX_MODE"] = "boxed";
  task["inputs"] = Json::Value(Json::arrayValue);
  serveTask(task, "docker");
  ProcessOptions o = options();
  o.env["PATH"] = fakeDockerFolder() + ":" + getenv("PATH");
  // The fake docker client writes the arguments of its call as JSON to this file.
  o.env["FAKE_DOCKER_LOG"] = dir.file("docker.jsonl");
  auto process = startWorker(withGlobals({"run"}), o);
  ASSERT_TRUE(waitForFinish()) << process->err();
  process->signal(SIGTERM);
  const ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  EXPECT_EQ(finishBody()["status"].asString(), "succeeded") << r.err;
  EXPECT_TRUE(logged("stdout: in True boxed"));
  EXPECT_TRUE(logged("system: Running the block in Docker (python:3.12-slim)"));
  EXPECT_TRUE(logged("system: Starting block \"Thumbs\" with Docker in " + taskFolder()));
  const Json::Value call = parseJsonText(readFile(dir.file("docker.jsonl")));
  const std::string args = toCompactJson(call["args"]);
  // `rfind(prefix, 0) == 0` is a starts-with check. The container name is built from task 812 and
  // attempt 1. The job folder jobs/41 is mounted at /job, and shared folder 3 is mounted at
  // /data/3.
  EXPECT_EQ(args.rfind(R"(["run","--rm","--name","tarnix-task-812-1","--init","-w","/job/thumbs-01-1","-v",")" +
                           dataFolder + "/jobs/41:/job\",\"-v\",\"" + sharedFolder + ":/data/3\",",
                       0),
            0u)
      << args;
  EXPECT_NE(args.find(R"("-e","TARNIX_JOB_DIR=/job/thumbs-01-1")"), std::string::npos) << args;
  // The image and the entry point come last: unbuffered Python running the runtime file, which in
  // turn runs block.py.
  EXPECT_NE(args.find(R"("python:3.12-slim","python","-u","tarnix_runtime.py"])"), std::string::npos) << args;
}

TEST_F(RunBlocksTest, CancelledBlockLeavesNoProcessBehind) {
  serveTask(blockTask(kSleepingBlock));
  // Answers cancel once any log line in a post is "started". The block prints that line only after
  // writing pids.txt, so both process ids are on disk before the cancel.
  server.on("POST", api("/tasks/812/events"), [](const fake::Request& req) {
    Json::Value answer(Json::objectValue);
    const Json::Value body = req.json();
    // The || keeps cancel true once it is set, whatever the later lines in the same post are.
    for (const auto& l : body["logs"]) answer["cancel"] = answer["cancel"].asBool() || l["line"] == "started";
    return Reply::json(answer);
  });
  auto process = workerInBackground({"run"});
  ASSERT_TRUE(waitForFinish()) << process->err();
  EXPECT_EQ(finishBody()["status"].asString(), "canceled");
  std::istringstream pids(readFile(taskFolder() + "/pids.txt"));
  int a = 0, b = 0;
  pids >> a >> b;
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // kill with signal 0 only checks whether the process exists. A non-zero result for both pids
  // means the child and the child in its own session were ended along with the block.
  EXPECT_NE(::kill(a, 0), 0);
  EXPECT_NE(::kill(b, 0), 0);
  process->signal(SIGTERM);
  const ProcessOutput r = process->finish(30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("INFO  Job 41 block \"Thumbs\" canceled\n"), std::string::npos) << r.err;
}

}  // namespace

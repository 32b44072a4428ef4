// The block runner: the Docker command line, container paths, "task.json", the block's files
// and environment, and blocks run with this machine's Python and with a fake Docker client.

#include "runners/block_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/json.h"
#include "eventually.h"
#include "recording_context.h"
#include "runners/runner.h"
#include "test_support.h"
#include "json_text.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

// Needs TARNIX_SOURCE_DIR in the environment, because the fake Docker client is found under the
// source tree.
std::string fakeDockerFolder() { return std::string(getenv("TARNIX_SOURCE_DIR")) + "/tests/runners/fake_docker"; }

// The runtime module of these tests: runs block.py as the program.
const char* const kRuntime = "import runpy\nrunpy.run_path('block.py', run_name='__main__')\n";

// The name "Folder N" is what the messages in the tests below quote.
DataFolder shared(int id, const std::string& path, bool writable) {
  return DataFolder{.id = id, .name = "Folder " + std::to_string(id), .path = path, .writable = writable};
}

// The input comes from port "out" of node "resize"; part becomes the "task" number in task.json,
// where part 0 leaves it out, and resolved is the host path whose size is read.
TaskInput fileInput(const std::string& port, const std::string& path, const std::string& resolved, int part) {
  TaskInput in;
  in.id = 7;
  in.port = port;
  in.path = path;
  in.fromNode = "resize";
  in.fromPort = "out";
  in.part = part;
  in.resolvedPath = resolved;
  return in;
}

class BlockRunnerTest : public ::testing::Test {
 protected:
  // The task folder is data/jobs/41/resize-01-2, so its parent, data/jobs/41, is the job folder
  // that Docker mounts at /job.
  BlockRunnerTest() : taskFolder(dir.file("data/jobs/41/resize-01-2")), context(taskFolder, "/data/root") {
    fs::create_directories(taskFolder);
    spec.jobId = 41;
    spec.taskId = 812;
    spec.attempt = 2;
    spec.dataRoot = dir.file("data");
    spec.pythonCommand = {"python3"};
    spec.block = parseJsonText(R"({"title": "Resize", "node": "resize", "files": {}})");
    // Every block carries the runtime module, which is run as tarnix_runtime.py.
    spec.block["files"]["tarnix_runtime.py"] = kRuntime;
    host.selfExecutable = "/opt/tarnix/tarnix-worker";
    // Device nodes are enabled here, and with them the non-NVIDIA device options can appear.
    host.deviceNodes = true;
  }

  BlockCommand command(const std::map<std::string, std::string>& taskEnv = {}) {
    return blockCommand(spec, taskFolder, taskEnv, host, context);
  }
  std::string jobFolder() const { return dir.file("data/jobs/41"); }

  TempDir dir;
  std::string taskFolder;
  RecordingContext context;
  JobSpec spec;
  BlockHost host;
};

TEST_F(BlockRunnerTest, DockerCommandLine) {
  spec.blockRunner = "docker";
  // An empty image falls back to python:3.12-slim.
  spec.dockerImage = "";
  const std::string cats = dir.file("srv/cats"), out = dir.file("srv/out");
  fs::create_directories(cats);
  fs::create_directories(out);
  spec.dataFolders = {shared(3, cats, false), shared(5, out, true)};
  spec.accelerators = parseJsonText(R"([{"vendor": "nvidia", "vendor_index": 0}, {"vendor": "nvidia", "vendor_index": 1}])");
  // A host path below a shared folder is mapped into the container, which makes /data/5/set1 here.
  spec.env["TARNIX_DATASET_TARGET"] = out + "/set1";
  spec.block["env"] = parseJsonText(R"({"TARNIX_MODE": "fast", "HOME": "/root", "TARNIX_N": 3})");
  const std::map<std::string, std::string> taskEnv = {{"CUDA_VISIBLE_DEVICES", "0,1"},
                                                      {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"},
                                                      {"LD_PRELOAD", "x.so"},
                                                      {"TARNIX_DATASET_TARGET", out + "/set1"},
                                                      {"TARNIX_GPUS", "2"},
                                                      {"TARNIX_JOB_DIR", taskFolder},
                                                      {"ZE_AFFINITY_MASK", "0"}};
  const BlockCommand c = command(taskEnv);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.program, "docker");
  EXPECT_EQ(c.containerName, "tarnix-task-812-2");
  // The expected order is: fixed options, the working folder under /job, the job folder mount,
  // each shared folder (with :ro when not writable), the GPU options, the task variables sorted by
  // name with paths mapped, then the Python settings and block variables, then the image and the
  // command. LD_PRELOAD from the task and HOME from the block are not passed, and the number 3
  // arrives as text.
  const std::vector<std::string> expected = {
      "run", "--rm", "--name", "tarnix-task-812-2", "--init", "-w", "/job/resize-01-2", "-v", jobFolder() + ":/job",
      "-v", cats + ":/data/3:ro", "-v", out + ":/data/5",
      "--gpus", "\"device=0,1\"",
      "-e", "CUDA_DEVICE_ORDER=PCI_BUS_ID", "-e", "CUDA_VISIBLE_DEVICES=0,1",
      "-e", "TARNIX_DATASET_TARGET=/data/5/set1", "-e", "TARNIX_GPUS=2", "-e", "TARNIX_JOB_DIR=/job/resize-01-2",
      "-e", "ZE_AFFINITY_MASK=0",
      "-e", "PYTHONDONTWRITEBYTECODE=1", "-e", "PYTHONIOENCODING=utf-8", "-e", "PYTHONUNBUFFERED=1",
      "-e", "TARNIX_DATASET_TARGET=/data/5/set1", "-e", "TARNIX_MODE=fast", "-e", "TARNIX_N=3",
      "python:3.12-slim", "python", "-u", "tarnix_runtime.py"};
  EXPECT_EQ(c.arguments, expected);
  // The client gets the task environment; the container only the "-e" variables.
  EXPECT_EQ(c.environment, taskEnv);
  EXPECT_TRUE(context.has("system: Running the block in Docker (python:3.12-slim)"));

  spec.dockerImage = "ghcr.io/acme/sim:2";
  // The image is the fourth argument from the end, before python, -u and the runtime file.
  EXPECT_EQ(command().arguments.at(command().arguments.size() - 4), "ghcr.io/acme/sim:2");
  // An image that the client would read as an option of its own is not run.
  for (const char* image : {"--privileged", "-v/:/host", "python 3"}) {
    spec.dockerImage = image;
    EXPECT_EQ(command().error, "The Docker image \"" + std::string(image) +
                                   "\" is not an image name; set another one in Worker settings.");
  }
}

// A container gets a shared folder only while its path leads to the folder that was listed: a
// folder swapped for a link to another one refuses the task, a missing one is left out (Docker
// would make an empty folder by its name).
TEST_F(BlockRunnerTest, DockerMountsOnlyTheSharedFoldersThatWereListed) {
  spec.blockRunner = "docker";
  const std::string cats = dir.file("srv/cats"), other = dir.file("srv/other");
  fs::create_directories(cats);
  fs::create_directories(other);
  spec.dataFolders = {shared(3, cats, false), shared(5, dir.file("srv/missing"), true)};
  // This is called before the swap below, and it is what lets a later command() notice that cats
  // now leads to another folder.
  identifyDataFolders(spec.dataFolders);
  BlockCommand c = command();
  ASSERT_EQ(c.error, "");
  EXPECT_NE(std::find(c.arguments.begin(), c.arguments.end(), cats + ":/data/3:ro"), c.arguments.end());
  // No argument names the missing folder's container path.
  for (const std::string& a : c.arguments) EXPECT_EQ(a.find("/data/5"), std::string::npos) << a;
  EXPECT_TRUE(context.has("system: The shared folder \"Folder 5\" is not on this machine (" + dir.file("srv/missing") +
                          "): the container runs without it"));
  EXPECT_FALSE(fs::exists(dir.file("srv/missing")));

  fs::rename(cats, cats + "-moved");
  fs::create_directory_symlink(other, cats);
  c = command();
  EXPECT_EQ(c.error, "The shared folder \"Folder 3\" changed since it was shared: " + cats +
                         " leads to another folder now. Nothing is read or written there; if the change is meant, "
                         "share the folder again in its Worker settings or restart the worker.");
  // On this error no arguments are built at all.
  EXPECT_TRUE(c.arguments.empty());
}

TEST(DockerDevices, ArgumentsByVendor) {
  struct Case {
    const char* accelerators;
    bool deviceNodes;
    bool hugePages;
    std::vector<std::string> arguments;
  };
  // NVIDIA indexes go into one --gpus list; AMD and Intel share /dev/dri, which is written once;
  // Huawei gets its per-index node, then the shared nodes and the driver mount; Tenstorrent gets
  // one node per index, plus the huge-page mount only when hugePages is set. With deviceNodes
  // false the other vendors add nothing, and entries whose vendor is not lower-case text, or that
  // are not objects, give nothing.
  const std::vector<Case> cases = {
      {R"([])", true, true, {}},
      {R"([{"vendor": "nvidia", "vendor_index": 1}])", true, false, {"--gpus", "\"device=1\""}},
      {R"([{"vendor": "amd"}, {"vendor": "intel"}])", true, false,
       {"--device=/dev/kfd", "--device=/dev/dri", "--group-add", "video"}},
      {R"([{"vendor": "intel", "vendor_index": 2}])", true, false, {"--device=/dev/dri"}},
      {R"([{"vendor": "huawei", "vendor_index": 1}, {"vendor": "nvidia", "vendor_index": 0}])", true, false,
       {"--device=/dev/davinci1", "--gpus", "\"device=0\"", "--device=/dev/davinci_manager",
        "--device=/dev/devmm_svm", "--device=/dev/hisi_hdc", "-v",
        "/usr/local/Ascend/driver:/usr/local/Ascend/driver:ro"}},
      {R"([{"vendor": "tenstorrent", "vendor_index": 0}, {"vendor": "tenstorrent", "vendor_index": 1}])", true, true,
       {"--device=/dev/tenstorrent/0", "--device=/dev/tenstorrent/1", "-v", "/dev/hugepages-1G:/dev/hugepages-1G"}},
      {R"([{"vendor": "tenstorrent", "vendor_index": 0}])", true, false, {"--device=/dev/tenstorrent/0"}},
      {R"([{"vendor": "amd"}, {"vendor": "intel"}, {"vendor": "huawei"}, {"vendor": "tenstorrent"}])", false, true,
       {}},
      {R"([{"vendor": "NVIDIA", "vendor_index": 0}, {"vendor": ["nvidia"]}, "nvidia", {"vendor_index": "x"}])", true,
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerators);
    EXPECT_EQ(dockerDeviceArguments(parseJsonText(c.accelerators), c.deviceNodes, c.hugePages), c.arguments);
  }
}

TEST_F(BlockRunnerTest, ContainerPaths) {
  spec.dataFolders = {shared(3, "/srv/cats/", false), shared(4, "/srv/cats-more", true)};
  const std::string job = jobFolder();
  struct Case {
    std::string host;
    std::string container;
  };
  // A trailing slash on a shared folder is ignored, and a match counts only at a separator, so
  // /srv/catsx stays as it is; paths under the job folder go to /job, while the job folder itself
  // and paths outside any mount stay as given.
  const std::vector<Case> cases = {
      {taskFolder + "/inputs/images/resize/a.png", "/job/resize-01-2/inputs/images/resize/a.png"},
      {job + "/task-01-1/outputs/x.csv", "/job/task-01-1/outputs/x.csv"},
      {"/srv/cats", "/data/3"},
      {"/srv/cats/sub/a", "/data/3/sub/a"},
      {"/srv/cats-more/b", "/data/4/b"},
      {"/srv/catsx", "/srv/catsx"},
      {job, job},  // the job folder itself is mounted, but is not below itself
      {dir.file("data/tmp"), dir.file("data/tmp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    spec.blockRunner = "docker";
    EXPECT_EQ(mapToContainer(spec, job, c.host), c.container);
    // With the python runner every path is returned unchanged.
    spec.blockRunner = "python";
    EXPECT_EQ(mapToContainer(spec, job, c.host), c.host);
  }
}

TEST_F(BlockRunnerTest, TaskDescription) {
  const std::string inputFile = taskFolder + "/inputs/images/resize/task-03/a.png";
  fs::create_directories(fs::path(inputFile).parent_path());
  writeFile(inputFile, "12345");
  TaskInput dataset;
  dataset.isDataset = true;
  dataset.datasetFolder = 3;
  dataset.datasetManifest = "dataset-cats.json";
  dataset.datasetName = "Cats";
  dataset.port = "photos";
  dataset.fromNode = "cats";
  dataset.resolvedPath = "/srv/cats/sub/a";
  TaskInput unresolved = fileInput("images", "outputs/b.png", "", 0);
  TaskInput portless = fileInput("", "outputs/c.png", inputFile, 0);
  spec.inputs = {fileInput("images", "outputs/images/a.png", inputFile, 3), dataset, unresolved, portless,
                 fileInput("images", "outputs/gone.png", taskFolder + "/missing.png", 0)};
  spec.dataFolders = {shared(3, "/srv/cats", false)};
  spec.index = 1;
  spec.count = 4;
  // The block's own task settings are merged: params are kept, index is replaced by spec.index,
  // count and kind are added, and seed is kept; the images entry under inputs is overwritten while
  // extra stays.
  spec.block["task"] = parseJsonText(R"({"params": {"size": 64}, "task": {"index": 99, "seed": 5},
                                 "inputs": {"images": "old", "extra": []}})");

  for (const std::string runner : {"python", "docker"}) {
    SCOPED_TRACE(runner);
    spec.blockRunner = runner;
    ASSERT_EQ(command().error, "");
    const std::string text = readFile(taskFolder + "/task.json");
    // task.json has no final newline.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"inputs\""), std::string::npos);  // two-space indentation
    const Json::Value doc = parseJsonText(text);
    const bool docker = runner == "docker";
    const std::string inFolder = docker ? "/job/resize-01-2" : taskFolder;
    EXPECT_EQ(toCompactJson(doc["params"]), R"({"size":64})");
    EXPECT_EQ(toCompactJson(doc["task"]), R"({"count":4,"index":1,"kind":"run","seed":5})");
    EXPECT_EQ(toCompactJson(doc["inputs"]["extra"]), "[]");
    const Json::Value& images = doc["inputs"]["images"];
    // Only two images appear: the input with no resolved path is left out, and the second entry is
    // the missing file.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(toCompactJson(images[0]),
              R"({"from_node":"resize","from_port":"out","name":"a.png","path":")" + inFolder +
                  R"(/inputs/images/resize/task-03/a.png","size":5,"task":3})");
    EXPECT_EQ(images[1]["size"].asUInt64(), 18446744073709551615u);  // a size that cannot be read
    EXPECT_FALSE(images[1].isMember("task"));
    // A dataset input lists its manifest, its name and its mapped root, with an empty from_port
    // because none was set.
    EXPECT_EQ(toCompactJson(doc["inputs"]["photos"]),
              R"([{"dataset":{"manifest":"dataset-cats.json","name":"Cats","root":")" +
                  std::string(docker ? "/data/3/sub/a" : "/srv/cats/sub/a") +
                  R"("},"from_node":"cats","from_port":""}])");
    EXPECT_EQ(doc["inputs"].size(), 3u);  // images, photos, extra: the port-less input is not listed
  }
}

TEST_F(BlockRunnerTest, OnlyTheBlockFilesAreWritten) {
  TaskInput dataset;
  dataset.isDataset = true;
  dataset.datasetDownload = true;
  dataset.datasetManifest = "dataset-cats.json";
  spec.inputs = {dataset};
  spec.block["files"] = parseJsonText(R"J({
      "block.py": "print('hi')", "tarnix_llm.py": "", "dataset-cats.json": "{\"files\": []}",
      "dataset-dogs.json": "{}", "../escape.py": "x", "sub/block.py": "x", "..\\block.py": "x",
      "notes.txt": "x", "task.json": "not this", "tarnix_runtime.py": {"not": "text"}})J");
  // An existing block.py is expected to be replaced.
  writeFile(taskFolder + "/block.py", "old");
  const BlockCommand c = command();
  ASSERT_EQ(c.error, "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(taskFolder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Of the given names, only block.py, tarnix_llm.py and dataset-cats.json are written, the last
  // because the downloading dataset input names it. dataset-dogs.json, names with path parts,
  // notes.txt and the non-text runtime are skipped, and task.json is generated instead of taken
  // from the block.
  EXPECT_EQ(names, (std::vector<std::string>{"block.py", "dataset-cats.json", "tarnix_llm.py", "task.json"}));
  EXPECT_EQ(readFile(taskFolder + "/block.py"), "print('hi')");
  EXPECT_EQ(readFile(taskFolder + "/tarnix_llm.py"), "");
  EXPECT_NE(readFile(taskFolder + "/task.json"), "not this");
  EXPECT_FALSE(fs::exists(dir.file("data/jobs/41/escape.py")));
  EXPECT_TRUE(context.has("system: The block file tarnix_runtime.py did not come as text; it was not written."));

  // Blocks of the wrong shape write only "task.json".
  for (const char* block : {R"({"files": "block.py"})", R"({"files": ["block.py"], "task": 5, "env": []})"}) {
    SCOPED_TRACE(block);
    fs::remove_all(taskFolder);
    fs::create_directories(taskFolder);
    spec.block = parseJsonText(block);
    ASSERT_EQ(command().error, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(taskFolder), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(taskFolder + "/task.json"));
  }
}

// The block may put a link or a FIFO where "task.json" or a block file goes: each is replaced,
// nothing is written through the link, nothing waits on the FIFO, and no temporary file stays.
TEST_F(BlockRunnerTest, BlockFilesNeverFollowALinkNorWaitOnAFifo) {
  TempDir outside;
  writeFile(outside.file("secret"), "secret");
  spec.block["files"]["block.py"] = "print('hi')";
  {
    NameFlipper taskJson(taskFolder + "/task.json", outside.file("secret"));
    NameFlipper blockFile(taskFolder + "/block.py", outside.file("secret"));
    // Over 200 rounds, the secret stays unchanged after each one, which shows that no write went
    // through a link.
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(command().error, "");
      ASSERT_EQ(readFile(outside.file("secret")), "secret") << i;
    }
    // More than three flips overall shows that the swaps did happen during the runs.
    EXPECT_GT(taskJson.flips() + blockFile.flips(), 3);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(taskFolder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the three expected files remain, so no temporary file was left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"block.py", "tarnix_runtime.py", "task.json"}));
  // A link left in place is replaced by the file itself.
  fs::remove(taskFolder + "/task.json");
  fs::create_symlink(outside.file("secret"), taskFolder + "/task.json");
  ASSERT_EQ(command().error, "");
  EXPECT_FALSE(fs::is_symlink(taskFolder + "/task.json"));
  EXPECT_NE(readFile(taskFolder + "/task.json").find("\"task\""), std::string::npos);
  EXPECT_EQ(readFile(outside.file("secret")), "secret");
}

TEST_F(BlockRunnerTest, DirectPythonCommandAndEnvironment) {
  spec.pythonCommand = {"/usr/bin/py", "-3"};
  spec.block["env"] = parseJsonText(R"({"TARNIX_MODE": "fast", "OTHER": "x", "TARNIX_A=B": "y", "TARNIX_OBJ": {}})");
  spec.env["TARNIX_DATASET_TARGET"] = "/srv/out/set1";
  const BlockCommand c = command({{"TARNIX_JOB_ID", "41"}, {"PYTHONUNBUFFERED", "0"}});
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.program, "/usr/bin/py");
  // The first item of pythonCommand is the program; the rest come before -u and the runtime file.
  EXPECT_EQ(c.arguments, (std::vector<std::string>{"-3", "-u", "tarnix_runtime.py"}));
  EXPECT_EQ(c.containerName, "");
  const std::string temp = dir.file("data/tmp");
  // Here OTHER, TARNIX_A=B and the object-valued TARNIX_OBJ are dropped; the task's
  // PYTHONUNBUFFERED of 0 is overridden by 1; and TEMP, TMP and TMPDIR point at data/tmp, which is
  // created.
  const std::map<std::string, std::string> expected = {
      {"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"},
      {"TARNIX_DATASET_TARGET", "/srv/out/set1"}, {"TARNIX_JOB_ID", "41"}, {"TARNIX_MODE", "fast"},
      {"TARNIX_WORKER_EXE", "/opt/tarnix/tarnix-worker"}, {"TEMP", temp}, {"TMP", temp}, {"TMPDIR", temp}};
  EXPECT_EQ(c.environment, expected);
  EXPECT_TRUE(fs::is_directory(temp));

  // A data root where no "tmp" folder can be made leaves the worker's own.
  writeFile(dir.file("plain"), "x");
  spec.dataRoot = dir.file("plain");
  // A data root that is a plain file, or an empty data root, gives no temporary-folder variables.
  EXPECT_EQ(command().environment.count("TEMP"), 0u);
  spec.dataRoot = "";
  EXPECT_EQ(command().environment.count("TMPDIR"), 0u);

  // No Python and no Docker: nothing is written.
  fs::remove_all(taskFolder);
  fs::create_directories(taskFolder);
  spec.pythonCommand.clear();
  // Without a Python command the error comes back before anything is written to the task folder.
  EXPECT_EQ(command().error,
            "Python 3 is not installed on this machine (or not on the PATH). Install it from "
            "https://www.python.org/downloads/, then restart the Tarnix worker.");
  EXPECT_TRUE(fs::is_empty(taskFolder));
}

// Real runs: this machine's Python directly, and the fake Docker client.
class BlockRunTest : public BlockRunnerTest {
 protected:
  BlockRunTest() {
    // The block reads task.json, prints a progress line and stderr text, and writes one output
    // plus a __pycache__ file that must not count as a result.
    spec.block["files"]["block.py"] =
        "import json, os, sys\n"
        "task = json.load(open('task.json'))\n"
        "print('index', task['task']['index'], 'mode', os.environ.get('TARNIX_MODE'))\n"
        "print('::progress 50 half way')\n"
        "print('oops', file=sys.stderr)\n"
        "os.makedirs('outputs/images', exist_ok=True)\n"
        "open('outputs/images/a.txt', 'w').write('A')\n"
        "os.makedirs('__pycache__', exist_ok=True)\n"
        "open('__pycache__/x.pyc', 'w').write('')\n";
    spec.block["env"] = parseJsonText(R"({"TARNIX_MODE": "fast"})");
    // The fake client appends each call it gets as one JSON line to the file named by
    // FAKE_DOCKER_LOG, and dockerCalls reads those lines back.
    runner.dockerProgram = fakeDockerFolder() + "/docker";
    ::setenv("FAKE_DOCKER_LOG", dir.file("docker.jsonl").c_str(), 1);
  }
  // The variable is process-wide, so it is removed when the fixture ends.
  ~BlockRunTest() override { ::unsetenv("FAKE_DOCKER_LOG"); }

  std::vector<Json::Value> dockerCalls() const {
    std::vector<Json::Value> calls;
    if (!fs::exists(dir.file("docker.jsonl"))) return calls;
    std::istringstream lines(readFile(dir.file("docker.jsonl")));
    for (std::string line; std::getline(lines, line);) calls.push_back(parseJsonText(line));
    return calls;
  }

  NativeRunner runner;
};

TEST_F(BlockRunTest, BlockRunsWithPythonAndInDocker) {
  for (const std::string runnerName : {"python", "docker"}) {
    SCOPED_TRACE(runnerName);
    spec.blockRunner = runnerName;
    context.clear();
    const RunResult r = runner.run(spec, context);
    EXPECT_EQ(r.status, RunStatus::Succeeded) << r.error;
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.outputs.size(), 1u);  // the support files, task.json and __pycache__ are not results
    EXPECT_EQ(r.outputs[0].path, "outputs/images/a.txt");
    EXPECT_TRUE(context.has("stdout: index 0 mode fast"));
    EXPECT_TRUE(context.has("stderr: oops"));
    EXPECT_TRUE(context.has("progress: 50 half way"));
    const std::string with = runnerName == "docker" ? "Docker" : "python3";
    EXPECT_TRUE(context.has("system: Starting block \"Resize\" with " + with + " in " + taskFolder));
  }
  // Only the docker round calls the client, once, with "run".
  const auto calls = dockerCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"][0].asString(), "run");
  // The client sees the host task folder and not /job, because the environment carries the
  // unmapped task variables.
  EXPECT_EQ(calls[0]["env"]["TARNIX_JOB_DIR"].asString(), taskFolder);  // the client's own environment
}

TEST_F(BlockRunTest, CancelledBlockLeavesNoProcessAndNoContainer) {
  // One child stays with the block and one starts a new session; after cancelling, the test checks
  // that both are gone.
  spec.block["files"]["block.py"] =
      "import os, subprocess, sys, time\n"
      "a = subprocess.Popen(['sleep', '60'])\n"
      "b = subprocess.Popen(['sleep', '60'], start_new_session=True)\n"
      "open('pids.txt', 'w').write('%d %d' % (a.pid, b.pid))\n"
      "print('started', flush=True)\n"
      "time.sleep(60)\n";
  for (const std::string runnerName : {"python", "docker"}) {
    SCOPED_TRACE(runnerName);
    spec.blockRunner = runnerName;
    fs::remove(taskFolder + "/pids.txt");
    context.clear();
    context.cancel = false;
    // The canceller waits for the first line, so the cancel arrives while the block is running.
    std::thread canceller([this] {
      (void)eventually([this] { return context.has("stdout: started"); }, std::chrono::seconds(30),
                       "the block's first line");
      context.cancel = true;
    });
    const RunResult r = runner.run(spec, context);
    canceller.join();
    EXPECT_EQ(r.status, RunStatus::Canceled);
    EXPECT_EQ(r.error, "");
    std::istringstream pids(readFile(taskFolder + "/pids.txt"));
    int a = 0, b = 0;
    pids >> a >> b;
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // kill with signal 0 sends nothing and fails when no such process exists.
    EXPECT_NE(::kill(a, 0), 0);
    EXPECT_NE(::kill(b, 0), 0);
  }
  // The container that a killed client may leave is removed.
  const auto calls = dockerCalls();
  // Two calls: the docker round's run, and the rm -f after cancelling.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(toCompactJson(calls[1]["args"]), R"(["rm","-f","tarnix-task-812-2"])");
}

TEST_F(BlockRunTest, DockerBlockPastItsTimeLimitIsRemovedToo) {
  spec.blockRunner = "docker";
  spec.maxRuntimeMin = 1;
  spec.block["files"]["block.py"] = "import time\ntime.sleep(60)\n";
  // The test override cuts the limit to 1 s, while the message still reports maxRuntimeMin.
  runner.timeLimitSecondsForTesting = 1;
  const RunResult r = runner.run(spec, context);
  EXPECT_EQ(r.error, "Stopped after the maximum runtime of 1 min.");
  // (the client may be stopped before it could note its own call)
  ASSERT_FALSE(dockerCalls().empty());
  EXPECT_EQ(toCompactJson(dockerCalls().back()["args"]), R"(["rm","-f","tarnix-task-812-2"])");

  // A block that fails on its own leaves its container to Docker's "--rm".
  fs::remove(dir.file("docker.jsonl"));
  spec.block["files"]["block.py"] = "raise SystemExit(3)\n";
  // With the override cleared, the block ends by itself with exit code 3 well within the 1-minute
  // limit.
  runner.timeLimitSecondsForTesting = 0;
  const RunResult failed = runner.run(spec, context);
  EXPECT_EQ(failed.error, "The job's program ended with exit code 3.");
  // Only the run call is logged, with no rm -f after a block that ended by itself.
  ASSERT_EQ(dockerCalls().size(), 1u);
  EXPECT_EQ(dockerCalls()[0]["args"][0].asString(), "run");
}

}  // namespace
}  // namespace tarnix::test

/*
 * Tests the native runner, which runs a task by starting the worker's own program with preset
 * arguments. presetArguments maps a spec's preset code and params to that command line, and
 * taskEnvironment builds the TARNIX_* variables. listOutputFiles collects the files left in the
 * task folder as the run's outputs. The RunnerTest fixture swaps the program for a shell script
 * and captures what the run reports in a RecordingContext: the running call, log lines, progress
 * and telemetry. Each run test checks the status, exit code and error text of the RunResult.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "recording_context.h"
#include "runners/runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

// Job 41, task 812 of the "sweep-demo" preset. The kind is left unset, which the environment test
// sees as "run".
JobSpec sweepSpec() {
  JobSpec spec;
  spec.jobId = 41;
  spec.taskId = 812;
  spec.presetCode = "sweep-demo";
  return spec;
}

// A refused spec fails the calling test, but the arguments filled so far are still returned, so
// the comparison after it shows the difference too.
std::vector<std::string> argumentsOf(const JobSpec& spec, const std::string& folder = "/t") {
  std::vector<std::string> args;
  EXPECT_TRUE(presetArguments(spec, folder, args));
  return args;
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

TEST(PresetTable, NamesAndCodes) {
  NativeRunner runner;
  EXPECT_EQ(runner.name(), "native");
  // Only the presets a spec may name are listed; "sweep-combine" is reached only through a combine
  // job, as a later test shows.
  EXPECT_EQ(runner.presets(), (std::vector<std::string>{"gpu-benchmark", "sweep-demo"}));
}

// Read from the cases: scenarios is clamped to 1..1000000 with a default of 400, and trials to
// 1..10000 with a default of 100. The seed passes unclamped as a 64-bit value, with a default of
// 1. wind_max is printed with six decimals, so 12.5 becomes "12.500000". Fractions are cut, so
// trials 7.9 gives 7, while 1e300 clamps to 1000000. The index and count flags come from the spec,
// not from the params.
TEST(PresetTable, ParametersAreClampedAndFormatted) {
  struct Case {
    const char* params;
    std::vector<std::string> expected;  // the arguments after "task", "sweep"
  };
  const std::vector<Case> cases = {
      {"{}",
       {"--index", "2", "--count", "8", "--scenarios", "400", "--seed", "1", "--wind-max", "15.000000", "--trials",
        "100"}},
      {R"({"scenarios": 0, "trials": 50000, "wind_max": 12.5, "seed": -7})",
       {"--index", "2", "--count", "8", "--scenarios", "1", "--seed", "-7", "--wind-max", "12.500000", "--trials",
        "10000"}},
      {R"({"scenarios": 5000000, "trials": 0, "seed": 123456789012})",
       {"--index", "2", "--count", "8", "--scenarios", "1000000", "--seed", "123456789012", "--wind-max",
        "15.000000", "--trials", "1"}},
      // Values of the wrong type fall back to the defaults instead of failing the task.
      {R"({"scenarios": "many", "trials": [3], "wind_max": "x", "seed": {"a": 1}})",
       {"--index", "2", "--count", "8", "--scenarios", "400", "--seed", "1", "--wind-max", "15.000000", "--trials",
        "100"}},
      {R"({"scenarios": 1e300, "trials": 7.9})",
       {"--index", "2", "--count", "8", "--scenarios", "1000000", "--seed", "1", "--wind-max", "15.000000",
        "--trials", "7"}},
      // Present but null: converted to 0 and then clamped; only missing members get the defaults.
      {R"({"scenarios": null, "trials": null, "wind_max": null, "seed": null})",
       {"--index", "2", "--count", "8", "--scenarios", "1", "--seed", "0", "--wind-max", "0.000000", "--trials",
        "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    JobSpec spec = sweepSpec();
    spec.index = 2;
    spec.count = 8;
    spec.params = parse(c.params);
    std::vector<std::string> expected = {"task", "sweep"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(argumentsOf(spec), expected);
  }
}

// duration_s is clamped to 5..3600 with a default of 60, and precision defaults to "fp32". A null
// duration becomes 0 and clamps up to 5. A null precision becomes an empty string, since only
// missing members get the defaults.
TEST(PresetTable, BenchmarkDurationAndPrecision) {
  struct Case {
    const char* params;
    std::string duration;
    std::string precision;
  };
  for (const auto& c : std::vector<Case>{{R"({"duration_s": 2})", "5", "fp32"},
                                         {R"({"duration_s": 10000, "precision": "fp16"})", "3600", "fp16"},
                                         {"{}", "60", "fp32"},
                                         {R"({"duration_s": "long", "precision": []})", "60", "fp32"},
                                         {R"({"duration_s": null, "precision": null})", "5", ""}}) {
    SCOPED_TRACE(c.params);
    JobSpec spec;
    spec.presetCode = "gpu-benchmark";
    spec.kind = "combine";  // runs the benchmark like any other task
    spec.params = parse(c.params);
    EXPECT_EQ(argumentsOf(spec),
              (std::vector<std::string>{"task", "benchmark", "--duration", c.duration, "--precision", c.precision}));
  }
}

// For a combine job the "sweep-demo" preset runs "sweep-combine" on the "inputs" folder inside the
// given task folder. Naming "sweep-combine" as the preset itself is refused.
TEST(PresetTable, CombineReadsTheInputsFolderAndUnknownPresetsAreRefused) {
  JobSpec spec = sweepSpec();
  spec.kind = "combine";
  EXPECT_EQ(argumentsOf(spec, "/data/jobs/41/combine-1"),
            (std::vector<std::string>{"task", "sweep-combine", "--inputs", "/data/jobs/41/combine-1/inputs"}));
  spec.presetCode = "sweep-combine";
  std::vector<std::string> args;
  EXPECT_FALSE(presetArguments(spec, "/t", args));
}

// The spec's own env entries win over the values the runner sets for TARNIX_GPUS and
// CUDA_VISIBLE_DEVICES, even with gpus set to 2. TARNIX_PARAMS is compact JSON with sorted keys
// ("a" before "b"), and non-ASCII text is kept as is. The map must match exactly, so no other
// variable may be added.
TEST(TaskEnvironment, SpecEnvironmentWins) {
  JobSpec spec = sweepSpec();
  spec.gpus = 2;
  spec.index = 1;
  spec.count = 3;
  spec.workerName = "box";
  spec.params = parse(R"({"b": 1.5, "a": "é"})");
  spec.env["TARNIX_GPUS"] = "0,1";
  spec.env["CUDA_VISIBLE_DEVICES"] = "1";
  const auto env = taskEnvironment(spec, "/t/f", "/d");
  const std::map<std::string, std::string> expected = {
      {"CUDA_VISIBLE_DEVICES", "1"},     {"TARNIX_DATA_DIR", "/d"},          {"TARNIX_GPUS", "0,1"},
      {"TARNIX_JOB_DIR", "/t/f"},        {"TARNIX_JOB_ID", "41"},            {"TARNIX_PARAMS", "{\"a\":\"é\",\"b\":1.5}"},
      {"TARNIX_TASK_COUNT", "3"},        {"TARNIX_TASK_INDEX", "1"},         {"TARNIX_TASK_KIND", "run"},
      {"TARNIX_WORKER_NAME", "box"}};
  EXPECT_EQ(env, expected);
}

// Each file holds as many bytes as its name has characters, so a size can be checked against
// strlen. Left out are the "inputs" folder, "block.py", "tarnix_runtime.py", "tarnix_llm.py" and
// "task.json". Also left out are the top-level "dataset-a.json" (the one in "sub" is kept), every
// "__pycache__/" path and the symlink. Paths are relative and sorted by byte value, so "Z.txt"
// comes first.
TEST(ListOutputFiles, LeavesOutInputsSupportFilesAndTopLevelFileLists) {
  TempDir dir;
  const std::string root = dir.path();
  for (const char* name : {"results.csv", "inbox.jsonl", "inputs/a.csv", "outputs/__pycache__/m.pyc", "block.py",
                           "tarnix_runtime.py", "tarnix_llm.py", "task.json", "dataset-a.json", "sub/dataset-a.json",
                           "outputs/img/b.png", "Z.txt", "lib__pycache__/c.pyc", "a/__pycache__/d/e.pyc",
                           "__pycache__x/kept.txt", "__pycache__.txt"}) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    writeFile(root + "/" + name, std::string(std::strlen(name), 'x'));
  }
  fs::create_symlink("/etc/hostname", root + "/link.txt");  // not a file of the task
  const auto files = listOutputFiles(root);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Any path containing "__pycache__/" is left out, whatever comes before it in its folder's name.
  EXPECT_EQ(paths, (std::vector<std::string>{"Z.txt", "__pycache__.txt", "__pycache__x/kept.txt", "inbox.jsonl",
                                             "outputs/img/b.png", "results.csv", "sub/dataset-a.json"}));
  // Index 5 of the sorted list is "results.csv", 11 bytes.
  EXPECT_EQ(files[5].size, std::strlen("results.csv"));

  // An empty folder and a path that does not exist both give an empty list.
  TempDir empty;
  EXPECT_TRUE(listOutputFiles(empty.path()).empty());
  EXPECT_TRUE(listOutputFiles(empty.file("missing")).empty());
}

// Each test gets a fresh task folder and a separate folder for the script, so files the program
// writes never mix with the script. The context uses the task folder, with "/data/root" as the
// data folder.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : context(dir.path(), "/data/root") {}

  // A stand-in for the worker's own program.
  void program(const std::string& body) {
    writeScript(tools.file("prog.sh"), "#!/bin/sh\n" + body);
    runner.ownProgram = tools.file("prog.sh");
  }

  TempDir dir;    // the task folder
  TempDir tools;  // the stand-in program
  RecordingContext context;
  NativeRunner runner;
};

// Both refusals happen before any process starts: exit code -1, no log line and no running report.
// A spec with a block takes the Python path instead of the preset table, and here it is expected
// to fail on finding no Python.
TEST_F(RunnerTest, UnknownPresetAndBlocksWithoutPythonFailWithoutStarting) {
  JobSpec spec = sweepSpec();
  spec.presetCode = "llm-train";
  RunResult r = runner.run(spec, context);
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "This worker version cannot run the preset \"llm-train\" yet.");

  spec.block = parse(R"({"title": "Resize", "files": {}})");
  r = runner.run(spec, context);
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.error,
            "Python 3 is not installed on this machine (or not on the PATH). Install it from "
            "https://www.python.org/downloads/, then restart the Tarnix worker.");
  EXPECT_TRUE(context.logLines().empty());
  EXPECT_EQ(context.runningCalls(), 0);
}

// The script runs in the task folder with the task's environment, so its first line shows the
// folder, job id 41 and the compact params. "out" plus echo's newline makes results.csv 4 bytes.
// The runner's own first log line is a "system" line naming the preset and the folder. The
// telemetry text reaches the context exactly as printed, space included.
TEST_F(RunnerTest, LinesBecomeLogProgressAndTelemetry) {
  program(
      "echo \"dir=$PWD job=$TARNIX_JOB_ID params=$TARNIX_PARAMS\"\n"
      "echo '::progress 40 half way'\n"
      "echo '::telemetry {\"loss\": 1}'\n"
      "echo oops >&2\n"
      "echo out > results.csv\n");
  JobSpec spec = sweepSpec();
  spec.params = parse(R"({"trials": 2})");
  const RunResult r = runner.run(spec, context);
  EXPECT_EQ(r.status, RunStatus::Succeeded);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.outputs[0].path, "results.csv");
  EXPECT_EQ(r.outputs[0].size, 4u);
  EXPECT_EQ(context.runningCalls(), 1);
  const auto lines = context.logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"system", "Starting sweep-demo in " + dir.path()}));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::pair<std::string, std::string>{"stdout", "dir=" + dir.path() +
                                                                        " job=41 params={\"trials\":2}"}),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::pair<std::string, std::string>{"stderr", "oops"}),
            lines.end());
  EXPECT_EQ(context.progressed(), (std::vector<std::pair<int, std::string>>{{40, "half way"}}));
  EXPECT_EQ(context.telemetryItems(), (std::vector<std::string>{"{\"loss\": 1}"}));
}

// timeLimitSecondsForTesting sets the limit in seconds, while the message still names
// spec.maxRuntimeMin. A 1 s limit therefore stops "exec sleep 30" early and reports "1 min" with
// exit code 1. A non-zero exit fails the task, with its code in the message.
TEST_F(RunnerTest, StatusRules) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t limitSeconds;
    RunStatus status;
    int exitCode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit code", "echo part > part.csv\nexit 3\n", 0, RunStatus::Failed, 3, "The job's program ended with exit code 3."},
      {"time limit", "exec sleep 30\n", 1, RunStatus::Failed, 1, "Stopped after the maximum runtime of 1 min."},
      {"silent", "exit 0\n", 0, RunStatus::Succeeded, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingContext ctx(dir.path(), "/data/root");
    program(c.body);
    runner.timeLimitSecondsForTesting = c.limitSeconds;
    JobSpec spec = sweepSpec();
    spec.maxRuntimeMin = 1;
    const RunResult r = runner.run(spec, ctx);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(ctx.runningCalls(), 1);  // also for a program that printed nothing
  }
  // The files present at the end are listed, whatever the status.
  EXPECT_EQ(listOutputFiles(dir.path()).size(), 1u);  // part.csv
}

// The script starts a background sleep, writes its pid and prints "started". A second thread waits
// up to 20 s for that line before setting the cancel flag, so the cancel arrives while the program
// is still running.
TEST_F(RunnerTest, CancelEndsTheProgramAndEverythingItStarted) {
  program("sleep 30 &\necho $! > child.pid\necho started\nwait\n");
  std::thread canceller([&] {
    (void)eventually(
        [&] {
          const auto lines = context.logLines();
          return !lines.empty() && lines.back().second == "started";
        },
        std::chrono::seconds(20), "the program's first line");
    context.cancel.store(true);
  });
  const RunResult r = runner.run(sweepSpec(), context);
  canceller.join();
  EXPECT_EQ(r.status, RunStatus::Canceled);
  EXPECT_EQ(r.error, "");
  // Signal 0 only checks whether the pid exists, so a failing kill shows the child was ended along
  // with the program.
  const int pid = std::stoi(readFile(dir.file("child.pid")));
  EXPECT_NE(::kill(pid, 0), 0);  // the background sleep is gone too
}

TEST_F(RunnerTest, AProgramThatCannotStartFails) {
  runner.ownProgram = dir.file("missing-program");
  const RunResult r = runner.run(sweepSpec(), context);
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.exitCode, -1);
  // rfind from position 0 can match only at the start. This checks that the error begins with
  // "cannot start", the path and "(error ", whatever error text follows.
  EXPECT_EQ(r.error.rfind("cannot start " + dir.file("missing-program") + " (error ", 0), 0u) << r.error;
  EXPECT_TRUE(r.outputs.empty());
}

}  // namespace
}  // namespace tarnix::test

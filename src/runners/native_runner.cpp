/*
 * Turns a claimed task into a child process and a RunResult. run either takes a blueprint block's
 * Python or Docker command from blockCommand, or builds this program's own `task` sub-command for
 * a built-in preset from clamped parameters. It then adds the TARNIX_ environment and runs the
 * child under the task's cancel flag and time limit. Output lines go through a LineProtocol into
 * the RunContext. Afterwards the container of a stopped Docker run is removed, result files are
 * listed and the ending is mapped to a status and a message.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "config/json.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runners/block_runner.h"
#include "runners/line_protocol.h"
#include "runners/runner.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

// A presetCode that matches neither of these is refused by run with an error.
const char* const kBenchmarkPreset = "gpu-benchmark";
const char* const kSweepPreset = "sweep-demo";

// Parameters are read by type as the JSON library converts them: a missing one gives the
// default, null converts to 0, "" or false; a value of another kind (text for a number, an array,
// an object) also gives the default, since converting it would throw.

// A number from the parameters, clamped to lo..hi.
std::int64_t integerParam(const Json::Value& params, const char* key, std::int64_t fallback, std::int64_t lo,
                          std::int64_t hi) {
  if (!params.isObject() || !params.isMember(key)) return fallback;
  const Json::Value& v = params[key];
  std::int64_t value = fallback;
  if (v.isNull()) {
    // Null counts as 0 before clamping, so scenarios null gives 1.
    value = 0;
  } else if (v.isBool()) {
    value = v.asBool() ? 1 : 0;
  } else if (v.isInt64()) {
    value = v.asInt64();
  } else if (v.isUInt64()) {
    // Reached only for whole numbers above the int64 range, because isInt64 is tested first; they
    // end up as hi.
    value = std::numeric_limits<std::int64_t>::max();
  } else if (v.isDouble()) {
    const double d = v.asDouble();
    // The bounds are tested on the double because casting a double outside the int64 range is
    // undefined; duration_s 2.9 gives 5, and 30.7 gives 30.
    if (!std::isfinite(d)) return fallback;
    if (d <= static_cast<double>(lo)) return lo;
    if (d >= static_cast<double>(hi)) return hi;
    value = static_cast<std::int64_t>(d);  // towards zero, as the JSON library converts
  }
  // Text, arrays and objects leave the fallback here, and it is clamped, unlike the fallback for a
  // missing key.
  return std::clamp(value, lo, hi);
}

double doubleParam(const Json::Value& params, const char* key, double fallback) {
  if (!params.isObject() || !params.isMember(key)) return fallback;
  const Json::Value& v = params[key];
  // Null reads as 0.0 and true as 1.0.
  if (v.isNull() || v.isNumeric() || v.isBool()) return v.asDouble();
  return fallback;
}

std::string textParam(const Json::Value& params, const char* key, const std::string& fallback) {
  if (!params.isObject() || !params.isMember(key)) return fallback;
  const Json::Value& v = params[key];
  // Null gives empty text, not the fallback, so precision null passes an empty --precision value.
  if (v.isNull()) return "";
  return scalarText(v).value_or(fallback);
}

// A container that may outlive its stopped client: "docker rm -f NAME", its result ignored.
void removeContainer(const std::string& docker, const std::string& container) {
  platform::ChildOptions options;
  options.program = docker;
  options.arguments = {"rm", "-f", container};
  // The flag is never set, so only the 60 second limit can cut the removal short.
  options.timeoutSeconds = 60;
  const platform::CancelFlag never;
  (void)platform::runChild(options, [](const std::string&, const std::string&) {}, never);
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::vector<std::string> NativeRunner::presets() const { return {kBenchmarkPreset, kSweepPreset}; }

bool presetArguments(const JobSpec& spec, const std::string& taskFolder, std::vector<std::string>& arguments) {
  const Json::Value& p = spec.params;
  // For example duration_s 1 gives --duration 5, and a missing precision gives fp32.
  if (spec.presetCode == kBenchmarkPreset) {
    arguments = {"task",
                 "benchmark",
                 "--duration",
                 std::to_string(integerParam(p, "duration_s", 60, 5, 3600)),
                 "--precision",
                 textParam(p, "precision", "fp32")};
    return true;
  }
  if (spec.presetCode != kSweepPreset) return false;
  // A combine step of the sweep gets only the path of its task folder's inputs folder.
  if (spec.kind == "combine") {
    arguments = {"task", "sweep-combine", "--inputs", platform::utf8FromPath(platform::pathFromUtf8(taskFolder) / "inputs")};
    return true;
  }
  char wind[512];
  // %f prints six decimals, so the default 15 becomes 15.000000.
  std::snprintf(wind, sizeof wind, "%f", doubleParam(p, "wind_max", 15));
  arguments = {"task",
               "sweep",
               "--index",
               std::to_string(spec.index),
               "--count",
               std::to_string(spec.count),
               "--scenarios",
               std::to_string(integerParam(p, "scenarios", 400, 1, 1000000)),
               "--seed",
               std::to_string(integerParam(p, "seed", 1, kInt64Min, kInt64Max)),
               "--wind-max",
               wind,
               "--trials",
               std::to_string(integerParam(p, "trials", 100, 1, 10000))};
  return true;
}

std::map<std::string, std::string> taskEnvironment(const JobSpec& spec, const std::string& taskFolder,
                                                   const std::string& dataRoot) {
  std::map<std::string, std::string> env;
  env["TARNIX_JOB_ID"] = std::to_string(spec.jobId);
  env["TARNIX_JOB_DIR"] = taskFolder;
  env["TARNIX_DATA_DIR"] = dataRoot;
  env["TARNIX_PARAMS"] = toCompactJson(spec.params);
  env["TARNIX_GPUS"] = std::to_string(spec.gpus);
  env["TARNIX_TASK_INDEX"] = std::to_string(spec.index);
  env["TARNIX_TASK_COUNT"] = std::to_string(spec.count);
  env["TARNIX_TASK_KIND"] = spec.kind;
  env["TARNIX_WORKER_NAME"] = spec.workerName;
  // Applied last, so spec.env replaces a TARNIX_ variable of the same name.
  for (const auto& [name, value] : spec.env) env[name] = value;
  return env;
}

const char* runStatusName(RunStatus status) {
  switch (status) {
    case RunStatus::Succeeded: return "succeeded";
    case RunStatus::Canceled: return "canceled";
    case RunStatus::Failed: break;
  }
  return "failed";
}

RunResult NativeRunner::run(const JobSpec& spec, RunContext& context) {
  RunResult result;
  const std::string taskFolder = context.taskFolder();

  platform::ChildOptions options;
  options.environment = taskEnvironment(spec, taskFolder, context.dataRoot());
  options.workingFolder = taskFolder;
  // The value is widened before multiplying, so minutes times 60 is computed in 64 bits; a test
  // limit above 0 takes precedence.
  options.timeoutSeconds = timeLimitSecondsForTesting > 0 ? timeLimitSecondsForTesting
                                                          : static_cast<std::int64_t>(spec.maxRuntimeMin) * 60;
  std::string container;  // the Docker container of a block run in Docker
  if (spec.block.isObject()) {
    BlockHost host = currentBlockHost();
    if (!dockerProgram.empty()) host.dockerProgram = dockerProgram;
    // Its environment replaces the one built above; an error ends the run as Failed with exit code
    // -1 and nothing started.
    BlockCommand block = blockCommand(spec, taskFolder, options.environment, host, context);
    if (!block.error.empty()) {
      result.error = block.error;
      return result;
    }
    options.program = block.program;
    options.arguments = std::move(block.arguments);
    options.environment = std::move(block.environment);
    container = block.containerName;
    // The log line names Docker for a Docker block, otherwise the first word of the Python
    // command.
    const std::string with = spec.blockRunner == "docker" ? std::string("Docker") : spec.pythonCommand.front();
    context.log("system", "Starting " + taskLabel(spec) + " with " + with + " in " + taskFolder);
  } else {
    if (!presetArguments(spec, taskFolder, options.arguments)) {
      result.error = "This worker version cannot run the preset \"" + spec.presetCode + "\" yet.";
      return result;
    }
    options.program = ownProgram.empty() ? WorkerPaths::selfExecutable() : ownProgram;
    context.log("system", "Starting " + spec.presetCode + " in " + taskFolder);
  }

  // The callbacks of the stdout and stderr readers share this object, which lives for this run
  // only.
  LineProtocol lines(context);
  const platform::ChildResult child = platform::runChild(
      options, [&lines](const std::string& stream, const std::string& line) { lines.handle(stream, line); },
      context.cancelFlag());
  if (!child.started) {
    result.error = child.error;
    return result;
  }
  // A run that printed nothing still reports running before its result.
  if (!lines.runningReported()) context.running();
  // Removal is attempted only after a cancel or a timeout, and the run's own program is passed as
  // the Docker client.
  if (!container.empty() && (child.canceled || child.timedOut)) removeContainer(options.program, container);
  result.exitCode = child.exitCode;
  result.outputs = listOutputFiles(taskFolder);
  // Cancel wins over the time limit, and both win over the exit code; outputs were listed for
  // every started run.
  if (child.canceled) {
    result.status = RunStatus::Canceled;
  } else if (child.timedOut) {
    result.error = "Stopped after the maximum runtime of " + std::to_string(spec.maxRuntimeMin) + " min.";
  } else if (child.exitCode != 0) {
    result.error = "The job's program ended with exit code " + std::to_string(child.exitCode) + ".";
  } else {
    result.status = RunStatus::Succeeded;
  }
  return result;
}

std::vector<OutputFile> listOutputFiles(const std::string& taskFolder) {
  static const std::string kPycache = "__pycache__";
  std::vector<OutputFile> files;
  // Listed from the open folders themselves: a link is never entered nor taken for a result.
  const platform::FolderBeneath root(taskFolder, false);
  (void)root.walk("", [&](const platform::FolderBeneath::Entry& entry) {
    const std::string& rel = entry.relative;
    if (entry.info.kind == platform::EntryKind::Folder) {
      // Every path below a folder whose name ends in "__pycache__" contains "__pycache__/".
      const bool pycache = entry.name.size() >= kPycache.size() &&
                           entry.name.compare(entry.name.size() - kPycache.size(), kPycache.size(), kPycache) == 0;
      // rel is relative to the task folder, so only the top-level inputs folder is skipped, while
      // __pycache__ folders are skipped at any depth.
      return rel == "inputs" || pycache ? platform::FolderBeneath::Step::Next : platform::FolderBeneath::Step::Enter;
    }
    if (entry.info.kind != platform::EntryKind::File) return platform::FolderBeneath::Step::Next;
    // Support files are skipped only at the top, so sub/task.json is listed.
    if (rel == "block.py" || rel == "tarnix_runtime.py" || rel == "tarnix_llm.py" || rel == "task.json") {
      return platform::FolderBeneath::Step::Next;
    }
    // dataset-a.txt at the top is left out, while out/dataset-a.txt is kept.
    if (rel.rfind("dataset-", 0) == 0 && rel.find('/') == std::string::npos) return platform::FolderBeneath::Step::Next;
    files.push_back({rel, entry.info.size});
    return platform::FolderBeneath::Step::Next;
  });
  // Paths sort in byte order, so "B.txt" comes before "a.txt".
  std::sort(files.begin(), files.end(), [](const OutputFile& a, const OutputFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace tarnix

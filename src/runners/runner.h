#pragma once

// Runners: what turns a claimed task into a running program and its result.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "jobs/job_document.h"
#include "runners/run_context.h"

namespace tarnix {

// One result file in a task folder.
struct OutputFile {
  std::string path;        // relative to the task folder, "/" separators, UTF-8
  std::uint64_t size = 0;  // bytes
};

// How a task's run ended.
enum class RunStatus { Failed, Succeeded, Canceled };
// "failed", "succeeded" or "canceled", as the finish request names it.
const char* runStatusName(RunStatus status);

struct RunResult {
  RunStatus status = RunStatus::Failed;
  std::int32_t exitCode = -1;  // -1 when the program never ran
  std::string error;           // why the task failed, for the user
  std::vector<OutputFile> outputs;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> presets() const = 0;
  // Blocks until the task's program has ended. May run on several task threads at once.
  virtual RunResult run(const JobSpec& spec, RunContext& context) = 0;
};

// Runs the built-in presets with this program's own `task` sub-commands, and blueprint blocks
// with Python, directly or in Docker.
class NativeRunner : public Runner {
 public:
  std::string name() const override { return "native"; }
  std::vector<std::string> presets() const override;
  RunResult run(const JobSpec& spec, RunContext& context) override;

  // Tests only: the program started for presets (empty: this program), and a time limit in
  // seconds that replaces the job's maximum runtime (0: the job's).
  std::string ownProgram;
  std::int64_t timeLimitSecondsForTesting = 0;
  // The Docker client of blocks run in Docker (empty: "docker" on the PATH).
  std::string dockerProgram;
};

// The program arguments of a preset task, or false when the preset is not one of this worker's.
// taskFolder is the task folder as UTF-8 text (a combine step reads its "inputs" folder).
bool presetArguments(const JobSpec& spec, const std::string& taskFolder, std::vector<std::string>& arguments);

// The environment a task's program gets on top of the worker's own.
std::map<std::string, std::string> taskEnvironment(const JobSpec& spec, const std::string& taskFolder,
                                                   const std::string& dataRoot);

// Result files of a task folder, sorted by path; the inputs, the block's support files and
// dataset file lists at the top of the folder are left out.
std::vector<OutputFile> listOutputFiles(const std::string& taskFolder);

}  // namespace tarnix

// libFuzzer target: the task document of a claim. A document the worker takes is turned into
// what a block needs (its files and "task.json" in the task folder, its environment, its
// container name); nothing of it may be written outside the task folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/json.h"
#include "fuzz_support.h"
#include "jobs/job_document.h"
#include "jobs/reporter.h"
#include "net/api_client.h"
#include "runners/block_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (tarnix::fuzz::quietLog(), true);
  (void)quiet;
  Json::Value document;
  if (!tarnix::parseJson(tarnix::fuzz::textOf(data, size), document)) return 0;
  tarnix::JobSpec spec;
  if (!tarnix::parseJobSpec(document, spec)) return 0;
  if (tarnix::taskLabel(spec).empty()) std::abort();
  if (!spec.block.isObject()) return 0;

  const std::string scratch = tarnix::fuzz::scratchFolder("job");
  const std::string taskFolder = scratch + "/jobs/job-1/task";
  std::filesystem::create_directories(taskFolder);
  tarnix::platform::CancelFlag cancel{false};
  // The reporter only writes here: its client never sends.
  static const tarnix::WorkerConfig config;
  const tarnix::ApiClient client(config);
  tarnix::Reporter context(client, spec, cancel, taskFolder, scratch);
  tarnix::BlockHost host;
  host.selfExecutable = "/usr/bin/true";
  tarnix::blockCommand(spec, taskFolder, {}, host, context);
  tarnix::blockEnvironment(spec, scratch + "/jobs/job-1", true);
  tarnix::taskDescription(spec, scratch + "/jobs/job-1");
  if (tarnix::containerName(spec).empty()) std::abort();

  // Only the task folder's own parents are outside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch)) {
    const std::string path = entry.path().string();
    if (path.rfind(taskFolder, 0) == 0) continue;
    if (taskFolder.rfind(path, 0) != 0 || !entry.is_directory()) std::abort();
  }
  return 0;
}

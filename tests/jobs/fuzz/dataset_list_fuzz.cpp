// libFuzzer target: the file list of a dataset input, as a block brings it, downloaded by the
// worker file by file from a server on 127.0.0.1 into the task folder. Whatever paths, sizes and
// ids the list holds, every file lands whole inside the dataset's folder and nothing else is touched.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "answer_server.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "jobs/datasets.h"
#include "jobs/job_document.h"
#include "jobs/reporter.h"
#include "net/api_client.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  tarnix::fuzz::AnswerServer server;
  tarnix::WorkerConfig config;

  Fixture() {
    tarnix::fuzz::quietLog();
    config.server = server.address();
    config.token = "twk_fuzz";
    server.setHandler([](const std::string&, const std::string&, const std::string&) {
      return tarnix::fuzz::Answer{200, "file bytes\n", "application/octet-stream"};
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture& fixture = *new Fixture;
  const fs::path scratch = tarnix::fuzz::scratchFolder("dataset");
  const fs::path task = scratch / "task";
  fs::create_directories(task);
  std::ofstream(scratch / "outside.txt") << "outside\n";

  tarnix::JobSpec spec;
  spec.jobId = 3;
  spec.taskId = 7;
  spec.block = Json::Value(Json::objectValue);
  spec.block["files"]["ds-1.json"] = std::string(tarnix::fuzz::textOf(data, size));
  tarnix::TaskInput input;
  input.isDataset = true;
  input.datasetDownload = true;
  input.fromNode = "n1";
  input.datasetName = "fuzz";
  input.datasetManifest = "ds-1.json";
  tarnix::platform::CancelFlag cancel{false};
  tarnix::ApiClient client(fixture.config);
  tarnix::Reporter context(client, spec, cancel, task.string(), scratch.string());
  (void)tarnix::downloadDataset(spec, input, task.string(), context, client);  // any answer: what counts is what landed

  const fs::path dataset = task / "inputs/ds-n1";
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    const fs::path& path = entry.path();
    if (path == task || path == task / "inputs" || path == scratch / "outside.txt") continue;
    const std::string text = path.string();
    if (path != dataset && text.rfind(dataset.string() + "/", 0) != 0) std::abort();
    // A dataset may hold a file named ".part" or "x.part": every file has the server's 11 bytes,
    // so a partial download left behind shows by its size.
    if (entry.is_symlink()) std::abort();
    if (entry.is_regular_file() && entry.file_size() != 11) std::abort();
  }
  return 0;
}

// libFuzzer target: the answer to a task's events (the first byte chooses the HTTP status, the
// rest is the body), through the worker's transport from a server on 127.0.0.1 and read by the
// task's reporter: its messages go to "inbox.jsonl" within the bounds of one answer, each one
// line of one JSON object; a cancel sets the task's cancel flag.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "answer_server.h"
#include "config/config.h"
#include "config/json.h"
#include "fuzz_support.h"
#include "jobs/job_document.h"
#include "jobs/reporter.h"
#include "net/api_client.h"

namespace {

struct Fixture {
  tarnix::fuzz::AnswerServer server;
  tarnix::WorkerConfig config;
  tarnix::fuzz::Answer answer;

  Fixture() {
    tarnix::fuzz::quietLog();
    config.server = server.address();
    config.token = "twk_fuzz";
    server.setHandler([this](const std::string&, const std::string&, const std::string&) { return answer; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture& fixture = *new Fixture;
  if (size < 1) return 0;
  fixture.answer = {tarnix::fuzz::statusOf(data[0]), std::string(tarnix::fuzz::textOf(data + 1, size - 1))};
  const std::string folder = tarnix::fuzz::scratchFolder("events");
  tarnix::JobSpec spec;
  spec.jobId = 3;
  spec.taskId = 7;
  tarnix::platform::CancelFlag cancel{false};
  tarnix::ApiClient client(fixture.config);
  tarnix::Reporter reporter(client, spec, cancel, folder, folder);
  reporter.log("stdout", "a line");
  reporter.sendReport();

  std::ifstream inbox(folder + "/inbox.jsonl", std::ios::binary);
  std::string line;
  std::size_t lines = 0, bytes = 0;
  while (std::getline(inbox, line)) {
    Json::Value message;
    if (!tarnix::parseJson(line, message) || !message.isObject()) std::abort();
    ++lines;
    bytes += line.size() + 1;
  }
  if (lines > tarnix::Reporter::kInboxMessagesPerAnswer || bytes > tarnix::Reporter::kInboxBytesPerAnswer) {
    std::abort();
  }
  return 0;
}

// libFuzzer target: the task output line protocol. Each input line is one line of a task's
// program (a first byte with its low bit set sends it to "stderr"), sorted into log text,
// progress and telemetry and queued by the task's reporter. The reporter's next events body,
// written by hand as JSON text, must read as one JSON object on the server's side.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer_server.h"
#include "config/config.h"
#include "config/json.h"
#include "fuzz_support.h"
#include "jobs/job_document.h"
#include "jobs/reporter.h"
#include "net/api_client.h"
#include "runners/line_protocol.h"

namespace {

struct Fixture {
  tarnix::fuzz::AnswerServer server;
  tarnix::WorkerConfig config;
  std::atomic<bool> bodyRead{true};

  Fixture() {
    tarnix::fuzz::quietLog();
    config.server = server.address();
    config.token = "twk_fuzz";
    server.setHandler([this](const std::string&, const std::string&, const std::string& body) {
      Json::Value batch;
      bodyRead = tarnix::parseJson(body, batch) && batch.isObject();
      return tarnix::fuzz::Answer{200, "{}"};
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture& fixture = *new Fixture;
  const std::string_view text = tarnix::fuzz::textOf(data, size);
  tarnix::JobSpec spec;
  spec.jobId = 3;
  spec.taskId = 7;
  tarnix::platform::CancelFlag cancel{false};
  const std::string folder = tarnix::fuzz::scratchFolder("lines");
  tarnix::ApiClient client(fixture.config);
  tarnix::Reporter reporter(client, spec, cancel, folder, folder);
  tarnix::LineProtocol protocol(reporter);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const bool toStderr = !line.empty() && (static_cast<unsigned char>(line[0]) & 1) != 0;
    const std::string_view stream = toStderr ? "stderr" : "stdout";
    const tarnix::ClassifiedLine classified = tarnix::classifyLine(stream, line);
    if (classified.kind == tarnix::LineKind::Progress && (classified.percent < 0 || classified.percent > 100)) {
      std::abort();
    }
    if (classified.kind != tarnix::LineKind::Log && toStderr) std::abort();
    protocol.handle(std::string(stream), std::string(line));
    start = end + 1;
  }
  fixture.bodyRead = false;
  if (!reporter.sendReport() || !fixture.bodyRead) std::abort();
  return 0;
}

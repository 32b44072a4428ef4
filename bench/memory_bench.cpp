// Peak resident memory of the worker's own parts against hostile input, beside the idle figure:
// (1) a heartbeat answer of 8 MiB of empty objects in "commands" (the worst structure an answer
// within the transport's cap can have), (2) a task flooding 5,000 telemetry items of 60 kB.
// The figures are the process's peak (VmHWM) after each step; the fake server runs in this
// process too and keeps no request bodies.
//
//   bench_memory

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "jobs/reporter.h"
#include "net/api_client.h"

namespace {

// VmHWM (peak resident memory) in MiB.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::atol(line.c_str() + 6)) / 1024.0;
  }
  return -1;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string folder =
      std::filesystem::temp_directory_path().string() + "/tarnix-bench-memory-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  int status = 1;
  {
    tarnix::fake::FakePlatform server({.folder = folder, .recordBodyLimit = 0});
    tarnix::WorkerConfig config;
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_bench";
    tarnix::ApiClient client(config);
    server.always("POST", tarnix::fake::FakePlatform::api("/tasks/1/events"),
                  tarnix::fake::Reply::json(Json::Value(Json::objectValue)));
    client.ping();
    const double idle = peakMiB();

    std::string answer = R"({"commands":[)";
    while (answer.size() + 8 < 8388608) answer += "{},";
    answer += "{}]}";
    server.always("POST", tarnix::fake::FakePlatform::api("/heartbeat"),
                  tarnix::fake::Reply::text(200, answer, "application/json"));
    answer.clear();
    answer.shrink_to_fit();
    tarnix::net::HeartbeatAnswer read;
    const tarnix::ApiResult result = client.heartbeat(Json::Value(Json::objectValue), read);
    const double afterAnswer = peakMiB();

    tarnix::JobSpec spec;
    spec.jobId = 1;
    spec.taskId = 1;
    tarnix::platform::CancelFlag cancel{false};
    tarnix::Reporter reporter(client, spec, cancel, folder, folder);
    const std::string pad(60000, 'p');
    for (int i = 0; i < 5000; ++i) reporter.telemetry("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
    const double afterFlood = peakMiB();

    std::printf("idle (client and server started, one request): peak %.1f MiB\n", idle);
    std::printf("8 MiB answer of empty objects: status %d (%s), peak %.1f MiB (goal < 150 MiB)\n", result.status,
                result.error.c_str(), afterAnswer);
    std::printf("5,000 telemetry items of 60 kB: %zu kept, peak %.1f MiB (goal < 150 MiB)\n", reporter.pendingItems(),
                afterFlood);
    status = afterAnswer < 150 && afterFlood < 150 ? 0 : 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  curl_global_cleanup();
  return status;
}

// libFuzzer target: a heartbeat answer as the transport hands it over (the first byte chooses the
// HTTP status, the rest is the body), read as the run loop reads it, settings included.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "fuzz_support.h"
#include "net/http.h"
#include "net/worker_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  tarnix::net::HttpResponse response;
  response.status = tarnix::fuzz::statusOf(data[0]);
  response.body = std::string(tarnix::fuzz::textOf(data + 1, size - 1));
  const tarnix::ApiResult result = tarnix::net::classify(response);
  if (!result.body.isNull() && !result.body.isObject()) std::abort();
  if (!result.ok()) {
    if (result.failureText().empty()) std::abort();
    return 0;
  }
  const tarnix::net::HeartbeatAnswer answer = tarnix::net::readHeartbeatAnswer(result.body);
  if (answer.heartbeat_seconds < 10 || answer.heartbeat_seconds > 600) std::abort();
  if (answer.commands.size() > tarnix::net::kMaxCommands) std::abort();
  for (const tarnix::net::DashboardCommand& command : answer.commands) {
    if (command.jobs.size() > tarnix::net::kMaxCommandJobs) std::abort();
  }
  tarnix::WorkerSettings settings;
  std::string dataFolder;
  tarnix::parseSettings(answer.settings, settings, dataFolder);
  return 0;
}

// libFuzzer target: an update offer in a heartbeat answer (the first byte chooses the HTTP
// status, the rest is the body), read as the run loop reads it and handed to the self-update,
// which takes or leaves it; its version is compared with this program's and with itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"
#include "net/api_client.h"
#include "net/http.h"
#include "net/worker_api.h"
#include "update/self_update.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (tarnix::fuzz::quietLog(), true);
  (void)quiet;
  if (size < 1) return 0;
  tarnix::net::HttpResponse response;
  response.status = tarnix::fuzz::statusOf(data[0]);
  response.body = std::string(tarnix::fuzz::textOf(data + 1, size - 1));
  const tarnix::ApiResult result = tarnix::net::classify(response);
  if (!result.ok()) return 0;
  const tarnix::net::HeartbeatAnswer answer = tarnix::net::readHeartbeatAnswer(result.body);
  const Json::Value& update = answer.update;
  if (update.isObject() && update["version"].isString()) {
    const std::string version = update["version"].asString();
    if (tarnix::update::compareVersions(version, version) != 0) std::abort();
    if (tarnix::update::compareVersions(version, "1") != -tarnix::update::compareVersions("1", version)) std::abort();
  }

  tarnix::WorkerConfig config;
  config.server = "http://127.0.0.1:9";
  config.self_update = true;
  const tarnix::ApiClient client(config);
  tarnix::update::UpdatePlace place;
  place.programFolder = tarnix::fuzz::scratchFolder("update");
  place.platformTag = "linux-x64";
  tarnix::update::SelfUpdate selfUpdate(config, client, [] { return std::int64_t(0); }, place);
  selfUpdate.handleOffer(update);
  return 0;
}

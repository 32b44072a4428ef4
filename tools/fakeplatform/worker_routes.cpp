/*
 * Builds fixed JSON answers from WorkerRoutes and installs them with always, so every ping, pair,
 * inventory, unpair and heartbeat request gets the same reply, fixed when serveWorker runs.
 * pairingAnswer builds the pair body, with id, name and organization nested under "worker".
 */
#include "fakeplatform/worker_routes.h"

namespace tarnix::fake {

Json::Value pairingAnswer(const WorkerRoutes& routes) {
  Json::Value answer(Json::objectValue);
  answer["token"] = routes.token;
  answer["worker"]["id"] = routes.workerId;
  answer["worker"]["name"] = routes.workerName;
  answer["worker"]["organization"] = routes.organization;
  return answer;
}

void serveWorker(FakePlatform& server, const WorkerRoutes& routes) {
  Json::Value ping(Json::objectValue);
  ping["platform"] = routes.platform;
  ping["api"] = 1;
  // The values are copied into the replies now, so changing routes afterwards has no effect.
  server.always("GET", FakePlatform::api("/ping"), Reply::json(ping));
  server.always("POST", FakePlatform::api("/pair"), Reply::json(pairingAnswer(routes)));
  Json::Value inventory(Json::objectValue);
  inventory["accelerators"] = routes.accelerators;
  server.always("POST", FakePlatform::api("/inventory"), Reply::json(inventory));
  server.always("POST", FakePlatform::api("/unpair"), Reply::json(Json::Value(Json::objectValue)));
  Json::Value heartbeat(Json::objectValue);
  heartbeat["heartbeat_seconds"] = routes.heartbeatSeconds;
  server.always("POST", FakePlatform::api("/heartbeat"), Reply::json(heartbeat));
}

}  // namespace tarnix::fake

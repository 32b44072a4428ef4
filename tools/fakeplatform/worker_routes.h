#pragma once

// Ready-made answers of a platform that knows one worker, for tests and benchmarks that need
// a server which simply works:
//
//   fake::FakePlatform server({.folder = temp.path()});
//   fake::serveWorker(server, {.heartbeatSeconds = 10});
//
// GET /ping       {"platform": platform, "api": 1}
// POST /pair      {"token": token, "worker": {"id", "name", "organization"}}
// POST /inventory {"accelerators": accelerators}
// POST /unpair    {}
// POST /heartbeat {"heartbeat_seconds": heartbeatSeconds}
//
// These are ordinary routes (FakePlatform::on): scripted answers queued with enqueue still
// come first, and a later on() for the same path replaces one of them.

#include <string>

#include "fakeplatform/fake_platform.h"

namespace tarnix::fake {

struct WorkerRoutes {
  std::string platform = "tarnix-fake";
  std::string token = "twk_test_token";
  int workerId = 7;
  std::string workerName = "test-box";
  std::string organization = "Acme Labs";
  int heartbeatSeconds = 30;
  int accelerators = 0;
};

void serveWorker(FakePlatform& server, const WorkerRoutes& routes = {});

// The pairing answer of serveWorker for the given routes.
Json::Value pairingAnswer(const WorkerRoutes& routes);

}  // namespace tarnix::fake

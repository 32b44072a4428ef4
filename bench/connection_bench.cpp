// Connection reuse: 1,000 small JSON posts in sequence to the fake platform over loopback
// HTTPS, once on warm connections and once with a new connection (TCP and TLS handshake) for
// every request, in the same run.
//
//   bench_connections [REQUESTS]    (default 1000)

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "net/api_client.h"
#include "net/connections.h"

namespace {

struct Run {
  double seconds = 0;
  std::size_t connections = 0;
  int failures = 0;
};

// Posts the same idle heartbeat body `requests` times in a row, counting posts that are not ok;
// the connections are the server's accepted count after minus before.
Run postMany(tarnix::fake::FakePlatform& server, const tarnix::ApiClient& client, int requests) {
  Json::Value body(Json::objectValue);
  body["state"] = "idle";
  body["slots"] = 1;
  const std::size_t before = server.acceptedConnections();
  const auto start = std::chrono::steady_clock::now();
  Run run;
  for (int i = 0; i < requests; ++i) {
    if (!client.postJson("/heartbeat", body).ok()) ++run.failures;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.connections = server.acceptedConnections() - before;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one request, so the per-post milliseconds below never divide by zero.
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string folder = std::filesystem::temp_directory_path().string() + "/tarnix-bench-conn-" +
                             std::to_string(getpid());
  std::filesystem::create_directories(folder);
  // Stays 1 unless the run below meets its goal.
  int status = 1;
  {
    // The server lives only in this block, so it is gone before its folder is removed.
    tarnix::fake::FakePlatform server({.folder = folder});
    tarnix::fake::serveWorker(server);
    tarnix::WorkerConfig config;
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_bench";
    tarnix::ApiClient client(config);

    // The run that opens a new connection for each post goes first, then the same posts with reuse
    // on; closeConnections drops the kept connections while the server is still up.
    tarnix::net::setConnectionReuse(false);
    const Run fresh = postMany(server, client, requests);
    tarnix::net::setConnectionReuse(true);
    const Run warm = postMany(server, client, requests);
    tarnix::net::closeConnections();

    std::printf("%d posts, new connection each: %.3f s (%.2f ms each), %zu connections, %d failed\n", requests,
                fresh.seconds, 1000 * fresh.seconds / requests, fresh.connections, fresh.failures);
    std::printf("%d posts, warm connections:    %.3f s (%.2f ms each), %zu connections, %d failed\n", requests,
                warm.seconds, 1000 * warm.seconds / requests, warm.connections, warm.failures);
    const double ratio = fresh.seconds / warm.seconds;
    std::printf("reuse is %.1fx faster (goal >= 5x)\n", ratio);
    // Passing needs both runs free of failures and a ratio of at least 5, e.g. 2.0 s fresh against
    // 0.3 s warm is 6.7.
    status = ratio >= 5 && fresh.failures == 0 && warm.failures == 0 ? 0 : 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  curl_global_cleanup();
  return status;
}

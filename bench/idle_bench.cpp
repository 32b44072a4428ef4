// Idle cost of the worker: runs "tarnix-worker run --no-jobs" against the fake platform
// (heartbeat every HEARTBEAT seconds), lets it idle, and reports its resident memory, the
// processor time it used while idle and the connections it opened while idle.
//
//   bench_idle [SECONDS] [HEARTBEAT]    (default 60 and 10)
//
// Connections: the fake platform keeps idle connections for 120 s, as a web server's keep-alive
// would. Whether a warm connection survives depends on the length of one idle gap, not on how
// many gaps there are, so "bench_idle 65 30" (two full 30-s gaps after start-up) shows the
// figure of a five-minute idle run ("bench_idle 300 30") in a fifth of the time: without reuse
// every heartbeat and every data poll opens a connection of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"

namespace {

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS in KiB.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int heartbeatSeconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 10;
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string folder = std::filesystem::temp_directory_path().string() + "/tarnix-bench-idle-" +
                             std::to_string(getpid());
  std::filesystem::create_directories(folder + "/server");
  int status = 1;
  {
    tarnix::fake::FakePlatform server({.folder = folder + "/server"});
    tarnix::fake::WorkerRoutes routes;
    routes.heartbeatSeconds = heartbeatSeconds;
    tarnix::fake::serveWorker(server, routes);

    tarnix::WorkerConfig config;
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = routes.token;
    config.worker_id = routes.workerId;
    config.worker_name = routes.workerName;
    config.data_folder = folder + "/data";
    const std::string configPath = folder + "/worker.json";
    tarnix::writeConfig(config, configPath);

    const std::string logPath = folder + "/worker.log";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", folder.c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
      FILE* log = std::freopen(logPath.c_str(), "w", stderr);
      (void)log;
      execl(TARNIX_WORKER_BIN, TARNIX_WORKER_BIN, "run", "--no-jobs", "--config", configPath.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Start-up (machine scan, first heartbeat and inventory) is not part of the idle time.
    auto started = std::chrono::steady_clock::now();
    while (server.count("POST", tarnix::fake::FakePlatform::api("/inventory")) == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double startupSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpuAtStart = cpuSeconds(pid);
    const std::size_t connectionsAtStart = server.acceptedConnections();
    const std::size_t requestsAtStart = server.requests().size();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpuAtEnd = cpuSeconds(pid);
    const std::size_t idleConnections = server.acceptedConnections() - connectionsAtStart;
    const std::size_t idleRequests = server.requests().size() - requestsAtStart;
    const long rss = residentKiB(pid);
    const size_t beats = server.count("POST", tarnix::fake::FakePlatform::api("/heartbeat"));
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    const double idleCpu = cpuAtEnd - cpuAtStart;
    const double perMinute = idleCpu * 60.0 / idleSeconds;
    std::printf("start-up (scan, first heartbeat, inventory): %.2f s wall, %.3f s CPU\n", startupSeconds, cpuAtStart);
    std::printf("idle %d s: %zu heartbeats in all, %.3f CPU seconds (%.3f per idle minute; goal < 0.2)\n",
                idleSeconds, beats, idleCpu, perMinute);
    std::printf("idle %d s with heartbeat %d s: %zu requests over %zu new connection(s) (goal <= 2)\n",
                idleSeconds, heartbeatSeconds, idleRequests, idleConnections);
    std::printf("resident memory: %.1f MiB (goal < 20 MiB)\n", static_cast<double>(rss) / 1024.0);
    std::printf("exit after SIGTERM: %d\n", WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
    status = (rss > 0 && rss < 20 * 1024 && perMinute < 0.2 && idleConnections <= 2) ? 0 : 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  curl_global_cleanup();
  return status;
}

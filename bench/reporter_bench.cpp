// How many seconds the worker's task path (runner, line protocol, reporter, events to the
// server, drain and finish) adds to a task that prints 1,000,000 lines, against the same
// program writing to /dev/null.
//
//   bench_reporter [lines] [repeats]
//
// The task's program is this benchmark itself: started with "task ..." it prints the lines
// (TARNIX_BENCH_LINES of them; to /dev/null when TARNIX_BENCH_NULL is set; each line flushed
// when TARNIX_BENCH_FLUSH is set, as progress writers do). The server is the fake platform
// over HTTPS on 127.0.0.1.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "jobs/job_executor.h"
#include "log/log.h"
#include "net/connections.h"
#include "platform/process.h"
#include "runners/runner.h"

namespace {

// Child mode. It prints TARNIX_BENCH_LINES lines, or 1,000,000 when the variable is unset, and
// returns 1 if stdout cannot be reopened on /dev/null or the last flush fails.
int printLines() {
  const char* countText = std::getenv("TARNIX_BENCH_LINES");
  const long count = countText ? std::atol(countText) : 1000000;
  if (std::getenv("TARNIX_BENCH_NULL") && !std::freopen("/dev/null", "w", stdout)) return 1;
  const bool flush = std::getenv("TARNIX_BENCH_FLUSH") != nullptr;
  for (long i = 0; i < count; ++i) {
    std::printf("line %ld of the benchmark\n", i);
    // A flush per line makes each line its own write, so the reader gets many small chunks instead
    // of full buffers.
    if (flush) std::fflush(stdout);
  }
  // Buffered lines are only written here, so a failed final write still shows up in the exit
  // status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts a copy and takes index size/2. With 3 runs that is the middle value; with an even count it
// is the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark is also the task program: the runner and runChild start this same executable
  // with "task", so that argument must be checked before any other parsing.
  if (argc >= 2 && std::strcmp(argv[1], "task") == 0) return printLines();

  // The line count reaches every child through TARNIX_BENCH_LINES, which is set below and
  // inherited.
  const long lines = argc >= 2 ? std::atol(argv[1]) : 1000000;
  const int repeats = argc >= 3 ? std::atoi(argv[2]) : 3;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  setenv("TARNIX_BENCH_LINES", std::to_string(lines).c_str(), 1);
  tarnix::Log::setThreshold(tarnix::Log::WARN);

  const std::string folder =
      (std::filesystem::temp_directory_path() / ("bench-reporter-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(folder + "/server");
  curl_global_init(CURL_GLOBAL_ALL);
  int result = 0;
  {
    // With recordBodyLimit 0 the server keeps no request bodies, so a million lines of events do
    // not pile up in this process's memory.
    tarnix::fake::FakePlatform server({.folder = folder + "/server", .tls = true, .recordBodyLimit = 0});
    // Events and finish always get an empty JSON object, so the reporter sees each request
    // succeed.
    server.always("POST", tarnix::fake::FakePlatform::api("/tasks/1/events"),
                  tarnix::fake::Reply::json(Json::Value(Json::objectValue)));
    server.always("POST", tarnix::fake::FakePlatform::api("/tasks/1/finish"),
                  tarnix::fake::Reply::json(Json::Value(Json::objectValue)));
    tarnix::WorkerConfig config;
    config.server = server.baseUrl();
    config.ca_bundle = server.caFile();
    config.token = "twk_bench";
    tarnix::NativeRunner runner;
    runner.ownProgram = self;

    std::printf("%ld lines per task, median of %d runs\n", lines, repeats);
    // TARNIX_BENCH_FLUSH is set for the second pass and never unset, so the buffered pass must
    // come first.
    for (const bool flush : {false, true}) {
      if (flush) setenv("TARNIX_BENCH_FLUSH", "1", 1);
      std::vector<double> alone;
      std::vector<double> piped;
      std::vector<double> reported;
      std::vector<double> reportedFresh;  // every events request on a new connection
      std::size_t events = 0;
      for (int r = 0; r < repeats; ++r) {
        tarnix::platform::ChildOptions options;
        options.program = self;
        options.arguments = {"task"};
        // Here the child writes to /dev/null itself, so nothing reaches runChild's pipes and this
        // is the baseline time.
        options.environment["TARNIX_BENCH_NULL"] = "1";
        tarnix::platform::CancelFlag cancel{false};
        auto start = std::chrono::steady_clock::now();
        (void)tarnix::platform::runChild(options, [](const std::string&, const std::string&) {}, cancel);
        alone.push_back(secondsSince(start));

        // The same through runChild's pipes and line readers, lines thrown away.
        options.environment.clear();
        start = std::chrono::steady_clock::now();
        (void)tarnix::platform::runChild(options, [](const std::string&, const std::string&) {}, cancel);
        piped.push_back(secondsSince(start));

        tarnix::JobSpec spec;
        spec.jobId = 1;
        spec.taskId = 1;
        spec.presetCode = "sweep-demo";
        spec.upload = tarnix::UploadPolicy::None;
        spec.dataRoot = folder + "/data";
        // The fresh-connection run comes first. Requests are cleared before each execute, so the
        // counts at 468 and 469 cover only the reuse run.
        for (const bool reuse : {false, true}) {
          tarnix::net::setConnectionReuse(reuse);
          tarnix::JobExecutor executor(config, runner);
          server.clearRequests();
          start = std::chrono::steady_clock::now();
          executor.execute(spec);
          (reuse ? reported : reportedFresh).push_back(secondsSince(start));
        }
        // Only the last repeat's count is kept for printing.
        events = server.count("POST", tarnix::fake::FakePlatform::api("/tasks/1/events"));
        // If any repeat's reuse run does not post exactly one finish, the exit status becomes 1.
        if (server.count("POST", tarnix::fake::FakePlatform::api("/tasks/1/finish")) != 1) result = 1;
      }
      const double a = median(alone);
      const double p = median(piped);
      const double b = median(reported);
      const double f = median(reportedFresh);
      // b - a is the whole task path's cost over the /dev/null baseline, and b - p is what the
      // reporter adds beyond pipe reading. For example, a = 0.5, p = 0.6 and b = 0.8 print +0.300
      // s (+60.0 %) with a reporter share of +0.200 s.
      std::printf("%s: to /dev/null %.3f s, read by runChild %.3f s, through the reporter %.3f s: +%.3f s "
                  "(%+.1f %%; the reporter's own share %+.3f s), %zu events requests\n",
                  flush ? "flushed lines " : "buffered lines", a, p, b, b - a, 100.0 * (b - a) / a, b - p, events);
      // f - b is how much time warm connections save, measured by the same task through the
      // reporter.
      std::printf("                through the reporter with a new connection per request %.3f s: warm "
                  "connections save %.3f s\n",
                  f, f - b);
    }
  }
  curl_global_cleanup();
  std::filesystem::remove_all(folder);
  return result;
}

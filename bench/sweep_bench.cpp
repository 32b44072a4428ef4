// Runs one landing sweep of 200 scenarios x 20 trials with one thread and with
// every processor, and prints the landings per second of each and their ratio.
// Usage: bench_sweep [scenarios] [trials]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tasks/landing_sweep.h"

namespace {

double landingsPerSecond(int threads, std::int64_t scenarios, std::int64_t trials, const std::string& folder) {
  tarnix::tasks::SweepOptions o;
  o.scenarios = scenarios;
  o.trials = trials;
  o.threads = threads;
  o.folder = folder;
  o.hostName = "bench";
  o.cpuModel = "bench";
  std::FILE* sink = std::tmpfile();
  o.out = sink ? sink : stdout;
  auto start = std::chrono::steady_clock::now();
  tarnix::tasks::runLandingSweep(o);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink) std::fclose(sink);
  return static_cast<double>(scenarios * trials) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t scenarios = argc > 1 ? std::atoll(argv[1]) : 200;
  std::int64_t trials = argc > 2 ? std::atoll(argv[2]) : 20;
  if (scenarios < 1) scenarios = 200;
  if (trials < 1) trials = 20;
  unsigned processors = std::thread::hardware_concurrency();
  int all = processors == 0 ? 1 : static_cast<int>(processors);

  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("bench_sweep_" + std::to_string(
                                                     std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(folder);

  landingsPerSecond(all, 20, trials, folder.string());  // warm-up
  double one = landingsPerSecond(1, scenarios, trials, folder.string());
  double many = landingsPerSecond(all, scenarios, trials, folder.string());
  std::printf("landing sweep: %lld scenarios x %lld trials\n", static_cast<long long>(scenarios),
              static_cast<long long>(trials));
  std::printf("  1 thread:   %12.0f landings/s\n", one);
  std::printf("  %d threads: %12.0f landings/s\n", all, many);
  std::printf("  ratio:      %12.2f\n", many / one);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

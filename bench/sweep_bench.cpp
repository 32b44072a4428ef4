// Runs one landing sweep of 200 scenarios x 20 trials with one thread and with
// every processor, and prints the landings per second of each and their ratio;
// then one thread again with rows flushed as they are written and without, and
// what the flush costs.
// Usage: bench_sweep [scenarios] [trials]

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tasks/landing_sweep.h"

namespace {

struct Speed {
  double perSecond = 0;     // landings per second of wall time
  double perCpuSecond = 0;  // landings per second of processor time (all threads)
};

Speed measure(int threads, std::int64_t scenarios, std::int64_t trials, const std::string& folder,
              bool flushRows = true) {
  tarnix::tasks::SweepOptions o;
  o.flushRows = flushRows;
  o.scenarios = scenarios;
  o.trials = trials;
  o.threads = threads;
  o.folder = folder;
  o.hostName = "bench";
  o.cpuModel = "bench";
  std::FILE* sink = std::tmpfile();
  o.out = sink ? sink : stdout;
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpuStart = std::clock();
  tarnix::tasks::runLandingSweep(o);
  double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink) std::fclose(sink);
  const double landings = static_cast<double>(scenarios * trials);
  return {landings / seconds, cpu > 0 ? landings / cpu : 0};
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

  measure(all, 20, trials, folder.string());  // warm-up
  Speed one = measure(1, scenarios, trials, folder.string());
  Speed many = measure(all, scenarios, trials, folder.string());
  // Processor time shows the cost per landing even when other programs share
  // the processors and the wall-time ratio is depressed.
  std::printf("landing sweep: %lld scenarios x %lld trials\n", static_cast<long long>(scenarios),
              static_cast<long long>(trials));
  std::printf("  1 thread:   %10.0f landings/s (%10.0f per processor second)\n", one.perSecond, one.perCpuSecond);
  std::printf("  %d threads: %10.0f landings/s (%10.0f per processor second)\n", all, many.perSecond,
              many.perCpuSecond);
  std::printf("  ratio:      %10.2f\n", many.perSecond / one.perSecond);

  // Rows flushed one by one against rows left to the stream's buffer, one thread, many small rows.
  const std::int64_t rows = scenarios * 10;
  const std::int64_t fewTrials = 2;
  Speed buffered = measure(1, rows, fewTrials, folder.string(), false);
  Speed flushed = measure(1, rows, fewTrials, folder.string(), true);
  std::printf("rows flushed as written: %lld scenarios x %lld trials, 1 thread\n", static_cast<long long>(rows),
              static_cast<long long>(fewTrials));
  std::printf("  buffered:   %10.0f landings/s\n", buffered.perSecond);
  std::printf("  flushed:    %10.0f landings/s\n", flushed.perSecond);
  std::printf("  flush cost: %10.2f %%\n", 100.0 * (buffered.perSecond - flushed.perSecond) / buffered.perSecond);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

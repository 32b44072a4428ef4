// How much a chatty child slows down when its output goes through runChild's
// line readers instead of straight to /dev/null.
//
//   bench_child_output [lines]
//
// The child is this program itself, started with --write-lines.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace {

int writeLines(long count, bool toNull) {
  if (toNull && !std::freopen("/dev/null", "w", stdout)) return 1;
  for (long i = 0; i < count; ++i) std::printf("line %ld\n", i);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Returns the user plus system time of `who` in seconds, microseconds included; with
// RUSAGE_CHILDREN it covers only children that have ended and been waited for, so runOnce reads it
// again after runChild returns.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times of one run: the wall time, and the processor time of this process and of the child, each a
// difference of two readings.
struct Run {
  double seconds = 0;
  double readerCpu = 0;  // this process: the reader threads
  double childCpu = 0;   // the child
};

// Starts this same program as the child with --write-lines, and with --to-null when `toNull` is
// set; the callback counts every line the readers deliver, atomically since the comment on
// readerCpu puts the reading in reader threads.
Run runOnce(const std::string& self, long count, bool toNull, long& lines) {
  tarnix::platform::ChildOptions options;
  options.program = self;
  options.arguments = {"--write-lines", std::to_string(count)};
  if (toNull) options.arguments.push_back("--to-null");
  std::atomic<long> counted{0};
  tarnix::platform::CancelFlag cancel{false};
  double selfBefore = cpuSeconds(RUSAGE_SELF);
  double childBefore = cpuSeconds(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  auto result = tarnix::platform::runChild(
      options, [&](const std::string&, const std::string&) { counted.fetch_add(1, std::memory_order_relaxed); },
      cancel);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.readerCpu = cpuSeconds(RUSAGE_SELF) - selfBefore;
  run.childCpu = cpuSeconds(RUSAGE_CHILDREN) - childBefore;
  // A child that did not start or exited nonzero ends the whole benchmark with status 1, so no
  // timing of a broken run is printed.
  if (!result.started || result.exitCode != 0) {
    std::fprintf(stderr, "child failed: %s (exit code %d)\n", result.error.c_str(), result.exitCode);
    std::exit(1);
  }
  lines = counted.load();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: argv[2] is the line count and an optional argv[3] of --to-null silences it.
  if (argc >= 3 && std::strcmp(argv[1], "--write-lines") == 0) {
    return writeLines(std::atol(argv[2]), argc >= 4 && std::strcmp(argv[3], "--to-null") == 0);
  }
  long count = argc >= 2 ? std::atol(argv[1]) : 2000000;
  // Resolves /proc/self/exe to this program's real path so the child can be started by path.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // Alternate the two and keep the best of each, so that a busy machine
  // weighs on both alike.
  Run piped, direct;
  // Both bests start at 1e9 seconds so the first round always replaces them.
  piped.seconds = direct.seconds = 1e9;
  long pipedLines = 0, directLines = 0;
  for (int round = 0; round < 5; ++round) {
    Run p = runOnce(self, count, false, pipedLines);
    if (p.seconds < piped.seconds) piped = p;
    Run d = runOnce(self, count, true, directLines);
    if (d.seconds < direct.seconds) direct = d;
  }
  // The piped runs must deliver exactly `count` lines and the /dev/null runs none, as their output
  // never reaches the readers; with the default that is 2000000 and 0.
  if (pipedLines != count || directLines != 0) {
    std::fprintf(stderr, "unexpected line counts: %ld through the readers, %ld from /dev/null\n", pipedLines,
                 directLines);
    return 1;
  }
  std::printf("%ld lines through runChild, counted: %.3f s (child CPU %.3f s, readers CPU %.3f s)\n", count,
              piped.seconds, piped.childCpu, piped.readerCpu);
  std::printf("%ld lines to /dev/null:             %.3f s (child CPU %.3f s)\n", count, direct.seconds,
              direct.childCpu);
  // For example 1.5 s piped over 1.2 s direct gives 1.25, under the goal.
  std::printf("ratio: %.2f (goal below 1.30)\n", piped.seconds / direct.seconds);
  return 0;
}

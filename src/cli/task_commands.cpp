/*
 * Builds the option records for the built-in benchmark, landing sweep and sweep-combine tasks from
 * the command line, uses defaults for absent options, and runs the tasks.
 */
#include "cli/task_commands.h"

#include <string>

#include "inventory/inventory.h"
#include "tasks/landing_sweep.h"
#include "tasks/sweep_combine.h"

namespace tarnix::cli {

tasks::BenchmarkOptions benchmarkOptions(const CommandLine& cl) {
  tasks::BenchmarkOptions o;
  o.durationSeconds = cl.intOption("--duration", 60);
  o.precision = cl.option("--precision", "fp32");
  return o;
}

int benchmarkTask(const CommandLine& cl) { return tasks::runBenchmark(benchmarkOptions(cl)); }

int sweepTask(const CommandLine& cl) {
  tasks::SweepOptions o;
  o.live = cl.hasFlag("--live");
  o.trajectories = cl.intOption("--trajectories", 0);
  o.trials = cl.intOption("--trials", 100);
  // An unreadable "--wind-max" gives 0, not the default 12.
  o.windMax = cl.doubleOption("--wind-max", 12);
  // A negative seed wraps to a large unsigned value through the cast.
  o.seed = static_cast<std::uint64_t>(cl.intOption("--seed", 1));
  o.scenarios = cl.intOption("--scenarios", 400);
  o.count = cl.intOption("--count", 1);
  o.index = cl.intOption("--index", 0);
  o.hostName = hostName();
  o.cpuModel = readCpuInfo().model;
  return tasks::runLandingSweep(o);
}

int sweepCombineTask(const CommandLine& cl) {
  tasks::CombineOptions o;
  o.inputs = cl.option("--inputs", "inputs");
  return tasks::runSweepCombine(o);
}

}  // namespace tarnix::cli

#pragma once

#include "cli/command_line.h"
#include "tasks/benchmark.h"

namespace tarnix::cli {

// The benchmark's options: "--duration" (whole seconds, 60 when absent or
// unreadable) and "--precision" ("fp32"), as given.
tasks::BenchmarkOptions benchmarkOptions(const CommandLine& cl);

// The built-in tasks: read their options from the command line and run them.
int benchmarkTask(const CommandLine& cl);
int sweepTask(const CommandLine& cl);
int sweepCombineTask(const CommandLine& cl);

}  // namespace tarnix::cli

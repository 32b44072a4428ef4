#pragma once

#include "cli/command_line.h"

namespace tarnix::cli {

// The built-in tasks: read their options from the command line and run them.
int sweepTask(const CommandLine& cl);
int sweepCombineTask(const CommandLine& cl);

}  // namespace tarnix::cli

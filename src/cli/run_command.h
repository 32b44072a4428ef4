#pragma once

#include "cli/commands.h"

namespace tarnix::cli {

// "run [--slots N] [--once] [--no-jobs] [--service]": the worker's run loop; starts the
// program again when the loop installed a new program file.
int runCommand(CommandContext& context);

}  // namespace tarnix::cli

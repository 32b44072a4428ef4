#pragma once

#include "cli/commands.h"

namespace tarnix::cli {

// "scan [--json]": describes this machine; sends nothing.
int scanCommand(CommandContext& context);

}  // namespace tarnix::cli

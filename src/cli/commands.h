#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "config/config.h"

namespace tarnix::cli {

// What a command that uses the configuration is given.
struct CommandContext {
  const CommandLine& commandLine;
  WorkerConfig& config;
  std::string configPath;
  bool serviceMode = false;
  // The process's arguments as given, the program first (to start it again after an update).
  std::vector<std::string> programArguments;
};

using CommandFunction = int (*)(CommandContext&);
// A built-in task: given the parsed command line, returns the exit code.
using TaskFunction = int (*)(const CommandLine&);

// The commands and tasks known to the program; nullptr when unknown.
CommandFunction findCommand(const std::string& name);
TaskFunction findTask(const std::string& name);

}  // namespace tarnix::cli

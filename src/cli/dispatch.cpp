#include <map>

#include "cli/commands.h"
#include "cli/scan_command.h"
#include "cli/task_commands.h"

namespace tarnix::cli {
namespace {

int waitPidTask(const CommandLine&) { return 0; }

}  // namespace

CommandFunction findCommand(const std::string& name) {
  static const std::map<std::string, CommandFunction> commands = {
      {"scan", scanCommand},
  };
  auto it = commands.find(name);
  return it == commands.end() ? nullptr : it->second;
}

TaskFunction findTask(const std::string& name) {
  static const std::map<std::string, TaskFunction> tasks = {
      {"wait-pid", waitPidTask},
      {"benchmark", benchmarkTask},
      {"sweep", sweepTask},
      {"sweep-combine", sweepCombineTask},
  };
  auto it = tasks.find(name);
  return it == tasks.end() ? nullptr : it->second;
}

}  // namespace tarnix::cli

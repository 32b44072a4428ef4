/*
 * Maps command and task names to functions. The static tables are built on the first lookup, and
 * the local wrappers unpack a CommandContext into the argument lists each command takes.
 */
#include <map>

#include "cli/commands.h"
#include "cli/pair_commands.h"
#include "cli/run_command.h"
#include "cli/scan_command.h"
#include "cli/task_commands.h"
#include "service/service_command.h"

namespace tarnix::cli {
namespace {

int waitPidTask(const CommandLine&) { return 0; }

// Run directly, pairing prints the hint for starting the worker, so fromInstaller is false.
int pair(CommandContext& c) { return pairCommand(c.commandLine, c.config, c.configPath, false); }
int status(CommandContext& c) { return statusCommand(c.config, c.configPath); }
int unpair(CommandContext& c) { return unpairCommand(c.config, c.configPath); }
int storage(CommandContext& c) { return storageCommand(c.commandLine, c.config, c.configPath, c.serviceMode); }
int share(CommandContext& c) { return shareCommand(c.commandLine, c.config, c.configPath, c.serviceMode); }

int service(CommandContext& c) {
  const CommandLine& cl = c.commandLine;
  ServiceRequest request{cl.args, cl.options, cl.flags, std::nullopt};
  // storageMaxGb stays empty when the option is absent, and also when its value is not a readable
  // integer.
  if (cl.hasOption("--storage-max-gb")) request.storageMaxGb = readInteger(cl.option("--storage-max-gb"));
  // The installer gets pairing as a callback. The callback builds its own argument list, which is
  // parsed again and paired with fromInstaller true.
  return serviceCommand(request, [](const std::vector<std::string>& arguments, WorkerConfig& config,
                                    const std::string& configPath) {
    return pairCommand(parseCommandLine(arguments), config, configPath, true);
  });
}

}  // namespace

CommandFunction findCommand(const std::string& name) {
  static const std::map<std::string, CommandFunction> commands = {
      {"scan", scanCommand},
      {"pair", pair},
      {"status", status},
      {"unpair", unpair},
      {"storage", storage},
      {"share", share},
      {"service", service},
      {"run", runCommand},
  };
  // Unknown names give nullptr.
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

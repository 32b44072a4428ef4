#include "cli/run_command.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stop_token>

#include "agent/agent.h"
#include "net/connections.h"
#include "platform/service_ops.h"
#include "platform/system.h"
#include "service/service_runs.h"
#include "update/update.h"

namespace tarnix::cli {

int runCommand(CommandContext& context) {
  const CommandLine& cl = context.commandLine;
  // The worker's one stop: signals, console events and the service manager request it.
  std::stop_source stop;
  platform::installStopHandlers(stop);
  const bool service = cl.hasFlag("--service");
  // The program file that an update replaces; the running one may be renamed by then.
  const std::string program = update::programPath();
  const std::string serviceName =
      cl.hasOption("--service-name") ? cl.option("--service-name") : std::string(platform::kDefaultServiceName);
  Agent agent(context.config, context.configPath, service, AgentEnvironment::system(stop.get_token()), serviceName);
  std::int64_t slots = std::clamp<std::int64_t>(cl.intOption("--slots", 0), -1, 1000);
  auto work = [&] { return agent.run(cl.hasFlag("--once"), !cl.hasFlag("--no-jobs"), static_cast<int>(slots)); };
  // Under --service the service manager's dispatcher gets the process where the system has one;
  // systemd and launchd run the program in the foreground and read its exit code (3 keeps the
  // service down, 75 has it started again with the new program).
  // Where the service manager restarts the service after every failure (Windows), the runs'
  // record ends a crash loop while an update always brings the new program up.
  auto serviceWork = [&] {
    return service::runWithServiceRuns(context.configPath + ".runs", work, [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    });
  };
  std::optional<int> dispatched;
  if (service) dispatched = platform::runAsService(serviceWork, [stop]() mutable { stop.request_stop(); });
  int result = dispatched ? *dispatched : work();
  if (result == 75 && !service) {
    net::closeConnections();
    curl_global_cleanup();
    platform::restartSelf(program, context.programArguments);
    std::cerr << "The new worker is in place: start it again.\n";
    return 0;
  }
  return result;
}

}  // namespace tarnix::cli

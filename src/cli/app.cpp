/*
 * runProgram prepares the console, broken-pipe handling and the allocator, drops the program name
 * from the arguments and parses the rest. help, version and task are handled without reading any
 * configuration. Every other command goes to runConfiguredCommand, which checks --instance and
 * --service-name, sets up logging, chooses and reads the configuration, keeps libcurl initialised
 * while the command runs, and dispatches by name. A usage error exits with 2, a failure with 1,
 * and any other run with what the command returns.
 */
#include "cli/app.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"
#include "config/paths.h"
#include "log/log.h"
#include "net/connections.h"
#include "platform/memory.h"
#include "platform/service_ops.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "tarnix/build_constants.h"

namespace tarnix::cli {
namespace {

bool isValidServiceName(const std::string& name) {
  // 1 to 60 ASCII letters, digits, dashes or underscores.
  if (name.empty() || name.size() > 60) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // Passing an error code makes a failed check count as "does not exist" instead of throwing.
  return std::filesystem::exists(platform::pathFromUtf8(path), ec);
}

// libcurl is initialised once for the process and cleaned up when the command returns.
struct HttpLibrary {
  HttpLibrary() { curl_global_init(CURL_GLOBAL_ALL); }
  ~HttpLibrary() {
    // Pooled connections are closed before libcurl's global cleanup.
    net::closeConnections();
    curl_global_cleanup();
  }
  HttpLibrary(const HttpLibrary&) = delete;
  HttpLibrary& operator=(const HttpLibrary&) = delete;
};

int runConfiguredCommand(const CommandLine& cl, const std::vector<std::string>& programArguments) {
  if (cl.hasOption("--instance")) {
    std::string value = cl.option("--instance");
    if (!isValidInstanceName(value)) {
      std::cerr << "--instance takes a short name: 1-20 lowercase letters, digits and dashes (for "
                   "example gpu4)\n";
      return 2;
    }
    // Set before the configuration path is chosen below.
    instanceName = value;
  }
  if (cl.hasOption("--service-name")) {
    std::string value = cl.option("--service-name");
    // The service name is only checked here; the command reads it from the command line itself.
    if (!isValidServiceName(value)) {
      std::cerr << "--service-name takes letters, digits, dashes and underscores (up to 60)\n";
      return 2;
    }
  }
  if (cl.hasFlag("--verbose")) Log::setThreshold(Log::DEBUG);
  if (cl.hasOption("--log-file")) Log::setFile(cl.option("--log-file"));

  bool serviceMode = cl.hasFlag("--service");
  if (!serviceMode && (cl.command == "storage" || cl.command == "share") && !cl.hasOption("--config")) {
    // Without --service or --config, storage and share use the service's configuration when only
    // that file exists.
    serviceMode = fileExists(WorkerPaths::serviceConfigPath()) && !fileExists(WorkerPaths::defaultConfigPath());
  }
  // --config wins, then service mode, then the default path.
  std::string configPath = cl.hasOption("--config")     ? cl.option("--config")
                           : serviceMode                 ? WorkerPaths::serviceConfigPath()
                                                         : WorkerPaths::defaultConfigPath();
  WorkerConfig config;
  try {
    config = readConfig(configPath);
  } catch (const std::exception& e) {
    // The service command reads the service's own configuration and reports on it itself.
    if (cl.command != "service") {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  // --ca-bundle overrides both fields, on top of whatever the configuration file held.
  if (cl.hasOption("--ca-bundle")) config.ca_bundle = config.ca_bundle_option = cl.option("--ca-bundle");

  // Initialised only after the configuration reads, and cleaned up when this function returns,
  // after the command has run.
  HttpLibrary http;
  CommandFunction command = findCommand(cl.command);
  if (!command) {
    std::cerr << "Unknown command '" << cl.command << "'. Run " << platform::commandName() << " help.\n";
    return 2;
  }
  CommandContext context{cl, config, configPath, serviceMode, programArguments};
  return command(context);
}

}  // namespace

int runProgram(int argc, char** argv) {
  platform::prepareConsole();
  platform::ignoreBrokenPipe();
  platform::configureAllocator();
  const std::vector<std::string> programArguments = platform::programArguments(argc, argv);
  // argv[0] is skipped; an empty list stays empty.
  std::vector<std::string> arguments(programArguments.begin() + (programArguments.empty() ? 0 : 1),
                                     programArguments.end());
  CommandLine cl = parseCommandLine(arguments);
  // An elevated copy sends all its output to the file the copy that started it prints.
  if (cl.hasOption("--elevated-output")) platform::redirectElevatedOutput(cl.option("--elevated-output"));

  try {
    if (cl.command.empty() || cl.command == "help" || cl.hasFlag("--help")) {
      std::cout << helpText(WorkerPaths::defaultConfigPath());
      std::cout.flush();
      // A bare call with no command is a usage error (2); asking for help is a success (0).
      return (cl.command.empty() && !cl.hasFlag("--help")) ? 2 : 0;
    }
    if (cl.command == "version") {
      std::cout << "tarnix-worker " << build::kVersion << " (" << platform::osName() << ", "
                << platform::architecture() << ")\n";
      return 0;
    }
    if (cl.command == "task") {
      std::string name = cl.args.empty() ? std::string() : cl.args[0];
      TaskFunction task = findTask(name);
      if (!task) {
        std::cerr << "Unknown task '" << name << "'\n";
        return 2;
      }
      return task(cl);
    }
    return runConfiguredCommand(cl, programArguments);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tarnix::cli

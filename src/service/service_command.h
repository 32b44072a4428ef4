#pragma once

// The service command: install, uninstall, status, stop and start of the worker as a service of
// the operating system, and the take-over of an older system-wide install.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/service_ops.h"

namespace tarnix {

// The command line of one service command, as the entry point parsed it.
struct ServiceRequest {
  std::vector<std::string> args;                // the sub-command first
  std::map<std::string, std::string> options;   // options with a value, names with "--"
  std::set<std::string> flags;
  std::optional<std::int64_t> storageMaxGb;     // "--storage-max-gb" by the command line's number rule

  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::string option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Pairs the worker (the pair command with its installer mark): the command line arguments
// ("pair", the code, options), the configuration and its path. Returns the exit code.
using PairFunction =
    std::function<int(const std::vector<std::string>& arguments, WorkerConfig& config, const std::string& configPath)>;

// Runs the service command; returns the exit code.
int serviceCommand(const ServiceRequest& request, const PairFunction& pair);

// Fills the configuration from an older system-wide install's configuration (when that is paired),
// moving or reporting its data folder, and saves it at the plan's configuration path.
void takeOverOlderInstall(const platform::ServicePlan& plan, WorkerConfig& config);

}  // namespace tarnix

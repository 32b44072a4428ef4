/*
 * Implements pair, status and unpair. Pairing applies command-line overrides to the configuration
 * in memory, checks the server address and pings the server. It then trades the code for a token,
 * writes the members it owns into the configuration file through updateConfig and sends a hardware
 * inventory. Status prints the saved configuration and pings the server. Unpair tells the server,
 * then removes the token from the file only if it is still the one that was unpaired.
 */
#include "cli/pair_commands.h"

#include <iostream>

#include "config/paths.h"
#include "config/settings.h"
#include "config/text.h"
#include "inventory/inventory.h"
#include "net/api_client.h"
#include "net/worker_api.h"
#include "platform/system.h"
#include "tarnix/build_constants.h"

namespace tarnix::cli {
namespace {

// Each label padded with spaces to 13 characters.
std::string label(const std::string& name) { return name + std::string(name.size() < 13 ? 13 - name.size() : 0, ' '); }

// The pairing request's description of this machine.
Json::Value machineDetails() {
  Json::Value details(Json::objectValue);
  details["hostname"] = hostName();
  // The instance key is sent only when a named instance is in use.
  if (!instanceName.empty()) details["instance"] = instanceName;
  OsInfo os = readOsInfo();
  details["os"] = trimSpace(os.name + " " + os.version);
  details["arch"] = platform::architecture();
  details["version"] = build::kVersion;
  return details;
}

}  // namespace

void keepCaBundleOption(const CommandLine& cl, WorkerConfig& saved) {
  if (cl.hasOption("--ca-bundle")) saved.ca_bundle = cl.option("--ca-bundle");
}

int pairCommand(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool fromInstaller) {
  // The pairing code is the first positional argument. Without it the command exits with 2 for a
  // usage error; 1 below marks a server failure.
  if (cl.args.empty()) {
    std::cerr << "Give the pairing code from the dashboard: " << platform::commandName() << " pair ABC123 --server "
              << build::kDefaultServer << "\n";
    return 2;
  }
  // These overrides change only the record in memory until the file update below. A "--server"
  // value is normalized first.
  if (cl.hasOption("--server")) config.server = net::normalizeServer(cl.option("--server"));
  if (cl.hasOption("--data-folder")) config.data_folder = cl.option("--data-folder");
  if (cl.hasOption("--storage")) config.storage_path = trimSpace(cl.option("--storage"));
  if (cl.hasOption("--storage-max-gb")) {
    // An unreadable value counts as 0, and a negative one is raised to 0.
    std::int64_t gb = readInteger(cl.option("--storage-max-gb")).value_or(0);
    config.storage_max_gb = gb < 0 ? 0 : gb;
  }
  // The check runs after the overrides, so the address actually used must pass, whether it was
  // given here or already configured.
  if (!net::isAllowedServer(config.server)) {
    std::cerr << "The server address must start with https:// (http:// is only allowed for localhost during "
                 "development).\n";
    return 2;
  }

  ApiClient client(config);
  // The ping tells an unreachable server apart from a rejected code before pairing is tried.
  ApiResult ping = client.ping();
  if (!ping.ok()) {
    std::cerr << "Cannot reach the Tarnix server at " << config.server << ": " << ping.failureText() << "\n";
    return 1;
  }

  ApiResult paired = client.pair(cl.args[0], machineDetails());
  if (!paired.ok()) {
    std::cerr << "Pairing failed: " << paired.failureText() << "\n";
    return 1;
  }
  net::PairingAnswer answer = net::readPairingAnswer(paired.body);
  if (answer.token.empty()) {
    std::cerr << "The server did not return a token.\n";
    return 1;
  }
  // The members pairing owns are written into the file as it is now.
  config = updateConfig(configPath, [&](WorkerConfig& saved) {
    saved.server = config.server;
    // Members not given on this command line keep the values already in the file.
    if (cl.hasOption("--data-folder")) saved.data_folder = config.data_folder;
    if (cl.hasOption("--storage")) saved.storage_path = config.storage_path;
    if (cl.hasOption("--storage-max-gb")) saved.storage_max_gb = config.storage_max_gb;
    keepCaBundleOption(cl, saved);
    saved.token = answer.token;
    if (answer.worker_id != saved.worker_id) {
      // The settings of a previous worker must not carry over.
      saved.settings = WorkerSettings();
      saved.settings_error.clear();
    }
    saved.worker_id = answer.worker_id;
    saved.worker_name = answer.worker_name;
    saved.organization = answer.organization;
    return true;
  });

  // config now holds the record that updateConfig returned, so the name and organization are the
  // ones just saved.
  std::cout << "Paired as \"" << config.worker_name << "\""
            << (config.organization.empty() ? "" : " in " + config.organization) << ".\n";
  std::cout << "Scanning this machine...\n" << std::flush;
  // Only the inventory document is used; the hash in the pair's second member is ignored.
  InventoryDoc inventory = collectInventory(config).first;
  ApiResult sent = client.sendInventory(inventory);
  if (!sent.ok()) {
    // A failed send does not fail pairing: the command still returns 0.
    std::cout << "Could not send the inventory yet (" << sent.failureText() << "); it is sent when the worker starts.\n";
  } else {
    int accelerators = sent.body["accelerators"].isInt() ? sent.body["accelerators"].asInt() : 0;
    std::cout << "Sent the hardware inventory (" << accelerators << " accelerator(s)).\n";
  }
  std::cout << "Configuration saved in " << configPath << "\n";
  if (!fromInstaller) {
    const std::string command = platform::commandName();
    std::cout << "Start the worker with: " << command << " run   (or install it as a service: " << command
              << " service install)\n";
  }
  if (answer.dashboard_url) std::cout << "Dashboard: " << *answer.dashboard_url << "\n";
  return 0;
}

int statusCommand(const WorkerConfig& config, const std::string& configPath) {
  // Pairing is judged by the token alone; the worker name and id come from the saved record.
  std::string paired = "no";
  if (!config.token.empty()) {
    paired = "yes, as \"" + config.worker_name + "\" (worker " + std::to_string(config.worker_id) + ")";
    if (!config.organization.empty()) paired += " in " + config.organization;
  }
  std::cout << label("Version") << build::kVersion << "\n"
            << label("Config") << configPath << "\n"
            << label("Server") << config.server << "\n"
            << label("Paired") << paired << "\n"
            << label("Data folder") << config.data_folder << "\n"
            << std::flush;
  ApiClient client(config);
  ApiResult ping = client.ping();
  if (!ping.ok()) {
    std::cout << label("Server check") << "NOT reachable: " << ping.failureText() << "\n";
    // The configuration is printed before the check, so it still shows when the server cannot be
    // reached. The exit code is then 1.
    return 1;
  }
  net::PingAnswer answer = net::readPingAnswer(ping.body);
  std::cout << label("Server check") << "reachable, platform " << answer.platform << ", API v" << answer.api << "\n";
  return 0;
}

int unpairCommand(WorkerConfig& config, const std::string& configPath) {
  if (config.token.empty()) {
    std::cout << "This worker is not paired.\n";
    return 0;
  }
  ApiClient client(config);
  ApiResult result = client.unpair();
  // A 401 answer prints no warning. The local token is removed in every case.
  if (!result.ok() && result.status != 401) {
    std::cout << "The server could not be told (" << result.failureText() << "); the token is removed here anyway.\n";
  }
  // Only the token that was unpaired is forgotten: a pairing made meanwhile stays.
  const std::string unpaired = config.token;
  config = updateConfig(configPath, [&](WorkerConfig& saved) {
    // Returning false leaves the file's token alone when another pairing has replaced it since
    // this command read it.
    if (saved.token != unpaired) return false;
    saved.token.clear();
    keepCaBundleOption(config, saved);
    return true;
  });
  // The token is cleared in memory whatever the file update did.
  config.token.clear();
  std::cout << "Unpaired. To connect again, create a new pairing code in the dashboard.\n";
  return 0;
}

}  // namespace tarnix::cli

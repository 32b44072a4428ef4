/*
 * Carries out the service sub-commands on top of a platform ServicePlan. serviceCommand first
 * builds the plan, checking for existing services only for an install that has the rights. It then
 * relaunches itself elevated when a sub-command needs rights, and dispatches. install keeps a
 * fixed order: it refuses early when there is no code and no pairing to keep, prepares, reads the
 * configuration, takes over an older install, pairs or keeps the pairing, creates and starts the
 * service, then cleans up the older install and prints a summary. takeOverOlderInstall and
 * takeOlderData move a paired older install's configuration and machine-wide data into this
 * instance's paths.
 */
#include "service/service_command.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "config/paths.h"
#include "config/text.h"
#include "net/api_client.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "service/unit_texts.h"
#include "tarnix/build_constants.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

using platform::ServicePlan;

// Labels of the summary: two spaces, then the name padded to 13 characters.
std::string summaryLabel(const std::string& name) { return "  " + name + std::string(13 - name.size(), ' '); }
// Labels of the status report, padded to 13 characters.
std::string statusLabel(const std::string& name) { return name + std::string(13 - name.size(), ' '); }

// Nothing inside the text is escaped.
std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// The files of the older system-wide install, in the machine-wide folder.
std::string olderConfigPath() { return platform::utf8FromPath(platform::pathFromUtf8(WorkerPaths::serviceRoot()) / ("worker" + WorkerPaths::instanceSuffix() + ".json")); }
std::string olderLogPath() { return platform::utf8FromPath(platform::pathFromUtf8(WorkerPaths::serviceRoot()) / ("worker" + WorkerPaths::instanceSuffix() + ".log")); }
// The older data folder sits beside the older configuration and log in the service root.
std::string olderDataFolder() { return platform::utf8FromPath(platform::pathFromUtf8(WorkerPaths::serviceRoot()) / ("data" + WorkerPaths::instanceSuffix())); }

bool samePath(const std::string& a, const std::string& b) {
  // The comparison is lexical only: a/b/../c equals a/c, but links are not followed and neither
  // path needs to exist.
  return platform::pathFromUtf8(a).lexically_normal() == platform::pathFromUtf8(b).lexically_normal();
}

bool isDirectory(const std::string& path) {
  // A path that cannot be checked counts as not a folder.
  std::error_code ec;
  return fs::is_directory(platform::pathFromUtf8(path), ec);
}

// 1. The plan: the paths of this instance and, for an install with the rights, the services that exist.
ServicePlan makePlan(const ServiceRequest& request, bool existingServiceChecks) {
  platform::ServicePlanInputs in;
  // Set only when the option appears, even if its value is empty.
  if (request.has("--service-name")) in.requestedName = request.option("--service-name");
  in.instance = instanceName;
  in.userOption = request.option("--user");
  in.programFolderLayout = WorkerPaths::usesProgramFolderLayout();
  in.selfProgram = WorkerPaths::selfExecutable();
  in.programFolder = WorkerPaths::programFolder();
  in.systemProgram = platform::systemProgramPath(WorkerPaths::instanceSuffix());
  in.configPath = WorkerPaths::serviceConfigPath();
  // This plan folder is what pairing passes on and what a take-over moves data into.
  in.dataFolder = request.has("--data-folder") ? request.option("--data-folder") : WorkerPaths::serviceDataFolder();
  in.logPath = WorkerPaths::serviceLogPath();
  ServicePlan plan = platform::buildServicePlan(in, existingServiceChecks);
  // The definition is a launchd plist on macOS and a systemd unit on any other system.
  plan.definition = platform::osName() == "macos" ? launchdPlistText(plan) : systemdUnitText(plan);
  return plan;
}

// "--storage" and "--storage-max-gb", applied as pairing applies them.
void applyStorageOptions(const ServiceRequest& request, WorkerConfig& config) {
  if (request.has("--storage")) config.storage_path = trimSpace(request.option("--storage"));
  if (request.has("--storage-max-gb")) {
    // A flag without a number and a negative number both store 0.
    std::int64_t gb = request.storageMaxGb.value_or(0);
    config.storage_max_gb = gb < 0 ? 0 : gb;
  }
}

std::string pairingCode(const ServiceRequest& request) {
  if (request.has("--code")) return request.option("--code");
  // --code wins; otherwise the word after the sub-command is used, as in service install ABC123,
  // and the result is empty when neither is given.
  return request.args.size() > 1 ? request.args[1] : std::string();
}

// 6. Pairs with the code through the pair command, the plan's data folder given.
int pairForInstall(const ServiceRequest& request, const ServicePlan& plan, const std::string& code, WorkerConfig& config,
                   const PairFunction& pair) {
  // For example pair ABC123 --server URL --data-folder DIR: options are copied only when given,
  // and the data folder always comes from the plan.
  std::vector<std::string> arguments = {"pair", code};
  for (const char* name : {"--server", "--ca-bundle"}) {
    if (request.has(name)) arguments.insert(arguments.end(), {name, request.option(name)});
  }
  arguments.insert(arguments.end(), {"--data-folder", plan.dataFolder});
  for (const char* name : {"--storage", "--storage-max-gb"}) {
    if (request.has(name)) arguments.insert(arguments.end(), {name, request.option(name)});
  }
  return pair(arguments, config, plan.configPath);
}

int askForCode() {
  std::cerr << "Give the pairing code from the dashboard (Computing > My computing > Add a machine):\n"
            << "  " << platform::commandName() << " service install --code ABC123 --server " << build::kDefaultServer
            << "\n";
  // Exit code 2, the same as usage.
  return 2;
}

// Whether an install without a code has a pairing to keep: the service's configuration is paired,
// or an older install's may be taken over.
bool hasPairingToKeep(const ServicePlan& plan) {
  if (!plan.olderInstall.empty()) return true;
  try {
    // Paired means the configuration has a token.
    return !readConfig(plan.configPath).token.empty();
  } catch (const std::exception&) {
    return true;  // the install reports the configuration's fault itself
  }
}

// 7. Without a code: an already paired worker keeps its pairing; the options given are saved.
int keepPairing(const ServiceRequest& request, const ServicePlan& plan, WorkerConfig& config) {
  // Reached after prepareInstall when neither the configuration nor a take-over gave a token, for
  // example because the older configuration was unreadable.
  if (config.token.empty()) return askForCode();
  std::cout << "Already paired as " << inQuotes(config.worker_name) << ": updating the program and restarting the service.\n";
  // Only the options given on this command line are saved over the stored configuration.
  config = updateConfig(plan.configPath, [&](WorkerConfig& saved) {
    if (request.has("--data-folder")) saved.data_folder = plan.dataFolder;
    if (request.has("--ca-bundle")) saved.ca_bundle = request.option("--ca-bundle");
    applyStorageOptions(request, saved);
    return true;
  });
  return 0;
}

// 9. What is left of an older install.
void finishOlderInstall(const ServicePlan& plan, const WorkerConfig& config) {
  platform::removeOlderInstall(plan, olderConfigPath(), olderLogPath());
  std::cout << "Removed the program copy and configuration of the older install.\n";
  const std::string oldData = olderDataFolder();
  // The leftover folder is mentioned only when it still exists and differs from the folder in use,
  // as when the new folder already held data.
  if (isDirectory(oldData) && !samePath(oldData, config.data_folder)) {
    std::cout << "The data of the older install is still in " << oldData
              << ": delete that folder when you no longer need it.\n";
  }
}

// 10. The summary of an install.
void printSummary(const ServicePlan& plan, const WorkerConfig& config) {
  std::string storage = "off";
  if (config.storage_on) {
    storage = WorkerPaths::storageFolder(config);
    // A limit is shown only from 1 GB upwards.
    if (config.storage_max_gb >= 1) storage += " (up to " + std::to_string(config.storage_max_gb) + " GB)";
  }
  // An empty plan.logPath is shown as a journalctl command for the service.
  std::cout << "\nThe Tarnix worker is installed and running.\n"
            << summaryLabel("Service") << plan.name << "\n"
            << summaryLabel("Program") << plan.program << "\n"
            << summaryLabel("Runs as") << plan.runsAs << "\n"
            << summaryLabel("Config") << plan.configPath << "\n"
            << summaryLabel("Data folder") << config.data_folder << "\n"
            << summaryLabel("Storage") << storage << "  (shared with Tarnix; change with " << platform::commandName() << " storage)\n"
            << summaryLabel("Log") << (plan.logPath.empty() ? "journalctl -u " + plan.name + " -f" : plan.logPath) << "\n"
            << "It starts with the machine. Everything else (tasks at a time, GPUs, presets, working hours, pause)\n"
            << "is set in the dashboard: Computing > " << config.worker_name << " > Worker settings.\n"
            << "\nTo control the service later:\n"
            << platform::serviceControlHints(plan.name, plan.instance);
}

int install(const ServiceRequest& request, const ServicePlan& plan, const PairFunction& pair) {
  std::cout << "Installing the Tarnix worker as a service..." << std::endl;
  // Without a code and without a pairing to keep, nothing is copied or made.
  if (pairingCode(request).empty() && !hasPairingToKeep(plan)) return askForCode();
  // Each failing platform step prints its text and ends the install with exit code 1.
  if (std::string error = platform::prepareInstall(plan); !error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  WorkerConfig config = readConfig(plan.configPath);
  // A take-over below replaces config entirely, and keepPairing then saves this option again.
  if (request.has("--ca-bundle")) config.ca_bundle = request.option("--ca-bundle");
  const std::string code = pairingCode(request);
  // A take-over happens only when this instance has no token and no new code was given.
  if (!plan.olderInstall.empty() && config.token.empty() && code.empty()) takeOverOlderInstall(plan, config);
  int paired = code.empty() ? keepPairing(request, plan, config) : pairForInstall(request, plan, code, config, pair);
  if (paired != 0) return paired;
  // The service is created only after pairing has succeeded, and the older install is cleaned up
  // only once the service runs.
  if (std::string error = platform::createAndStartService(plan); !error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  if (!plan.olderInstall.empty()) finishOlderInstall(plan, config);
  printSummary(plan, config);
  return 0;
}

int uninstall(const ServiceRequest& request, const ServicePlan& plan) {
  WorkerConfig config;
  try {
    // An unreadable configuration is ignored so that the service can still be removed.
    config = readConfig(plan.configPath);
  } catch (const std::exception&) {
  }
  if (request.has("--ca-bundle")) config.ca_bundle = request.option("--ca-bundle");
  if (std::string error = platform::removeService(plan); !error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  if (!config.token.empty()) {
    ApiResult result = ApiClient(config).unpair();
    // HTTP 401 means the dashboard no longer accepts the token, and that also counts as
    // disconnected.
    if (result.ok() || result.status == 401) {
      std::cout << "Disconnected from the dashboard.\n";
    } else {
      std::cout << "The dashboard could not be told (" << result.failureText() << "); remove the worker there.\n";
    }
  }
  std::error_code ec;
  fs::remove(platform::pathFromUtf8(plan.configPath), ec);
  // The lock file is removed too; errors from both removals are ignored, and the data is never
  // deleted.
  fs::remove(platform::pathFromUtf8(plan.configPath + ".lock"), ec);
  // The message names the configured data folder, or the plan's folder when none was configured.
  const std::string data = config.data_folder.empty() ? plan.dataFolder : config.data_folder;
  if (plan.programFolderLayout) {
    std::cout << "The service " << plan.name << " is removed. This folder keeps the program and the job files (" << data
              << "); delete the folder to remove everything.\n";
  } else {
    std::cout << "The service and the program are removed. Job files are kept in " << data << ".\n";
  }
  return 0;
}

int startOrStop(const ServicePlan& plan, bool start) {
  // Only this program's service: another program's service of the name is left as it is.
  if (std::string guard = platform::serviceGuard(plan); !guard.empty()) {
    std::cerr << guard << "\n";
    return 1;
  }
  if (std::string error = platform::startStopService(plan.name, start); !error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  if (start) {
    std::cout << "The Tarnix worker service is running.\n";
  } else {
    std::cout << "The Tarnix worker service is stopped. It starts again with the machine; remove it with: "
              << platform::commandName() << " service uninstall\n";
  }
  return 0;
}

int status(const ServicePlan& plan) {
  // Printed before the configuration is read, so the state shows even when that read fails and the
  // command returns 1.
  std::cout << statusLabel("Service") << plan.name << ", " << platform::serviceStateText(plan.name) << "\n";
  WorkerConfig config;
  try {
    config = readConfig(plan.configPath);
  } catch (const std::exception& e) {
    std::cout << statusLabel("Config") << e.what() << "\n";
    return 1;
  }
  const WorkerSettings& s = config.settings;
  // A settings error is shown as NOT applied after the version and task count; paused appears only
  // when it is set.
  std::cout << statusLabel("Config") << plan.configPath << "\n"
            << statusLabel("Paired") << (config.token.empty() ? std::string("no") : "yes, as " + inQuotes(config.worker_name)) << "\n"
            << statusLabel("Data folder") << config.data_folder << "\n"
            << statusLabel("Settings") << "version " << s.version << ", " << s.slots << " task(s) at a time"
            << (s.paused ? ", paused" : "")
            << (config.settings_error.empty() ? std::string() : ", NOT applied: " + config.settings_error) << "\n"
            << statusLabel("Log") << (plan.logPath.empty() ? "journalctl -u " + plan.name : plan.logPath) << "\n"
            << "\n"
            << platform::serviceControlHints(plan.name, plan.instance);
  return 0;
}

// Step 4 of the take-over: the older data in the machine-wide folder oldData moves to newData
// unless that holds data already. Returns the data folder to use.
std::string takeOlderData(const std::string& oldData, const std::string& newData) {
  std::error_code ec;
  // An empty new folder is removed so the rename can take its place; ec is reused, and only the
  // rename's result is tested below.
  if (isDirectory(newData) && fs::is_empty(platform::pathFromUtf8(newData), ec)) fs::remove(platform::pathFromUtf8(newData), ec);
  // Anything still there, a file or a folder with content, is kept, and the older data stays where
  // it is.
  if (fs::exists(platform::pathFromUtf8(newData), ec)) {
    std::cout << "This folder already has data: the data of the older install is left in " << oldData << ".\n";
    return newData;
  }
  // The parent must exist for the rename; a rename across file systems fails, which keeps the
  // older folder and prints the reason.
  fs::create_directories(platform::pathFromUtf8(newData).parent_path(), ec);
  fs::rename(platform::pathFromUtf8(oldData), platform::pathFromUtf8(newData), ec);
  if (ec) {
    std::cout << "The data of the older install stays in " << oldData << " (" << ec.message()
              << "); move it here later and set it with --data-folder.\n";
    return oldData;
  }
  std::cout << "Moved the data of the older install (" << oldData << ") to " << newData << ".\n";
  return newData;
}

int usage() {
  const std::string command = platform::commandName();
  std::cerr << "Use: " << command << " service install --code CODE [--server URL] [--data-folder PATH]\n"
            << "     " << command << " service status | stop | start | uninstall\n";
  return 2;
}

}  // namespace

void takeOverOlderInstall(const ServicePlan& plan, WorkerConfig& config) {
  // 1. The older configuration.
  WorkerConfig older;
  try {
    older = readConfig(olderConfigPath());
  } catch (const std::exception& e) {
    std::cout << "The older install's configuration cannot be read (" << e.what() << "): pair this worker with a new code.\n";
    return;
  }
  // An unpaired older install is not taken over: config stays as it was and nothing is stopped or
  // moved.
  if (older.token.empty()) return;
  // 2. Its service stops so that its files are free.
  platform::stopServiceByName(plan.name);
  // 3, 4. Its data: moved from the machine-wide folder into the new one when that is free.
  const std::string machineData = olderDataFolder();
  // The folder named in the older configuration, or the machine-wide default when it named none.
  const std::string oldData = older.data_folder.empty() ? machineData : older.data_folder;
  std::string data = oldData;
  // Only data in the machine-wide default folder is moved; a folder set elsewhere is used where it
  // is.
  if (samePath(oldData, machineData) && isDirectory(oldData)) {
    data = takeOlderData(oldData, plan.dataFolder);
    // The older data (moved, or left where it was) now serves this service, whose account need not
    // be the older one's.
    const bool moved = !isDirectory(oldData);
    // The folder is handed over when the data moved, or when it stayed after a failed rename. It
    // is skipped when the new folder already held data, because then data is newData while oldData
    // still exists.
    if (moved || samePath(data, oldData)) {
      if (std::string error = platform::handOverDataFolder(plan, data); !error.empty()) std::cerr << error << "\n";
    }
  }
  // 5. What the older install remembered, with the data folder it has now.
  config = older;
  // Every older value is kept, the token and worker name included; only the data folder is
  // replaced.
  config.data_folder = data;
  // 6. Saved at the new place.
  writeConfig(config, plan.configPath);
  std::cout << "Took over the service installed before (" << plan.olderInstall << "): still paired as "
            << inQuotes(config.worker_name) << ".\n";
}

int serviceCommand(const ServiceRequest& request, const PairFunction& pair) {
  const std::string sub = request.args.empty() ? std::string() : request.args[0];
  // --elevated-output marks the relaunched copy, which acts as if it had the rights and does not
  // relaunch again.
  const bool elevatedCopy = request.has("--elevated-output");
  ServicePlan plan;
  try {
    // Existing services are checked only for an install that holds, or is about to get, the
    // rights; a plan error returns 1 before any relaunch.
    plan = makePlan(request, sub == "install" && (platform::isElevated() || elevatedCopy));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const bool needsRights = sub == "install" || sub == "uninstall" || sub == "stop" || sub == "start";
  if (needsRights && !platform::isElevated() && !elevatedCopy) {
    // When the relaunch gives no exit code, the command goes on in this process.
    if (std::optional<int> code = platform::relaunchElevated()) return *code;
  }
  if (sub == "install") return install(request, plan, pair);
  if (sub == "uninstall") return uninstall(request, plan);
  if (sub == "start" || sub == "stop") return startOrStop(plan, sub == "start");
  if (sub == "status") return status(plan);
  // status needs no rights; an empty or unknown sub-command prints the usage and returns 2.
  return usage();
}

}  // namespace tarnix

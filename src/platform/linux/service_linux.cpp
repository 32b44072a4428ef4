// The service operations on Linux: a systemd unit in /etc/systemd/system driven with systemctl,
// an account that owns the configuration and data, and a program copy under /opt outside the
// program-folder layout. Tests move the system folders under TARNIX_SYSTEM_ROOT and put fake
// systemctl, useradd and getent programs on PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_ops.h"

namespace fs = std::filesystem;

namespace tarnix::platform {

namespace {

constexpr const char* kUnitMarker = "# Written by tarnix-worker service install.";
constexpr const char* kDefaultAccount = "tarnix";
constexpr int kSystemctlSeconds = 120;  // a stop may take the unit's 40 s and more

std::string unitFolder() { return systemRoot() + "/etc/systemd/system"; }
std::string unitPath(const std::string& name) { return unitFolder() + "/" + name + ".service"; }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs systemctl with the arguments; true when it ran and ended with 0.
bool systemctl(const std::vector<std::string>& arguments) {
  auto result = captureCommand("systemctl", arguments, kSystemctlSeconds);
  return result && result->exitStatus == 0;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The program a unit's ExecStart runs: the first word, a double-quoted one with its backslash
// escapes undone. Empty when the unit or the line is missing.
std::string programOfUnitText(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    size_t i = line.find_first_not_of(" \t", 10);
    if (i == std::string::npos) return {};
    while (i < line.size() && std::string("-@:+!").find(line[i]) != std::string::npos) ++i;  // exec prefixes
    std::string program;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        program += line[i];
      }
      return program;
    }
    size_t end = line.find_first_of(" \t", i);
    return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  return {};
}

std::string programOfService(const std::string& name) {
  std::string path = unitPath(name);
  if (!exists(path)) return {};
  return programOfUnitText(readText(path));
}

bool unitIsOurs(const std::string& path) { return readText(path).rfind(kUnitMarker, 0) == 0; }

std::string notOursMessage(const std::string& path) {
  return "The unit file " + path + " was not written by tarnix-worker: give another name with --service-name NAME.";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Names of the units in the unit folder that begin with the default name (any case).
std::vector<std::string> workerUnits() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(unitFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() <= 8 || file.substr(file.size() - 8) != ".service") continue;
    std::string name = file.substr(0, file.size() - 8);
    if (lower(name).rfind(lower(kDefaultServiceName), 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string currentServiceName(const ServicePlanInputs& in) {
  if (!in.requestedName.empty()) return in.requestedName;
  if (!in.instance.empty()) return std::string(kDefaultServiceName) + "-" + in.instance;
  if (in.programFolderLayout) {
    for (const auto& name : workerUnits()) {
      if (sameProgram(programOfService(name), in.selfProgram)) return name;
    }
  }
  return kDefaultServiceName;
}

// The account that runs the service: --user, else the user who ran sudo, else the system account.
std::string serviceAccount(const std::string& userOption) {
  if (!userOption.empty()) return userOption;
  const char* sudoUser = std::getenv("SUDO_USER");
  if (sudoUser && *sudoUser && std::string(sudoUser) != "root") return sudoUser;
  return kDefaultAccount;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks the account up through the system's name service (getent passwd).
std::optional<Account> findAccount(const std::string& name) {
  auto result = captureCommand("getent", {"passwd", name}, 30);
  if (!result || result->exitStatus != 0) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream line(result->output.substr(0, result->output.find('\n')));
  for (std::string field; std::getline(line, field, ':');) fields.push_back(field);
  if (fields.size() < 4 || fields[0] != name) return std::nullopt;
  try {
    return Account{static_cast<uid_t>(std::stoul(fields[2])), static_cast<gid_t>(std::stoul(fields[3]))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The service's account, created as a system account when it is the default one and missing.
std::string ensureAccount(const std::string& name, Account& account) {
  if (auto found = findAccount(name)) {
    account = *found;
    return {};
  }
  if (name != kDefaultAccount) return "The account " + name + " does not exist: create it or give another with --user NAME.";
  auto made = captureCommand("useradd", {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                                         "--shell", "/usr/sbin/nologin", name}, 60);
  if (!made || made->exitStatus != 0) return "Cannot create the account " + name + " for the service.";
  if (auto found = findAccount(name)) {
    account = *found;
    return {};
  }
  return "Cannot create the account " + name + " for the service.";
}

bool giveTo(const std::string& path, const Account& account, mode_t mode) {
  return ::lchown(path.c_str(), account.uid, account.gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Copy rule for a target that may be in use: the same file is left alone; otherwise the copy goes
// to target + ".new" and is renamed over the target.
std::string copyProgram(const std::string& source, const std::string& target) {
  if (sameProgram(source, target) && exists(target)) return {};
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  const std::string staged = target + ".new";
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) return "Cannot copy " + source + " to " + staged + ": " + ec.message();
  fs::permissions(staged, fs::perms(0755), fs::perm_options::replace, ec);
  fs::rename(staged, target, ec);
  if (ec) return "Cannot replace " + target + ": " + ec.message();
  return {};
}

// Removes a program copy, only from a folder whose name begins with "worker" (any case), and the
// folder itself when it is then empty.
void removeProgramCopy(const std::string& program) {
  fs::path folder = fs::path(program).parent_path();
  if (lower(folder.filename().string()).rfind("worker", 0) != 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  fs::remove(folder, ec);  // only when empty
}

std::string prepareFolders(const ServicePlan& plan, const Account& account) {
  std::error_code ec;
  const std::string configFolder = fs::path(plan.configPath).parent_path().string();
  fs::create_directories(configFolder, ec);
  if (ec || !giveTo(configFolder, account, 0700)) return "Cannot set the permissions of " + configFolder;
  if (exists(plan.configPath) && !giveTo(plan.configPath, account, 0600)) {
    return "Cannot set the permissions of " + plan.configPath;
  }
  fs::create_directories(plan.dataFolder, ec);
  if (ec) return "Cannot create the data folder " + plan.dataFolder + ": " + ec.message();
  if (::lchown(plan.dataFolder.c_str(), account.uid, account.gid) != 0) return "Cannot let the service use " + plan.dataFolder;
  return {};
}

}  // namespace

bool isElevated() { return ::geteuid() == 0; }

std::optional<int> relaunchElevated() { return std::nullopt; }  // no prompt: the step asks for sudo

void redirectElevatedOutput(const std::string& file) {
  if (std::freopen(file.c_str(), "w", stdout)) {
    ::dup2(::fileno(stdout), ::fileno(stderr));
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
}

ServicePlan buildServicePlan(const ServicePlanInputs& in, bool existingServiceChecks) {
  ServicePlan plan;
  plan.programFolderLayout = in.programFolderLayout;
  plan.configPath = in.configPath;
  plan.dataFolder = in.dataFolder;
  plan.logPath.clear();  // the journal
  plan.program = in.programFolderLayout ? in.selfProgram : in.systemProgram;
  plan.runsAs = serviceAccount(in.userOption);
  plan.instance = in.instance;
  plan.name = currentServiceName(in);
  if (!existingServiceChecks || !in.programFolderLayout) return plan;

  const std::string current = programOfService(plan.name);
  if (in.requestedName.empty() && in.instance.empty() && !sameProgram(current, in.selfProgram)) {
    std::vector<std::string> candidates = {kDefaultServiceName, slugServiceName(in.programFolder)};
    for (char digit = '2'; digit <= '9'; ++digit) candidates.push_back(candidates[1] + "-" + digit);
    for (const auto& name : candidates) {
      std::string program = programOfService(name);
      if (!exists(unitPath(name))) {
        plan.name = name;
        return plan;
      }
      if (name == kDefaultServiceName && sameProgram(program, in.systemProgram)) {
        plan.name = name;
        plan.olderInstall = program;
        return plan;
      }
    }
    throw std::runtime_error("Every service name for this folder is taken: give one with --service-name NAME.");
  }
  if (!current.empty() && !sameProgram(current, in.selfProgram)) {
    if (!sameProgram(current, in.systemProgram)) {
      throw std::runtime_error("The service " + plan.name + " already runs " + current +
                               ". Give another name with --service-name NAME.");
    }
    plan.olderInstall = current;
  }
  return plan;
}

// systemd refuses a program path with quotes, backslashes or control characters.
bool systemdCanRun(const std::string& program) {
  return std::none_of(program.begin(), program.end(), [](char c) {
    return c == '"' || c == '\\' || c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string prepareInstall(const ServicePlan& plan) {
  if (!isElevated()) return "Installing a service needs root: run this command with sudo.";
  if (!systemdCanRun(plan.program)) {
    return "systemd cannot run a program whose path holds quotes, backslashes or control characters: move " +
           fs::path(plan.program).parent_path().string() + " to a path without them.";
  }
  if (exists(unitPath(plan.name)) && !unitIsOurs(unitPath(plan.name))) return notOursMessage(unitPath(plan.name));
  stopServiceByName(plan.name);
  Account account;
  if (std::string error = ensureAccount(plan.runsAs, account); !error.empty()) return error;
  if (!plan.programFolderLayout) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (std::string error = copyProgram(self, plan.program); !error.empty()) return error;
  }
  return prepareFolders(plan, account);
}

std::string createAndStartService(const ServicePlan& plan) {
  Account account;
  if (std::string error = ensureAccount(plan.runsAs, account); !error.empty()) return error;
  for (const std::string& file : {plan.configPath, plan.configPath + ".lock"}) {
    if (exists(file) && !giveTo(file, account, 0600)) return "Cannot set the permissions of " + plan.configPath;
  }
  const std::string unit = unitPath(plan.name);
  if (exists(unit) && !unitIsOurs(unit)) return notOursMessage(unit);
  try {
    std::error_code ec;
    fs::create_directories(unitFolder(), ec);
    replaceFile(unit, plan.definition, {.mode = 0644, .keepOwner = false});
  } catch (const std::exception& e) {
    return "Cannot write the unit file " + unit + ": " + e.what();
  }
  for (const auto& step : std::vector<std::vector<std::string>>{{"daemon-reload"}, {"enable", plan.name}}) {
    if (!systemctl(step)) return "systemctl " + joined(step) + " failed";
  }
  if (!systemctl({"restart", plan.name})) {
    return "The service did not start (systemctl restart " + plan.name + " failed; see journalctl -u " + plan.name + ")";
  }
  return {};
}

std::string removeService(const ServicePlan& plan) {
  if (!isElevated()) return "Removing the service needs root: run this command with sudo.";
  const std::string unit = unitPath(plan.name);
  if (exists(unit)) {
    if (!unitIsOurs(unit)) return notOursMessage(unit);
    if (!systemctl({"disable", "--now", plan.name})) return "systemctl disable --now " + plan.name + " failed";
    std::error_code ec;
    fs::remove(unit, ec);
    if (ec) return "Cannot remove the service: " + ec.message();
    systemctl({"daemon-reload"});
  }
  if (!plan.programFolderLayout) removeProgramCopy(plan.program);
  return {};
}

void removeOlderInstall(const ServicePlan& plan, const std::string& olderConfigPath, const std::string& olderLogPath) {
  if (plan.olderInstall.empty() || sameProgram(plan.olderInstall, plan.program)) return;
  removeProgramCopy(plan.olderInstall);
  std::error_code ec;
  fs::remove(fs::path(plan.olderInstall).parent_path().parent_path(), ec);  // the "Tarnix" folder, when empty
  for (const auto& file : {olderConfigPath, olderLogPath}) {
    if (file.empty() || sameProgram(file, plan.configPath) || sameProgram(file, plan.logPath)) continue;
    fs::remove(file, ec);
    if (file == olderConfigPath) fs::remove(file + ".lock", ec);
  }
}

std::string startStopService(const std::string& name, bool start) {
  const std::string verb = start ? "start" : "stop";
  if (!systemctl({verb, name})) {
    return "systemctl " + verb + " " + name + " failed (is the service installed? run this with sudo)";
  }
  return {};
}

std::string serviceStateText(const std::string& name) {
  if (!exists(unitPath(name))) return "not installed";
  auto result = captureCommand("systemctl", {"is-active", name}, 30);
  if (!result) return "unknown";
  std::string state = result->output.substr(0, result->output.find_first_of("\r\n"));
  if (state == "active") return "running";
  if (state == "activating" || state == "reloading") return "starting";
  if (state == "deactivating") return "stopping";
  if (state == "inactive" || state == "failed") return "stopped";
  return "unknown";
}

std::string serviceControlHints(const std::string& name, const std::string& instance) {
  const std::string i = instance.empty() ? std::string() : " --instance " + instance;
  return "  Stop         sudo ./tarnix-worker" + i + " service stop      (or: sudo systemctl stop " + name + ")\n" +
         "  Start        sudo ./tarnix-worker" + i + " service start     (or: sudo systemctl start " + name + ")\n" +
         "  Status       sudo ./tarnix-worker" + i + " service status    (or: systemctl status " + name + ")\n" +
         "  Remove       sudo ./tarnix-worker" + i + " service uninstall\n" +
         "  (a stopped service starts again when the machine restarts, unless you remove it)\n";
}

void stopServiceByName(const std::string& name) {
  if (exists(unitPath(name))) systemctl({"stop", name});
}

std::optional<int> runAsService(const std::function<int()>&, const std::function<void()>&) {
  return std::nullopt;  // systemd runs the program in the foreground and reads its exit code
}

}  // namespace tarnix::platform

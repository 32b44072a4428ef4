// The service operations on Linux: a systemd unit in /etc/systemd/system driven with systemctl,
// an account that owns the configuration and data, and a program copy under /opt outside the
// program-folder layout. Tests move the system folders under TARNIX_SYSTEM_ROOT and put fake
// systemctl, useradd and getent programs on PATH.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/common/service_plan.h"
#include "platform/files.h"
#include "platform/linux/service_linux.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"
#include "platform/service_ops.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace tarnix::platform {

namespace {

constexpr const char* kUnitMarker = "# Written by tarnix-worker service install.";
constexpr const char* kDefaultAccount = "tarnix";
constexpr int kSystemctlSeconds = 120;  // a stop may take the unit's 40 s and more

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The value with its control characters written as escapes, so that a message shows them.
std::string visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (isControl(c)) {
      static const char digits[] = "0123456789abcdef";
      const unsigned char byte = static_cast<unsigned char>(c);
      out += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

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

// The program a unit's ExecStart runs, as the installer wrote it; empty when the unit is missing or
// its ExecStart cannot be read back.
std::string programOfUnitText(const std::string& text) {
  auto words = systemd::execStartWords(text);
  return words ? words->front() : std::string();
}

std::string programOfService(const std::string& name) {
  std::string path = unitPath(name);
  if (!exists(path)) return {};
  return programOfUnitText(readText(path));
}

std::string notOursMessage(const std::string& path) {
  return "The unit file " + path + " was not written by tarnix-worker: give another name with --service-name NAME.";
}

// Why the unit of the plan's name is left alone: it was not written by the installer, its ExecStart
// cannot be read back, or it runs another program than the plan's (or than the older install that
// the plan replaces). Empty when there is no such unit or it is this program's.
std::string unitGuard(const ServicePlan& plan) {
  const std::string path = unitPath(plan.name);
  if (!exists(path)) return {};
  const std::string text = readText(path);
  const std::string program = programOfUnitText(text);
  if (text.rfind(kUnitMarker, 0) != 0 || program.empty()) return notOursMessage(path);
  return otherProgramRefusal(plan, program, sameProgram);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Names of the units in the unit folder, in order.
std::vector<std::string> unitNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(unitFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() <= 8 || file.substr(file.size() - 8) != ".service") continue;
    names.push_back(file.substr(0, file.size() - 8));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The units as the plan sees them: a unit whose ExecStart cannot be read back runs "".
InstalledServices installedUnits() {
  auto programOf = [](const std::string& name) -> std::optional<std::string> {
    if (!exists(unitPath(name))) return std::nullopt;
    return programOfService(name);
  };
  return {unitNames, programOf, sameProgram};
}

// Commands other than install look only at the name an install would take, so that they never act
// on another program's unit; an install refuses a unit of the name that runs another program.
constexpr NamingRules kUnitNaming = {.uncheckedTakesNewName = true, .refuseOtherProgramOutsideLayout = true};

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

using posix::unique_fd;

constexpr int kNoLinkFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNoLinkFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string systemError() { return std::error_code(errno, std::generic_category()).message(); }

// What the descriptor refers to becomes the account's (owner and group), with the permission bits
// mode, or with mode added to the ones it has.
bool giveOpened(int fd, const Account& account, mode_t mode, bool add) {
  struct stat st {};
  if (::fchown(fd, account.uid, account.gid) != 0 || ::fstat(fd, &st) != 0) return false;
  return ::fchmod(fd, add ? ((st.st_mode & 07777) | mode) : mode) == 0;
}

// The folder or the regular file at path itself (never what a link there points to) becomes the
// account's with the permission bits mode.
bool giveTo(const std::string& path, const Account& account, mode_t mode, bool folder) {
  unique_fd file(::open(path.c_str(), folder ? kNoLinkFolder : kNoLinkFile));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return false;
  if (!folder && !S_ISREG(st.st_mode)) return false;
  return giveOpened(file.get(), account, mode, false);
}

// The names in the open folder (without "." and ".."), read through a second descriptor of it;
// no value when it cannot be read.
std::optional<std::vector<std::string>> namesIn(int folder) {
  DIR* dir = ::fdopendir(::dup(folder));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Everything below the open folder becomes the account's, changed without following a link:
// folders and regular files are opened beneath their folder (a link there is refused) and changed
// through the descriptor, with the owner's read and write (and search, for folders) added; anything
// else (a link itself, a socket) only gets its owner. failure keeps the first fault.
void giveTreeBelow(int folder, const std::string& where, const Account& account, std::string& failure) {
  auto fault = [&](const std::string& path) {
    if (failure.empty()) failure = path + ": " + systemError();
  };
  const auto names = namesIn(folder);
  if (!names) return fault(where);
  for (const auto& name : *names) {
    const std::string path = where + "/" + name;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fault(path);
    } else if (S_ISDIR(st.st_mode)) {
      unique_fd sub(::openat(folder, name.c_str(), kNoLinkFolder));
      if (!sub.valid()) {
        fault(path);
        continue;
      }
      giveTreeBelow(sub.get(), path, account, failure);
      if (!giveOpened(sub.get(), account, S_IRWXU, true)) fault(path);
    } else if (S_ISREG(st.st_mode)) {
      unique_fd file(::openat(folder, name.c_str(), kNoLinkFile));
      struct stat opened {};
      if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
          !giveOpened(file.get(), account, S_IRUSR | S_IWUSR, true)) {
        fault(path);
      }
    } else if (::fchownat(folder, name.c_str(), account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      fault(path);
    }
  }
}

// Whether the account may already make and rename files in a folder of this status: as its owner,
// through its primary group, or as everyone in a folder without the sticky bit. An account that
// does not exist yet (the install makes it) owns nothing and is in no group.
bool accountMayWrite(const struct stat& st, const std::optional<Account>& account) {
  constexpr mode_t user = S_IWUSR | S_IXUSR, group = S_IWGRP | S_IXGRP, other = S_IWOTH | S_IXOTH;
  if (account && st.st_uid == account->uid) return (st.st_mode & user) == user;
  if (account && st.st_gid == account->gid) return (st.st_mode & group) == group;
  return (st.st_mode & other) == other && !(st.st_mode & S_ISVTX);
}

// Whether name is "-" and an instance name: 1 to 20 of a-z, 0-9 and "-", not beginning with "-".
bool isInstanceSuffix(const std::string& name) {
  return name.size() > 1 && name[0] == '-' && isInstanceName(name.substr(1));
}

// Whether an entry of the program's folder is one the worker itself makes or uses there: the
// program (under its own name and the name self-update writes), its ".old" copy and the ".new"
// file staged beside it, self-update's "updates" folder and write probe, the layout's write test,
// the "config" folder, the data folder and log file of any instance (with the log's rotated copy),
// and a Python shipped with the worker.
bool isWorkerEntry(const std::string& name, const std::string& programName) {
  for (const std::string& program : {programName, programFileName()}) {
    if (name == program || name == program + ".old" || name == program + ".new") return true;
  }
  static const char* const fixed[] = {"updates", ".tarnix-write-check", ".tarnix-write-test", "config", "python"};
  if (std::find(std::begin(fixed), std::end(fixed), name) != std::end(fixed)) return true;
  auto instanceName = [](const std::string& rest) { return rest.empty() || isInstanceSuffix(rest); };
  if (name.rfind("data", 0) == 0 && instanceName(name.substr(4))) return true;
  std::string log = name;
  if (log.size() > 2 && log.substr(log.size() - 2) == ".1") log.resize(log.size() - 2);
  return log.size() >= 10 && log.rfind("worker", 0) == 0 && log.substr(log.size() - 4) == ".log" &&
         instanceName(log.substr(6, log.size() - 10));
}

// Whether the open program's folder (status st) is the worker's own, and if not, why: a folder
// with the sticky bit is one that accounts share (as /tmp), whose owner may remove and rename
// everyone's files; a folder that holds an entry the worker does not make (a home folder, /root)
// would let the account's job code replace that entry (.bashrc, .ssh). The entries are those of
// the open folder itself.
enum class Ownership { Own, Shared, Unreadable, Foreign };
struct FolderOwnership {
  Ownership kind = Ownership::Own;
  std::string detail;  // the entry that is not the worker's, or why the folder could not be read
};

FolderOwnership ownershipOf(int opened, const struct stat& st, const std::string& programName) {
  if (st.st_mode & S_ISVTX) return {Ownership::Shared, {}};
  const auto names = namesIn(opened);
  if (!names) return {Ownership::Unreadable, systemError()};
  for (const auto& name : *names) {
    if (!isWorkerEntry(name, programName)) return {Ownership::Foreign, visible(name)};
  }
  return {};
}

// Why the open program's folder must not be given to the service's account (see ownershipOf).
// Empty when the folder is the worker's own.
std::string whyNotGiven(int opened, const struct stat& st, const std::string& folder, const std::string& programName) {
  const FolderOwnership ownership = ownershipOf(opened, st, programName);
  switch (ownership.kind) {
    case Ownership::Own:
      return {};
    case Ownership::Shared:
      return "The program's folder " + folder +
             " is shared by the accounts of this machine (its sticky bit is set), so the service's account cannot "
             "be given it for self-update: move the program to a folder of its own.";
    case Ownership::Unreadable:
      return "Cannot read the program's folder " + folder + " (" + ownership.detail +
             "), so the service's account cannot be given it for self-update: move the program to a folder of its "
             "own.";
    case Ownership::Foreign:
      break;
  }
  return "The program's folder " + folder + " holds " + ownership.detail +
         ", which is not the worker's, so the service's account cannot be given the folder for self-update: "
         "move the program to a folder of its own.";
}

// Before anything is made: why the program's folder, as it is now, could not be given to the
// account (which may not exist yet). Empty when it can, when the account may write it already,
// or when there is no such folder yet (the system-wide copy makes it).
std::string programFolderRefusal(const std::string& program, const std::optional<Account>& account) {
  const std::string folder = fs::path(program).parent_path().string();
  unique_fd opened(::open(folder.c_str(), kNoLinkFolder));
  struct stat st {};
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || accountMayWrite(st, account)) return {};
  return whyNotGiven(opened.get(), st, folder, fs::path(program).filename().string());
}

// Self-update puts a new program in place of the old one in the program's folder, so the service's
// account must be able to write that folder. Nothing changes when it can already. Otherwise the
// folder is opened once; only when it is the worker's own (whyNotGiven, read through that
// descriptor) does it alone (nothing in it) become the account's, through the same descriptor,
// keeping its group, with the owner's read, write and search added.
std::string letAccountReplaceProgram(const std::string& program, const Account& account,
                                     const std::string& accountName) {
  const std::string folder = fs::path(program).parent_path().string();
  unique_fd opened(::open(folder.c_str(), kNoLinkFolder));
  struct stat st {};
  if (opened.valid() && ::fstat(opened.get(), &st) == 0) {
    if (accountMayWrite(st, account)) return {};
    if (std::string refusal = whyNotGiven(opened.get(), st, folder, fs::path(program).filename().string());
        !refusal.empty()) {
      return refusal;
    }
    if (::fchown(opened.get(), account.uid, static_cast<gid_t>(-1)) == 0 &&
        ::fchmod(opened.get(), (st.st_mode & 07777) | S_IRWXU) == 0) {
      return {};
    }
  }
  return "Cannot let the account " + accountName + " replace the program in " + folder + " (" + systemError() +
         "): self-update will not work.";
}

// Copy rule for a target that may be in use: the same file is left alone; otherwise the copy is
// made in a new file beside the target and renamed over it. The new file is created exclusively, so
// that nothing already there (a link the service's account left in its folder) is written through.
std::string copyProgram(const std::string& source, const std::string& target) {
  if (sameProgram(source, target) && exists(target)) return {};
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  const std::string staged = target + ".new";
  fs::remove(staged, ec);
  std::ifstream in(source, std::ios::binary);
  unique_fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!in || !out.valid()) return "Cannot copy " + source + " to " + staged + ": " + systemError();
  std::vector<char> buffer(1 << 16);
  bool written = true;
  while (written && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    for (std::streamsize done = 0, n = in.gcount(); written && done < n;) {
      ssize_t step = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      written = step > 0;
      done += step > 0 ? step : 0;
    }
  }
  if (!written || in.bad() || ::fchmod(out.get(), 0755) != 0) {
    const std::string error = "Cannot copy " + source + " to " + staged + ": " + systemError();
    fs::remove(staged, ec);
    return error;
  }
  fs::rename(staged, target, ec);
  if (ec) return "Cannot replace " + target + ": " + ec.message();
  return {};
}

// Removes everything below the open folder without following a link: a link is removed itself.
void removeTreeBelow(int folder) {
  for (const auto& name : namesIn(folder).value_or(std::vector<std::string>())) {
    unique_fd sub(::openat(folder, name.c_str(), kNoLinkFolder));
    if (sub.valid()) {
      removeTreeBelow(sub.get());
      ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
}

// Removes a program copy, only from a folder whose name begins with "worker" (any case), and the
// folder itself when it is then empty. The folder may belong to the service's account (self-update
// writes there): nothing in it is followed.
void removeProgramCopy(const std::string& program) {
  fs::path folder = fs::path(program).parent_path();
  if (lower(folder.filename().string()).rfind("worker", 0) != 0) return;
  {
    unique_fd opened(::open(folder.c_str(), kNoLinkFolder));
    if (!opened.valid()) return;
    removeTreeBelow(opened.get());
  }
  std::error_code ec;
  fs::remove(folder, ec);  // only when empty
}

std::string prepareFolders(const ServicePlan& plan, const Account& account) {
  std::error_code ec;
  const std::string configFolder = fs::path(plan.configPath).parent_path().string();
  fs::create_directories(configFolder, ec);
  if (ec || !giveTo(configFolder, account, 0700, true)) return "Cannot set the permissions of " + configFolder;
  if (exists(plan.configPath) && !giveTo(plan.configPath, account, 0600, false)) {
    return "Cannot set the permissions of " + plan.configPath;
  }
  fs::create_directories(plan.dataFolder, ec);
  if (ec) return "Cannot create the data folder " + plan.dataFolder + ": " + ec.message();
  // The job files of the account are for the account alone.
  if (!giveTo(plan.dataFolder, account, 0700, true)) return "Cannot let the service use " + plan.dataFolder;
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
  PlannedName planned = planServiceName(in, existingServiceChecks, installedUnits(), kUnitNaming);
  plan.name = std::move(planned.name);
  plan.olderInstall = std::move(planned.olderInstall);
  return plan;
}

std::string prepareInstall(const ServicePlan& plan) {
  if (!isElevated()) return "Installing a service needs root: run this command with sudo.";
  if (std::string problem = systemd::unitValuesProblem(plan); !problem.empty()) return problem;
  if (std::string guard = unitGuard(plan); !guard.empty()) return guard;
  if (std::string refusal = programFolderRefusal(plan.program, findAccount(plan.runsAs)); !refusal.empty()) {
    return refusal;
  }
  stopServiceByName(plan.name);
  Account account;
  if (std::string error = ensureAccount(plan.runsAs, account); !error.empty()) return error;
  if (!plan.programFolderLayout) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (std::string error = copyProgram(self, plan.program); !error.empty()) return error;
  }
  if (std::string error = letAccountReplaceProgram(plan.program, account, plan.runsAs); !error.empty()) return error;
  return prepareFolders(plan, account);
}

std::string handOverDataFolder(const ServicePlan& plan, const std::string& folder) {
  Account account;
  if (std::string error = ensureAccount(plan.runsAs, account); !error.empty()) return error;
  std::string failure;
  unique_fd top(::open(folder.c_str(), kNoLinkFolder));
  if (!top.valid()) {
    failure = folder + ": " + systemError();
  } else {
    giveTreeBelow(top.get(), folder, account, failure);
    if (!giveOpened(top.get(), account, 0700, false) && failure.empty()) failure = folder + ": " + systemError();
  }
  if (failure.empty()) return {};
  return "Not everything in " + folder + " could be given to the account " + plan.runsAs + " (" + failure +
         "): the service may not be able to write all of its data.";
}

std::string createAndStartService(const ServicePlan& plan) {
  Account account;
  if (std::string error = ensureAccount(plan.runsAs, account); !error.empty()) return error;
  for (const std::string& file : {plan.configPath, plan.configPath + ".lock"}) {
    if (exists(file) && !giveTo(file, account, 0600, false)) return "Cannot set the permissions of " + plan.configPath;
  }
  if (std::string guard = unitGuard(plan); !guard.empty()) return guard;
  const std::string unit = unitPath(plan.name);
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
  if (std::string guard = unitGuard(plan); !guard.empty()) return guard;
  if (exists(unit)) {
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

std::string serviceGuard(const ServicePlan& plan) { return unitGuard(plan); }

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

namespace systemd {

std::string notWorkersOwn(const std::string& folder, const std::string& programName) {
  unique_fd opened(::open(folder.c_str(), kNoLinkFolder));
  struct stat st {};
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0) return "it cannot be opened (" + systemError() + ")";
  const FolderOwnership ownership = ownershipOf(opened.get(), st, programName);
  switch (ownership.kind) {
    case Ownership::Own:
      return {};
    case Ownership::Shared:
      return "it is shared by the accounts of this machine";
    case Ownership::Unreadable:
      return "it cannot be read (" + ownership.detail + ")";
    case Ownership::Foreign:
      break;
  }
  return "it holds " + ownership.detail + ", which is not the worker's";
}
namespace {

// Undoes the installer's doubling in one word: "%%" is "%" (systemd's specifiers), and in the
// arguments after the program "$$" is "$" (its variables). A single "%" or "$" is never written.
bool undoDoubling(const std::string& word, bool argument, std::string& out) {
  out.clear();
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '%' || (argument && c == '$')) {
      if (i + 1 == word.size() || word[i + 1] != c) return false;
      ++i;
    }
    out += c;
  }
  return true;
}

// One word of an ExecStart line from position at, which is moved past it and past the one space
// that follows unless the line ends there: a quoted word with "\\" and "\"" inside, or a bare word
// without quotes or backslashes. False for anything else.
bool readWord(const std::string& line, size_t& at, std::string& word) {
  word.clear();
  if (at < line.size() && line[at] == '"') {
    for (++at;; ++at) {
      if (at >= line.size()) return false;
      char c = line[at];
      if (c == '"') break;
      if (c == '\\') {
        if (at + 1 == line.size() || (line[at + 1] != '"' && line[at + 1] != '\\')) return false;
        c = line[++at];
      }
      word += c;
    }
    ++at;
  } else {
    for (; at < line.size() && line[at] != ' '; ++at) {
      if (line[at] == '"' || line[at] == '\'' || line[at] == '\\') return false;
      word += line[at];
    }
    if (word.empty() || word == ";") return false;
  }
  if (at == line.size()) return true;
  if (line[at] != ' ' || at + 1 == line.size()) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> execStartWords(const std::string& unitText) {
  std::optional<std::string> found;
  std::istringstream lines(unitText);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\\') return std::nullopt;  // a continued line
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key != "ExecStart") continue;
    if (found || line.rfind("ExecStart=", 0) != 0) return std::nullopt;
    found = line.substr(10);
  }
  if (!found || std::any_of(found->begin(), found->end(), isControl)) return std::nullopt;
  std::vector<std::string> words;
  for (size_t at = 0; at < found->size();) {
    std::string raw, word;
    if (!readWord(*found, at, raw)) return std::nullopt;
    if (!undoDoubling(raw, !words.empty(), word)) return std::nullopt;
    words.push_back(word);
  }
  if (words.empty()) return std::nullopt;
  return words;
}

std::string unitValuesProblem(const ServicePlan& plan) {
  struct Value {
    const char* label;
    const std::string& text;
    const char* remedy;
  };
  const Value values[] = {
      {"The program path", plan.program, "move the program to a folder whose path has none."},
      {"The configuration path", plan.configPath, "move the program to a folder whose path has none."},
      {"The data folder", plan.dataFolder, "give another one with --data-folder PATH."},
      {"The account name", plan.runsAs, "give another one with --user NAME."},
      {"The service name", plan.name, "give another one with --service-name NAME."},
      {"The instance name", plan.instance, "give another one with --instance NAME."},
  };
  for (const auto& value : values) {
    if (std::any_of(value.text.begin(), value.text.end(), isControl)) {
      return std::string(value.label) + " " + visible(value.text) +
             " holds a control character (such as a line break or a tab), which cannot be written into the unit "
             "file: " + value.remedy;
    }
  }
  // systemd takes only full paths as the folders the service may write; the pairing's sentence.
  if (plan.dataFolder.empty() || plan.dataFolder.front() != '/') {
    return "The data folder must be a full path on this machine: " + plan.dataFolder;
  }
  // systemd refuses to run a program whose path holds quotes or backslashes, and takes the working
  // folder without the white space at its end.
  const std::string folder = fs::path(plan.program).parent_path().string();
  if (plan.program.find_first_of("\"'\\") != std::string::npos || folder.empty() ||
      folder.find_last_not_of(" ") != folder.size() - 1) {
    return "systemd cannot run a program whose path holds quotes or backslashes, or whose folder name ends in a "
           "space: move " + folder + " to a path without them.";
  }
  return {};
}

}  // namespace systemd

}  // namespace tarnix::platform

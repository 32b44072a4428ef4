// The Windows service: names, the plan, the service control manager,
// permissions, administrator rights and the program's side under the SCM.

#include "platform/windows/service_windows.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/common/service_plan.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/text_windows.h"

namespace fs = std::filesystem;

namespace tarnix::platform::windows {
namespace {

constexpr const char* kDescription =
    "Runs simulation jobs from the Tarnix dashboard. Settings are made in the dashboard.";
// These two bound both stop waits, stopAndWait and waitUntilStopped, and the "still stopping"
// message derives its seconds from their product.
constexpr int kStopPolls = 90;  // 500 ms apart: at most 45 s
constexpr DWORD kStopPollMs = 500;

// ---- small helpers ----

class ServiceHandle {
 public:
  // Owns one service control manager handle; copying is deleted so each handle is closed exactly
  // once, and reset closes the old handle before taking the new one.
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(SC_HANDLE h) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

// Lowers case in place for case-insensitive comparison of paths, extensions and folder names; an
// empty string is returned untouched.
std::wstring lowerWide(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

std::string parentFolder(const std::string& path) { return fromPath(toPath(path).parent_path()); }

// icacls and sc from the system folder (never a program of the same name on PATH).
bool runSystemTool(const wchar_t* tool, const std::vector<std::string>& arguments) {
  // Fails when the tool cannot be found or started, runs past 120 s (captureCommand then reports
  // exit status -1) or exits with any status other than 0.
  auto out = captureCommand(narrow(systemProgram(tool)), arguments, 120);
  return out && out->exitStatus == 0;
}

bool icacls(const std::vector<std::string>& arguments) { return runSystemTool(L"icacls.exe", arguments); }

std::optional<DWORD> serviceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return std::nullopt;
  return status.dwCurrentState;
}

// Sends the stop control when the service is not stopped and waits until it is.
void stopAndWait(SC_HANDLE service) {
  // Returns at once when the state cannot be read or is already stopped. The result of
  // ControlService is ignored; only the polled state decides, and after kStopPolls polls it
  // returns whether or not the service has stopped.
  auto state = serviceState(service);
  if (!state || *state == SERVICE_STOPPED) return;
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  for (int i = 0; i < kStopPolls; ++i) {
    state = serviceState(service);
    if (!state || *state == SERVICE_STOPPED) return;
    Sleep(kStopPollMs);
  }
}

std::string programOfService(SC_HANDLE service) {
  DWORD needed = 0;
  // The first call, with no buffer, only reports the size needed; 0 means the query failed, and
  // the empty result is what callers treat as a service that cannot be read back.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName) return {};
  // Only the program is kept; the arguments of the service's command line are dropped.
  return programOfCommandLine(narrow(config->lpBinaryPathName, wcslen(config->lpBinaryPathName)));
}

bool setDescriptionAndFailureActions(SC_HANDLE service) {
  std::wstring description = widen(kDescription);
  SERVICE_DESCRIPTIONW text{description.data()};
  // Each of the three changes is attempted even after an earlier one failed; ok is true only when
  // all succeed.
  bool ok = ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text) != 0;
  std::vector<SC_ACTION> actions;
  // One restart action per delay, in order; the failure count goes back to the start after
  // kFailureResetSeconds without failures.
  for (unsigned delay : restartDelaysMs()) actions.push_back({SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  ok = ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != 0 && ok;
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  // Setting this flag makes the restart actions apply also when the service stops with a non-zero
  // exit code, which serviceMain reports for a failed run.
  ok = ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) != 0 && ok;
  return ok;
}

}  // namespace

// First failure restarts after 10 s, the second and third after 60 s each.
std::vector<unsigned> restartDelaysMs() { return {10000, 60000, 60000}; }

std::wstring systemProgram(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  // Falls back to the usual folder when GetSystemDirectoryW fails or the path does not fit in the
  // buffer.
  std::wstring folder = n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : L"C:\\Windows\\System32";
  return folder + L"\\" + name;
}

// ---- names and texts ----

std::string serviceDisplayName(const std::string& name) {
  // Any other name is shown in parentheses after the display text, so several instances can be
  // told apart.
  return name == kDefaultServiceName ? "Tarnix worker" : "Tarnix worker (" + name + ")";
}

std::string serviceCommandLine(const ServicePlan& plan, const std::string& instance) {
  std::string line;
  for (const auto& word : serviceCommandWords(plan, instance, true)) {
    // Words that are paths are wrapped in double quotes so a path with spaces stays one word;
    // other words are joined as they are, separated by single spaces.
    line += (line.empty() ? "" : " ") + (word.path ? "\"" + word.text + "\"" : word.text);
  }
  return line;
}

// Example: `  "C:\a b\w.exe" run` gives C:\a b\w.exe, and `C:\w.exe --x` gives C:\w.exe. A quote
// that is never closed takes the rest of the line, and a line of blanks gives an empty string.
std::string programOfCommandLine(const std::string& binaryPath) {
  size_t start = binaryPath.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  if (binaryPath[start] == '"') {
    size_t end = binaryPath.find('"', start + 1);
    return binaryPath.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  }
  size_t end = binaryPath.find_first_of(" \t", start);
  return binaryPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool sameProgram(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  // fs::equivalent needs both files to exist; when it fails, the normalized lowercase text of the
  // two paths is compared instead. An empty path never matches.
  if (fs::equivalent(toPath(a), toPath(b), ec)) return true;
  return lowerWide(toPath(a).lexically_normal().wstring()) == lowerWide(toPath(b).lexically_normal().wstring());
}

std::string serviceControlHints(const std::string& name, const std::string& instance) {
  // The instance flag is repeated in each hint, so every command acts on the same instance.
  std::string i = instance.empty() ? "" : " --instance " + instance;
  return "  Stop         .\\tarnix-worker.exe" + i + " service stop      (or: Stop-Service " + name + ")\n" +
         "  Start        .\\tarnix-worker.exe" + i + " service start     (or: Start-Service " + name + ")\n" +
         "  Status       .\\tarnix-worker.exe" + i + " service status\n" +
         "  Remove       .\\tarnix-worker.exe" + i + " service uninstall\n" +
         "  (in an administrator PowerShell; a stopped service starts again when Windows restarts, unless you "
         "remove it)\n";
}

// Example: `"C:\a b\w.exe"  service install` splits into `"C:\a b\w.exe"`, with its quotes kept,
// and `service install`. An unquoted program ends at the first blank, and trailing blanks leave an
// empty rest.
std::pair<std::wstring, std::wstring> splitProcessCommandLine(const std::wstring& commandLine) {
  size_t end;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    size_t close = commandLine.find(L'"', 1);
    end = close == std::wstring::npos ? commandLine.size() : close + 1;
  } else {
    end = commandLine.find_first_of(L" \t");
    if (end == std::wstring::npos) end = commandLine.size();
  }
  size_t rest = commandLine.find_first_not_of(L" \t", end);
  return {commandLine.substr(0, end), rest == std::wstring::npos ? std::wstring() : commandLine.substr(rest)};
}

// ---- the plan ----

namespace {

// A service of the name that runs another program is left to the guard, and outside the
// program-folder layout the install takes the name as it is.
constexpr NamingRules kServiceNaming = {.uncheckedTakesNewName = false, .refuseOtherProgramOutsideLayout = false};

}  // namespace

// In the program-folder layout the service runs this very program. Otherwise it runs the system
// copy at in.systemProgram, which prepareInstall later writes. The name comes from
// planServiceName, which sees the installed services through names, programOf and sameProgram.
ServicePlan buildServicePlan(const ServicePlanInputs& in, const ServiceNames& names,
                             const ServiceProgramLookup& programOf) {
  ServicePlan plan;
  plan.runsAs = kServiceAccount;
  plan.instance = in.instance;
  plan.programFolderLayout = in.programFolderLayout;
  plan.configPath = in.configPath;
  plan.dataFolder = in.dataFolder;
  plan.logPath = in.logPath;
  plan.program = in.programFolderLayout ? in.selfProgram : in.systemProgram;
  const InstalledServices installed{names, programOf, sameProgram};
  PlannedName planned = planServiceName(in, in.existingServiceChecks, installed, kServiceNaming);
  plan.name = std::move(planned.name);
  plan.olderInstall = std::move(planned.olderInstall);
  return plan;
}

// No service of the name means there is nothing to guard. A service whose program is empty could
// not be read back and is refused. Otherwise otherProgramRefusal decides whether it runs another
// program.
std::string serviceGuard(const ServicePlan& plan, const ServiceProgramLookup& programOf) {
  const std::optional<std::string> program = programOf(plan.name);
  if (!program) return {};
  if (program->empty()) {
    return "The service " + plan.name + " cannot be read back, so it is left as it is. Give this program's service "
           "with --service-name NAME.";
  }
  return otherProgramRefusal(plan, *program, sameProgram);
}

// ---- the service control manager ----

bool isElevated() {
  Handle token;
  // Any failure to open or query the token counts as not elevated, so callers report that
  // administrator rights are needed.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

std::optional<std::string> installedServiceProgram(const std::string& name) {
  // nullopt means the manager could not be opened or no service has the name; an empty string
  // means the service exists but its configuration cannot be read.
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  ServiceHandle service(OpenServiceW(manager.get(), widen(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!service) {
    // Present but closed to this account still counts as taken.
    return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? std::nullopt : std::optional<std::string>("");
  }
  return programOfService(service.get());
}

std::vector<std::string> installedServiceNames() {
  std::vector<std::string> names;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return names;
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    // Each round first asks for the size of the next batch, then reads it; resume carries the
    // position across rounds. ERROR_MORE_DATA means more entries remain, and any other outcome
    // ends the loop.
    EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                          &count, &resume, nullptr);
    if (GetLastError() != ERROR_MORE_DATA || needed == 0) break;
    std::vector<char> buffer(needed);
    BOOL done = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                      reinterpret_cast<BYTE*>(buffer.data()), needed, &needed, &count, &resume,
                                      nullptr);
    DWORD error = GetLastError();
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) names.push_back(narrow(entries[i].lpServiceName, wcslen(entries[i].lpServiceName)));
    if (done || error != ERROR_MORE_DATA) break;
  }
  return names;
}

// Does nothing when the manager or the service cannot be opened.
void stopServiceByName(const std::string& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return;
  ServiceHandle service(OpenServiceW(manager.get(), widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service) stopAndWait(service.get());
}

// Runs in order: check elevation, stop the running service so its files can be replaced, then make
// the program usable by the service, and finally prepare the configuration and data folders. The
// first failure's text is returned; empty means success.
std::string prepareInstall(const ServicePlan& plan) {
  if (!isElevated()) return "Installing a service needs an administrator PowerShell (right-click > Run as administrator).";
  stopServiceByName(plan.name);
  const std::string programFolder = parentFolder(plan.program);
  if (plan.programFolderLayout) {
    // (OI)(CI) makes the grant inherited by the files and subfolders of the folder.
    if (!icacls({programFolder, "/grant", "*S-1-5-19:(OI)(CI)M"})) return "Cannot let the service use " + programFolder;
  } else {
    const std::string self = executablePath();
    if (std::string error = copyProgram(self, plan.program); !error.empty()) return error;
    std::error_code ec;
    // Copies every .dll beside the running executable, with the extension matched in any case; an
    // error while listing the folder quietly ends the loop.
    for (fs::directory_iterator it(toPath(self).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (lowerWide(it->path().extension().wstring()) != L".dll") continue;
      std::string target = fromPath(toPath(programFolder) / it->path().filename());
      if (std::string error = copyProgram(fromPath(it->path()), target); !error.empty()) return error;
    }
  }
  const std::string configFolder = parentFolder(plan.configPath);
  std::error_code ec;
  // The error here is not checked, because icacls fails on a missing folder; ec is overwritten by
  // the next create_directories, so the check below covers only the data folder.
  fs::create_directories(toPath(configFolder), ec);
  // /inheritance:r with /grant:r leaves only the listed SIDs with access to the configuration
  // folder.
  if (!icacls({configFolder, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F",
               "*S-1-5-19:(OI)(CI)M"})) {
    return "Cannot set the permissions of " + configFolder;
  }
  fs::create_directories(toPath(plan.dataFolder), ec);
  if (ec) return "Cannot create the data folder " + plan.dataFolder + ": " + ec.message();
  if (!icacls({plan.dataFolder, "/grant", "*S-1-5-19:(OI)(CI)M"})) return "Cannot let the service use " + plan.dataFolder;
  return {};
}

std::string createAndStartService(const ServicePlan& plan, const std::string& instance) {
  // The configuration file itself gets the same restricted permissions, so it must already exist
  // when this runs.
  if (!icacls({plan.configPath, "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F", "*S-1-5-19:M"})) {
    return "Cannot set the permissions of " + plan.configPath;
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!manager) return "Cannot open the service manager" + errorDetails(GetLastError());
  const std::wstring name = widen(plan.name);
  const std::wstring commandLine = widen(serviceCommandLine(plan, instance));
  const std::wstring account = widen(plan.runsAs.empty() ? std::string(kServiceAccount) : plan.runsAs);
  const std::wstring display = widen(serviceDisplayName(plan.name));
  // An existing service of the name is reconfigured in place; otherwise a new one is created. Both
  // run in their own process, start automatically, and use the account with an empty password.
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (service) {
    if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              commandLine.c_str(), nullptr, nullptr, nullptr, account.c_str(), L"", display.c_str())) {
      return "Cannot update the service" + errorDetails(GetLastError());
    }
  } else {
    service.reset(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 commandLine.c_str(), nullptr, nullptr, nullptr, account.c_str(), L""));
    if (!service) return "Cannot create the service" + errorDetails(GetLastError());
  }
  // The result is ignored: a description or failure actions that cannot be set do not stop the
  // install.
  setDescriptionAndFailureActions(service.get());
  // Stops an already running instance so that StartServiceW starts it with the new command line
  // and program.
  stopAndWait(service.get());
  if (!StartServiceW(service.get(), 0, nullptr)) return "The service did not start" + errorDetails(GetLastError());
  return {};
}

std::string removeService(const ServicePlan& plan) {
  if (!isElevated()) return "Removing the service needs an administrator PowerShell.";
  // Refuses to remove a service of the name that runs another program or whose configuration
  // cannot be read.
  if (std::string guard = serviceGuard(plan, installedServiceProgram); !guard.empty()) return guard;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager) {
    ServiceHandle service(OpenServiceW(manager.get(), widen(plan.name).c_str(),
                                       SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service) {
      stopAndWait(service.get());
      // When the service is missing or cannot be opened, deletion is skipped and the file cleanup
      // below still runs.
      if (!DeleteService(service.get())) return "Cannot remove the service" + errorDetails(GetLastError());
    }
  }
  if (plan.programFolderLayout) {
    // Resets the permissions on the configuration folder tree; the result is ignored.
    icacls({parentFolder(plan.configPath), "/reset", "/T", "/Q"});
  } else {
    removeProgramCopy(plan.program);
  }
  return {};
}

void removeOlderInstall(const ServicePlan& plan, const std::string& olderConfigPath, const std::string& olderLogPath) {
  // Does nothing when there is no older install, or when it is the program the plan now uses, so
  // the current copy is never deleted.
  if (plan.olderInstall.empty() || sameProgram(plan.olderInstall, plan.program)) return;
  removeProgramCopy(plan.olderInstall);
  std::error_code ec;
  fs::path copyFolder = toPath(plan.olderInstall).parent_path();
  // fs::remove fails into ec on a folder that is not empty, so only an empty parent folder goes.
  fs::remove(copyFolder.parent_path(), ec);  // only when empty
  auto samePath = [](const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() &&
           lowerWide(toPath(a).lexically_normal().wstring()) == lowerWide(toPath(b).lexically_normal().wstring());
  };
  // An older configuration or log file that has the same path as the new one is kept.
  if (!samePath(olderConfigPath, plan.configPath)) fs::remove(toPath(olderConfigPath), ec);
  if (!samePath(olderLogPath, plan.logPath)) fs::remove(toPath(olderLogPath), ec);
}

namespace {

// Waits, bounded, until the service of the name has stopped; false when it is still stopping.
bool waitUntilStopped(const std::string& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  // A manager or service that cannot be opened counts as stopped.
  if (!manager) return true;
  ServiceHandle service(OpenServiceW(manager.get(), widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) return true;
  for (int i = 0; i < kStopPolls; ++i) {
    const auto state = serviceState(service.get());
    if (!state || *state == SERVICE_STOPPED) return true;
    Sleep(kStopPollMs);
  }
  return false;
}

}  // namespace

std::string startStopService(const std::string& name, bool start) {
  const std::string verb = start ? "start" : "stop";
  // sc exits with a non-zero status when the service is missing, access is denied or the state
  // does not allow the request; all of these give the same message.
  if (!runSystemTool(L"sc.exe", {verb, name})) {
    return "sc " + verb + " " + name + " failed (is the service installed? run this in an administrator PowerShell)";
  }
  // sc returns once the stop is asked for; the worker first ends its running tasks.
  if (!start && !waitUntilStopped(name)) {
    // 90 polls of 500 ms give the 45 s shown.
    return "The service " + name + " is still stopping after " + std::to_string(kStopPolls * kStopPollMs / 1000) +
           " s (it ends its running tasks first): see .\\tarnix-worker.exe service status";
  }
  return {};
}

std::string serviceStateText(const std::string& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return "unknown";
  ServiceHandle service(OpenServiceW(manager.get(), widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) return "not installed";
  auto state = serviceState(service.get());
  if (!state) return "unknown";
  switch (*state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    // Paused and other pending states are reported as unknown.
    default: return "unknown";
  }
}

// ---- files ----

std::string copyProgram(const std::string& source, const std::string& target) {
  std::error_code ec;
  const fs::path from = toPath(source);
  const fs::path to = toPath(target);
  // When the target already is the source file, nothing is copied.
  if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) return {};
  fs::create_directories(to.parent_path(), ec);
  fs::path fresh = to;
  // Copies to "<target>.new" and then moves it over the target, so a failed copy leaves the old
  // target in place. A stale .new file is overwritten because CopyFileW is told not to fail when
  // the file exists.
  fresh += L".new";
  if (!CopyFileW(from.c_str(), fresh.c_str(), FALSE)) {
    return "Cannot copy " + source + " to " + fromPath(fresh) + ": " + errorText(GetLastError());
  }
  if (!MoveFileExW(fresh.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return "Cannot replace " + target + ": " + errorText(GetLastError());
  }
  return {};
}

void removeProgramCopy(const std::string& program) {
  const fs::path folder = toPath(program).parent_path();
  // Only a folder whose name starts with "worker", in any case, is emptied; any other folder is
  // left untouched.
  if (lowerWide(folder.filename().wstring()).rfind(L"worker", 0) != 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    // An entry that cannot be removed now, for example a program still in use, is marked for
    // deletion at the next restart.
    if (removeError) MoveFileExW(it->path().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  // Removes the folder only when it is empty.
  fs::remove(folder, ec);  // only when empty
}

// ---- administrator rights ----

std::optional<int> relaunchElevated() {
  // Runs this program again with the same arguments plus --elevated-output naming a temporary
  // file. The elevated copy runs hidden and writes its output there, and this process relays the
  // file once that copy has exited.
  auto [program, rest] = splitProcessCommandLine(GetCommandLineW());
  wchar_t tempFolder[MAX_PATH + 1];
  wchar_t tempFile[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tempFolder);
  // With 0 as the unique number, GetTempFileNameW creates an empty file with a unique name. A
  // length above MAX_PATH means the buffer was too small.
  if (n == 0 || n > MAX_PATH || GetTempFileNameW(tempFolder, L"txw", 0, tempFile) == 0) return std::nullopt;
  std::wstring parameters = rest + (rest.empty() ? L"" : L" ") + L"--elevated-output \"" + tempFile + L"\"";

  std::cout << "Windows will ask to allow changes to this PC (installing a service needs administrator rights)...\n";
  std::cout.flush();
  // Both the C++ and the C streams are flushed so the notice appears before the elevation prompt
  // and before the relayed output.
  std::fflush(stdout);

  std::wstring self = widen(executablePath());
  wchar_t currentFolder[MAX_PATH + 1];
  DWORD folderLength = GetCurrentDirectoryW(MAX_PATH + 1, currentFolder);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = self.c_str();
  info.lpParameters = parameters.c_str();
  // Passes this process's working folder so relative paths in the arguments resolve the same way;
  // a folder that does not fit in the buffer is not passed.
  info.lpDirectory = folderLength > 0 && folderLength <= MAX_PATH ? currentFolder : nullptr;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    DWORD error = GetLastError();
    DeleteFileW(tempFile);
    // A declined prompt returns 1 after a message; any other failure returns nullopt.
    if (error == ERROR_CANCELLED) {
      std::cerr << "Not installed: the administrator prompt was declined.\n";
      return 1;
    }
    return std::nullopt;
  }
  // Stays 1 when no process handle came back or its exit code cannot be read.
  DWORD exitCode = 1;
  if (const Handle process(info.hProcess); process.valid()) {
    WaitForSingleObject(process.get(), INFINITE);
    if (!GetExitCodeProcess(process.get(), &exitCode)) exitCode = 1;
  }
  if (const Handle file(CreateFileW(tempFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
      file.valid()) {
    char block[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), block, sizeof block, &got, nullptr) && got > 0) std::cout.write(block, got);
    std::cout.flush();
  }
  DeleteFileW(tempFile);
  return static_cast<int>(exitCode);
}

bool redirectElevatedOutput(const std::string& file) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* reopened = nullptr;
  // Binary: the copy that relays the file writes it out through its own text-mode output.
  if (_wfreopen_s(&reopened, widen(file).c_str(), L"wb", stdout) != 0 || !reopened) return false;
  // Standard error is pointed at the same file so both streams end up in it, and unbuffered output
  // keeps what is written in order.
  _dup2(_fileno(stdout), _fileno(stderr));
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

// ---- run by the service control manager ----

namespace {

// Shared by runAsService, serviceMain on the dispatcher's thread and controlHandler; lock guards
// handle and status.
struct ServiceState {
  std::mutex lock;
  std::wstring name;
  std::function<int()> run;
  std::function<void()> stop;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  int result = 0;
};

ServiceState& serviceProcess() {
  static ServiceState* state = new ServiceState();  // reached from the dispatcher's threads until exit
  return *state;
}

// The checkpoint goes up with each pending report so the manager sees progress, and returns to 0
// otherwise. Before the handle is registered, the status is only stored.
void report(DWORD state, DWORD accepted, DWORD waitHint, DWORD win32Exit = 0, DWORD specificExit = 0) {
  ServiceState& s = serviceProcess();
  std::lock_guard<std::mutex> guard(s.lock);
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted = accepted;
  s.status.dwWin32ExitCode = win32Exit;
  s.status.dwServiceSpecificExitCode = specificExit;
  s.status.dwWaitHint = waitHint;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  if (s.handle) SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Stop and shutdown are handled alike: stop pending with a 40 s hint and no controls
      // accepted, then the stop callback asks run to return so serviceMain can report stopped.
      report(SERVICE_STOP_PENDING, 0, 40000);
      if (serviceProcess().stop) serviceProcess().stop();
      return NO_ERROR;
    // Interrogate needs no work; the manager keeps the last status that was reported.
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceState& s = serviceProcess();
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), controlHandler, nullptr);
  if (!handle) return;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.handle = handle;
  }
  report(SERVICE_START_PENDING, 0, 10000);
  // Running is reported before run starts, so start does not wait on the worker's own start-up.
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  int result = 1;
  try {
    // A missing run function counts as success; an exception counts as failure with result 1.
    result = s.run ? s.run() : 0;
  } catch (...) {
    result = 1;
  }
  s.result = result;
  // A result other than 0 is a failure, so that the service manager's failure actions apply.
  if (result != 0) {
    // Example: run returns 3, so the service stops with ERROR_SERVICE_SPECIFIC_ERROR and specific
    // code 3, and the restart actions apply.
    report(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(result));
  } else {
    report(SERVICE_STOPPED, 0, 0);
  }
}

}  // namespace

// Stores the name and callbacks before the dispatcher starts, since serviceMain and controlHandler
// read them from other threads. Blocks until the service has stopped; nullopt when
// StartServiceCtrlDispatcherW fails, for example in a process the service manager did not start.
std::optional<int> runAsService(const std::string& name, const std::function<int()>& run,
                                const std::function<void()>& stop) {
  ServiceState& s = serviceProcess();
  s.name = widen(name);
  s.run = run;
  s.stop = stop;
  // The table needs a writable name pointer; s.name stays alive for the dispatcher's whole run.
  SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return s.result;
}

}  // namespace tarnix::platform::windows

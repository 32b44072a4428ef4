#pragma once

// The operating system's service manager, behind one interface: the Windows service control
// manager, systemd on Linux, launchd on macOS. The service command drives an install, removal,
// start, stop and status through these operations; each system implements them in its own folder.
//
// Operations that can fail return an error text for the user, empty on success, unless said otherwise.

#include <functional>
#include <optional>
#include <string>

namespace tarnix::platform {

// What one service command works on; built once, read-only afterwards.
struct ServicePlan {
  std::string name;                   // the service's name
  bool programFolderLayout = false;   // the service runs the program in its own folder
  std::string olderInstall;           // program path of an older system-wide install to replace; empty: none
  std::string program;                // the program file the service runs
  std::string configPath;             // the service's configuration file
  std::string dataFolder;             // the "--data-folder" value, else the service's default data folder
  std::string logPath;                // empty where the service log is the system journal
  std::string runsAs;                 // the service's account
  std::string instance;               // the instance name; empty for the default instance
  std::string definition;             // the unit file or property list text, where the system uses one
};

// What a plan is built from: the program's paths and the command's options, worked out by the caller.
struct ServicePlanInputs {
  std::string requestedName;          // "--service-name"; empty when not given
  std::string instance;               // instance name; empty for the default instance
  std::string userOption;             // "--user"; empty when not given
  bool programFolderLayout = false;
  std::string selfProgram;            // the running program
  std::string programFolder;          // its folder
  std::string systemProgram;          // the system-wide program path of this instance
  std::string configPath;             // the service configuration path
  std::string dataFolder;             // "--data-folder" when given, else the service data folder
  std::string logPath;                // the service log path (left empty by systems that log to a journal)
};

// Default service name.
inline constexpr const char* kDefaultServiceName = "TarnixWorker";

// Folder slug of a folder's last component: lower case, letters a-z and digits kept, every run of
// other characters one "-", no leading or trailing "-", at most 24 characters.
std::string folderSlug(const std::string& folder);
// "TarnixWorker-" + the slug, or "TarnixWorker-worker" when the slug is empty.
std::string slugServiceName(const std::string& folder);
// Whether two program paths name the same program (false when either is empty): when both files
// exist, whether they are the same file; otherwise the same text after lexical normalisation,
// compared without case.
bool sameProgram(const std::string& a, const std::string& b);

// Whether the process has the rights to install services.
bool isElevated();
// Starts an elevated copy of the program with the same command line and relays its output; its
// exit code, or no value when no elevation prompt could be shown ("not done").
[[nodiscard]] std::optional<int> relaunchElevated();
// In the elevated copy: standard output and error go to the file the waiting copy prints.
void redirectElevatedOutput(const std::string& file);

// The plan of a service command. With existingServiceChecks (install, elevated), the services that
// exist decide the name and the older install. Throws std::runtime_error with the message for the user.
ServicePlan buildServicePlan(const ServicePlanInputs& inputs, bool existingServiceChecks);

// Stops a running service of the name, makes the program copy and the folders the service uses.
[[nodiscard]] std::string prepareInstall(const ServicePlan& plan);
// After an older install's data folder was taken over (moved into the plan's data folder, or used
// where it is): folder and everything in it become the service account's, changed without
// following a link, so that the service can write all of its data.
[[nodiscard]] std::string handOverDataFolder(const ServicePlan& plan, const std::string& folder);
// Registers the service (or updates it) and starts it anew.
[[nodiscard]] std::string createAndStartService(const ServicePlan& plan);
// Stops and removes the service and, outside the program-folder layout, the program copy.
[[nodiscard]] std::string removeService(const ServicePlan& plan);
// Removes the older install's program copy and its configuration and log files (olderConfigPath,
// olderLogPath) unless they are the plan's own.
void removeOlderInstall(const ServicePlan& plan, const std::string& olderConfigPath, const std::string& olderLogPath);
// Starts or stops the service of the name.
[[nodiscard]] std::string startStopService(const std::string& name, bool start);
// Why stop, start and uninstall leave the service of the plan's name alone: it runs another program
// than the plan's (the text says which), or cannot be read back. Empty when there is no such service
// or it runs the plan's program (or the older install's that the plan replaces).
[[nodiscard]] std::string serviceGuard(const ServicePlan& plan);
// "running", "stopped", "starting", "stopping", "not installed" or "unknown".
std::string serviceStateText(const std::string& name);
// The lines that tell how to stop, start, check and remove the service, each ending in a line feed.
std::string serviceControlHints(const std::string& name, const std::string& instance);
// Stops the service of the name when it runs and waits until it has stopped.
void stopServiceByName(const std::string& name);

// Hands the process to the service manager's dispatcher when it started the process: run is the
// worker, stop asks it to stop. No value when the process was not started by the service manager
// (the caller then runs in the foreground); otherwise run's result.
[[nodiscard]] std::optional<int> runAsService(const std::function<int()>& run, const std::function<void()>& stop);

// The folder the system folders that the service code uses (unit folder, system-wide program
// folder, machine-wide data) lie under: empty for the real root; tests point it at a temporary
// folder with the environment variable TARNIX_SYSTEM_ROOT.
std::string systemRoot();

}  // namespace tarnix::platform

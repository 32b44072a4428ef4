#pragma once

// The Windows service: its name, the plan of an install, administrator
// rights, the service control manager, permissions, and the program's side
// when the service control manager runs it. All texts are UTF-8; operations
// return an error text, empty on success, unless said otherwise.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_ops.h"

namespace tarnix::platform::windows {

inline constexpr const char* kServiceAccount = "NT AUTHORITY\\LocalService";

// What an install or removal works with: the shared plan. A plan without an account runs as
// kServiceAccount.
using ServicePlan = platform::ServicePlan;

// The facts a plan is built from (the folders come from the worker's paths), and whether the
// services already installed are looked at.
struct ServicePlanInputs : platform::ServicePlanInputs {
  bool existingServiceChecks = false;
};

// The program a service runs (empty when it cannot be read); no value when
// there is no such service.
using ServiceProgramLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The names of every Win32 service.
using ServiceNames = std::function<std::vector<std::string>()>;

// ---- names and texts ----

// (The folder slug and the slug service name are the shared ones of service_ops.h.)
std::string serviceDisplayName(const std::string& name);
// The service's binary path.
std::string serviceCommandLine(const ServicePlan& plan, const std::string& instance);
// The program part of a binary path (quoted, or up to the first blank).
std::string programOfCommandLine(const std::string& binaryPath);
// Whether two program paths name the same file (false when either is empty).
bool sameProgram(const std::string& a, const std::string& b);
std::string serviceControlHints(const std::string& name, const std::string& instance);
// A process command line split into its program part and the rest.
std::pair<std::wstring, std::wstring> splitProcessCommandLine(const std::wstring& commandLine);

// ---- the plan ----

// Builds the plan (its name as common/service_plan.h works it out); throws std::runtime_error with the message for the user
// when no service name can be used.
ServicePlan buildServicePlan(const ServicePlanInputs& in, const ServiceNames& names,
                             const ServiceProgramLookup& programOf);

// Why stop, start and uninstall leave the service of the plan's name alone: its command line runs
// another program than the plan's (the text names it), or cannot be read. Empty when there is no
// such service or it runs the plan's program (or the older install's that the plan replaces).
[[nodiscard]] std::string serviceGuard(const ServicePlan& plan, const ServiceProgramLookup& programOf);

// ---- the service control manager ----

// The service's failure actions: a restart after each failure, after this many milliseconds (the
// last entry serves every later failure too, so that an update, which ends the run with 75, always
// brings the new program up however many come in a day; the worker itself ends a crash loop, see
// service/service_runs.h). The service control manager counts failures afresh after a day without.
std::vector<unsigned> restartDelaysMs();
inline constexpr unsigned kFailureResetSeconds = 86400;

bool isElevated();
std::optional<std::string> installedServiceProgram(const std::string& name);
std::vector<std::string> installedServiceNames();
void stopServiceByName(const std::string& name);
[[nodiscard]] std::string prepareInstall(const ServicePlan& plan);
[[nodiscard]] std::string createAndStartService(const ServicePlan& plan, const std::string& instance);
[[nodiscard]] std::string removeService(const ServicePlan& plan);
// Removes an older install's program copy, and the machine-wide configuration
// and log files unless they are the plan's own.
void removeOlderInstall(const ServicePlan& plan, const std::string& olderConfigPath, const std::string& olderLogPath);
[[nodiscard]] std::string startStopService(const std::string& name, bool start);
std::string serviceStateText(const std::string& name);

// ---- files ----

// Copies a program onto a target that may be in use: to target + ".new", then renamed over it.
[[nodiscard]] std::string copyProgram(const std::string& source, const std::string& target);
// Empties and removes the program's folder, only when its name begins with "worker";
// whatever is in use is deleted at the next restart.
void removeProgramCopy(const std::string& program);
// A program of the system folder, by its file name (never a program of the same name on PATH).
std::wstring systemProgram(const wchar_t* name);

// The icacls arguments that give the service account modify rights on a data folder moved into
// place and on everything below it, not following the links and junctions in it.
std::vector<std::string> movedDataGrant(const std::string& folder);

// ---- administrator rights ----

// Starts this program again with administrator rights ("runas") and its
// output sent back through a temporary file. The elevated copy's exit code;
// no value when it could not be started (not done).
[[nodiscard]] std::optional<int> relaunchElevated();
// In the elevated copy: standard output and standard error go to the file.
[[nodiscard]] bool redirectElevatedOutput(const std::string& file);

// ---- run by the service control manager ----

// Hands the process to the service dispatcher under the name. No value when
// the process was not started by the service control manager; else the run
// function's result.
std::optional<int> runAsService(const std::string& name, const std::function<int()>& run,
                                const std::function<void()>& stop);

}  // namespace tarnix::platform::windows

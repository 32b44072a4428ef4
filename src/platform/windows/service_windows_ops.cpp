// The service operations every system implements (service_ops.h), on Windows:
// the service control manager's side is service_windows.cpp.

#include <windows.h>

#include <stdexcept>

#include "platform/process.h"
#include "platform/service_ops.h"
#include "platform/system.h"
#include "platform/windows/service_windows.h"
#include "platform/windows/text_windows.h"

namespace tarnix::platform {
namespace {

// The service's name as its command line gives it ("--service-name NAME").
std::string serviceNameOfThisProcess() {
  const std::vector<std::string> arguments = programArguments(0, nullptr);
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--service-name") return arguments[i + 1];
    if (arguments[i].rfind("--service-name=", 0) == 0) return arguments[i].substr(15);
  }
  return kDefaultServiceName;
}

// A whole data tree can hold many job files: icacls gets the time to go through all of them.
constexpr int kTreeGrantSeconds = 1800;

}  // namespace

namespace windows {

std::vector<std::string> movedDataGrant(const std::string& folder) {
  return {folder, "/grant", "*S-1-5-19:(OI)(CI)M", "/T", "/L", "/Q"};
}

}  // namespace windows

bool isElevated() { return windows::isElevated(); }

std::optional<int> relaunchElevated() { return windows::relaunchElevated(); }

// Output that cannot be redirected stays where it is: the elevated copy still does its work.
void redirectElevatedOutput(const std::string& file) { static_cast<void>(windows::redirectElevatedOutput(file)); }

ServicePlan buildServicePlan(const ServicePlanInputs& inputs, bool existingServiceChecks) {
  windows::ServicePlanInputs in;
  static_cast<ServicePlanInputs&>(in) = inputs;
  in.existingServiceChecks = existingServiceChecks;
  return windows::buildServicePlan(in, windows::installedServiceNames, windows::installedServiceProgram);
}

std::string prepareInstall(const ServicePlan& plan) { return windows::prepareInstall(plan); }

// A folder renamed into place keeps the rights it had where it was, so the service account gets
// modify rights on the folder and on everything below it, as the install grants them on a new
// data folder; links and junctions in the tree are changed themselves, not what they point to.
std::string handOverDataFolder(const ServicePlan& plan, const std::string& folder) {
  const std::string icacls = windows::narrow(windows::systemProgram(L"icacls.exe"));
  const auto result = captureCommand(icacls, windows::movedDataGrant(folder), kTreeGrantSeconds);
  if (result && result->exitStatus == 0) return {};
  return "Cannot let the service use everything in " + folder + ": in an administrator PowerShell, run  icacls \"" +
         folder + "\" /grant \"*S-1-5-19:(OI)(CI)M\" /T /L  then  Restart-Service " + plan.name;
}

std::string createAndStartService(const ServicePlan& plan) {
  return windows::createAndStartService(plan, plan.instance);
}

std::string removeService(const ServicePlan& plan) { return windows::removeService(plan); }

void removeOlderInstall(const ServicePlan& plan, const std::string& olderConfigPath, const std::string& olderLogPath) {
  windows::removeOlderInstall(plan, olderConfigPath, olderLogPath);
}

std::string startStopService(const std::string& name, bool start) { return windows::startStopService(name, start); }

std::string serviceGuard(const ServicePlan& plan) { return windows::serviceGuard(plan, windows::installedServiceProgram); }

std::string serviceStateText(const std::string& name) { return windows::serviceStateText(name); }

std::string serviceControlHints(const std::string& name, const std::string& instance) {
  return windows::serviceControlHints(name, instance);
}

void stopServiceByName(const std::string& name) { windows::stopServiceByName(name); }

std::optional<int> runAsService(const std::function<int()>& run, const std::function<void()>& stop) {
  return windows::runAsService(serviceNameOfThisProcess(), run, stop);
}

}  // namespace tarnix::platform

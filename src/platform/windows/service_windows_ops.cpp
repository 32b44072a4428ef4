// The service operations every system implements (service_ops.h), on Windows:
// the service control manager's side is service_windows.cpp.

#include <stdexcept>

#include "platform/service_ops.h"
#include "platform/system.h"
#include "platform/windows/service_windows.h"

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

}  // namespace

bool isElevated() { return windows::isElevated(); }

std::optional<int> relaunchElevated() { return windows::relaunchElevated(); }

void redirectElevatedOutput(const std::string& file) { windows::redirectElevatedOutput(file); }

ServicePlan buildServicePlan(const ServicePlanInputs& inputs, bool existingServiceChecks) {
  windows::ServicePlanInputs in;
  static_cast<ServicePlanInputs&>(in) = inputs;
  in.existingServiceChecks = existingServiceChecks;
  return windows::buildServicePlan(in, windows::installedServiceNames, windows::installedServiceProgram);
}

std::string prepareInstall(const ServicePlan& plan) { return windows::prepareInstall(plan); }

// Not done on Windows yet: a moved data folder keeps the rights it had.
std::string handOverDataFolder(const ServicePlan&, const std::string&) { return {}; }

std::string createAndStartService(const ServicePlan& plan) {
  return windows::createAndStartService(plan, plan.instance);
}

std::string removeService(const ServicePlan& plan) { return windows::removeService(plan); }

void removeOlderInstall(const ServicePlan& plan, const std::string& olderConfigPath, const std::string& olderLogPath) {
  windows::removeOlderInstall(plan, olderConfigPath, olderLogPath);
}

std::string startStopService(const std::string& name, bool start) { return windows::startStopService(name, start); }

std::string serviceStateText(const std::string& name) { return windows::serviceStateText(name); }

std::string serviceControlHints(const std::string& name, const std::string& instance) {
  return windows::serviceControlHints(name, instance);
}

void stopServiceByName(const std::string& name) { windows::stopServiceByName(name); }

std::optional<int> runAsService(const std::function<int()>& run, const std::function<void()>& stop) {
  return windows::runAsService(serviceNameOfThisProcess(), run, stop);
}

}  // namespace tarnix::platform

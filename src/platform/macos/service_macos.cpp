// The service operations on macOS. The property list text is made by the service library; loading
// it with launchctl is not built yet, so the operations that would change the system say so.

#include <unistd.h>

#include "platform/common/service_plan.h"
#include "platform/service_ops.h"

namespace tarnix::platform {
namespace {

const std::string kNotBuilt = "Installing the worker as a launchd service is not available in this version yet.";

}  // namespace

bool isElevated() { return ::geteuid() == 0; }
std::optional<int> relaunchElevated() { return std::nullopt; }
void redirectElevatedOutput(const std::string&) {}

ServicePlan buildServicePlan(const ServicePlanInputs& in, bool) {
  ServicePlan plan;
  plan.programFolderLayout = in.programFolderLayout;
  plan.configPath = in.configPath;
  plan.dataFolder = in.dataFolder;
  plan.logPath = in.logPath;
  plan.program = in.programFolderLayout ? in.selfProgram : in.systemProgram;
  plan.runsAs = in.userOption;
  plan.instance = in.instance;
  plan.name = nameFromOptions(in).value_or(kDefaultServiceName);
  return plan;
}

std::string prepareInstall(const ServicePlan&) { return kNotBuilt; }
std::string handOverDataFolder(const ServicePlan&, const std::string&) { return kNotBuilt; }
std::string createAndStartService(const ServicePlan&) { return kNotBuilt; }
std::string removeService(const ServicePlan&) { return kNotBuilt; }
void removeOlderInstall(const ServicePlan&, const std::string&, const std::string&) {}
std::string startStopService(const std::string&, bool) { return kNotBuilt; }
std::string serviceGuard(const ServicePlan&) { return {}; }
std::string serviceStateText(const std::string&) { return "not installed"; }
std::string serviceControlHints(const std::string&, const std::string&) { return {}; }
void stopServiceByName(const std::string&) {}
std::optional<int> runAsService(const std::function<int()>&, const std::function<void()>&) { return std::nullopt; }

}  // namespace tarnix::platform

#pragma once

// The parts of a service plan that every system works out the same way: the service's name from
// the options and the services that exist, the refusal to act on a service that runs another
// program, and the words of the command line the service runs. Each system supplies what its
// service manager tells (InstalledServices) and writes the words in its own quoting.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_ops.h"

namespace tarnix::platform {

// The services as the system's service manager tells them.
struct InstalledServices {
  // The names of the installed services; those that do not begin with kDefaultServiceName (any
  // case) are passed over. Asked in this order.
  std::function<std::vector<std::string>()> names;
  // The program the service of the name runs: no value when there is no such service, empty when
  // it cannot be read back.
  std::function<std::optional<std::string>(const std::string& name)> programOf;
  // Whether two program paths name the same program (the system's sameProgram).
  std::function<bool(const std::string&, const std::string&)> sameProgram;
};

// Where the systems' plans differ.
struct NamingRules {
  // In the program-folder layout, with no name given and no service running this program, a
  // command other than install takes the name an install would take (so it finds no service at
  // all) rather than the default name (whose service the guard then leaves alone).
  bool uncheckedTakesNewName = false;
  // An install outside the program-folder layout refuses a service of the name that runs another
  // program than the system-wide one.
  bool refuseOtherProgramOutsideLayout = false;
};

struct PlannedName {
  std::string name;
  std::string olderInstall;  // program of the older system-wide install the service replaces; empty: none
};

// Whether the text is an instance name: 1 to 20 of a-z, 0-9 and "-", not beginning with "-".
bool isInstanceName(const std::string& name);

// The name the options give: "--service-name", else "TarnixWorker-" + the instance; no value when
// neither is given.
std::optional<std::string> nameFromOptions(const ServicePlanInputs& in);

// The service of this worker: the name the options give; in the program-folder layout the first
// "TarnixWorker..." service running this program; else kDefaultServiceName.
std::string currentServiceName(const ServicePlanInputs& in, const InstalledServices& installed);

// The name (and the older install) of the plan. With existingServiceChecks (an install with the
// rights), a program in its own folder whose service does not exist yet takes the first of
// "TarnixWorker", the folder's slug name and the slug name with "-2" to "-9" that no service has,
// or "TarnixWorker" when that service runs the older system-wide program; and a service of the
// name that runs another program is refused. Throws std::runtime_error with the message for the user.
PlannedName planServiceName(const ServicePlanInputs& in, bool existingServiceChecks, const InstalledServices& installed,
                            const NamingRules& rules);

// The guard's refusal for a service of the plan's name that runs program (read back, not empty):
// empty when that is the plan's program or the older install's it replaces.
std::string otherProgramRefusal(const ServicePlan& plan, const std::string& program,
                                const std::function<bool(const std::string&, const std::string&)>& sameProgram);

// One word of the service's command line; paths are the words a system quotes.
struct CommandWord {
  std::string text;
  bool path = false;
};

// The service's command line: the program, "run --service --service-name NAME", "--instance NAME"
// for an instance, "--config PATH" and, withLogFile, "--log-file PATH".
std::vector<CommandWord> serviceCommandWords(const ServicePlan& plan, const std::string& instance, bool withLogFile);

}  // namespace tarnix::platform

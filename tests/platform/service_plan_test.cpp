// The service plan's shared part, against a table of installed services: the name the plan takes
// under each system's rules, the older install it replaces, its refusals, the guard's sentence and
// the words of the service's command line. Portable: run on Linux and under wine.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/common/service_plan.h"

using namespace tarnix::platform;

namespace {

// The folder part of this path, "GPU box #1", is what the tests expect to become the suffix
// "gpu-box-1" in names such as TarnixWorker-gpu-box-1.
const std::string kSelf = "/w/GPU box #1/tarnix-worker";
// A service that runs this program is treated as the older system-wide install, which the plan
// replaces under its own name.
const std::string kSystem = "/opt/Tarnix/Worker/tarnix-worker";
// Stands for a service that runs some unrelated program, so any name it holds counts as taken.
const std::string kOther = "/elsewhere/tarnix-worker";

// name -> program; "" is a service whose program cannot be read back.
using Installed = std::map<std::string, std::string>;

// Builds the service table from a copy of the map, so each case reads only its own installed
// services.
InstalledServices fake(const Installed& installed) {
  InstalledServices services;
  services.names = [installed] {
    std::vector<std::string> names;
    for (const auto& entry : installed) names.push_back(entry.first);
    return names;
  };
  // A name missing from the table gives nullopt, while a listed name whose program is "" gives an
  // empty string, which is a different case.
  services.programOf = [installed](const std::string& name) -> std::optional<std::string> {
    const auto it = installed.find(name);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  };
  // An empty program never matches, not even another empty one, so a service whose program cannot
  // be read back is never taken for this program.
  services.sameProgram = [](const std::string& a, const std::string& b) { return !a.empty() && a == b; };
  return services;
}

// Builds the inputs for a program that sits in its own folder, with an optional --service-name
// value and an optional instance.
ServicePlanInputs layout(const std::string& option = "", const std::string& instance = "") {
  ServicePlanInputs in;
  in.requestedName = option;
  in.instance = instance;
  in.programFolderLayout = true;
  in.selfProgram = kSelf;
  in.programFolder = "/w/GPU box #1";
  in.systemProgram = kSystem;
  return in;
}

// The two rule sets differ when the plan is not checking: kUnits moves to the folder's name, while
// kScm keeps the default name.
constexpr NamingRules kUnits = {.uncheckedTakesNewName = true, .refuseOtherProgramOutsideLayout = true};
constexpr NamingRules kScm = {.uncheckedTakesNewName = false, .refuseOtherProgramOutsideLayout = false};

// Takes ten names (the default, the slug, and slug-2 through slug-9), so a checked install finds
// no free name and is refused.
Installed allSlugNamesTaken() {
  Installed all = {{"TarnixWorker", kOther}, {"TarnixWorker-gpu-box-1", kOther}};
  // Each pass adds a one-digit suffix, giving TarnixWorker-gpu-box-1-2 through
  // TarnixWorker-gpu-box-1-9.
  for (char d = '2'; d <= '9'; ++d) all[std::string("TarnixWorker-gpu-box-1-") + d] = kOther;
  return all;
}

}  // namespace

TEST(ServicePlanNames, InstanceNames) {
  // Only lowercase letters, digits and hyphens are allowed, and a name may end but not start with
  // a hyphen; twenty characters pass.
  for (const char* good : {"a", "gpu4", "gpu-4", "4", "a-", "abcdefghij0123456789"}) {
    EXPECT_TRUE(isInstanceName(good)) << good;
  }
  // These fail because the name is empty, starts with a hyphen, has uppercase, has another sign,
  // is twenty-one characters long, or has a non-ASCII letter.
  for (const char* bad : {"", "-a", "GPU", "gpu_4", "gpu 4", "g.4", "abcdefghij0123456789x", "gpü"}) {
    EXPECT_FALSE(isInstanceName(bad)) << bad;
  }
}

// A given name wins over an instance; an instance alone gives TarnixWorker-<instance>; with
// neither, no name is fixed.
TEST(ServicePlanNames, FromTheOptions) {
  EXPECT_EQ(nameFromOptions(layout()), std::nullopt);
  EXPECT_EQ(nameFromOptions(layout("Mine")), "Mine");
  EXPECT_EQ(nameFromOptions(layout("", "gpu4")), "TarnixWorker-gpu4");
  EXPECT_EQ(nameFromOptions(layout("Mine", "gpu4")), "Mine");
}

TEST(ServicePlanNames, ChoiceUnderEachSystemsRules) {
  const std::string taken = "Every service name for this folder is taken: give one with --service-name NAME.";
  struct Case {
    const char* what;
    ServicePlanInputs in;
    Installed installed;
    bool checks;
    NamingRules rules;
    std::string name, olderInstall, error;
  } cases[] = {
      {"nothing installed", layout(), {}, true, kUnits, "TarnixWorker", "", ""},
      {"default taken, install", layout(), {{"TarnixWorker", kOther}}, true, kUnits, "TarnixWorker-gpu-box-1", "", ""},
      {"default taken, install (scm)", layout(), {{"TarnixWorker", kOther}}, true, kScm, "TarnixWorker-gpu-box-1", "",
       ""},
      {"default taken, other command: the new name", layout(), {{"TarnixWorker", kOther}}, false, kUnits,
       "TarnixWorker-gpu-box-1", "", ""},
      {"default taken, other command: the default (scm)", layout(), {{"TarnixWorker", kOther}}, false, kScm,
       "TarnixWorker", "", ""},
      {"default and slug taken",
       layout(),
       {{"TarnixWorker", kOther}, {"TarnixWorker-gpu-box-1", ""}},
       true,
       kScm,
       "TarnixWorker-gpu-box-1-2",
       "",
       ""},
      {"every name taken, install", layout(), allSlugNamesTaken(), true, kUnits, "", "", taken},
      {"every name taken, other command", layout(), allSlugNamesTaken(), false, kUnits, "TarnixWorker", "", ""},
      {"the older system-wide install", layout(), {{"TarnixWorker", kSystem}}, true, kUnits, "TarnixWorker", kSystem,
       ""},
      {"the older install, other command", layout(), {{"TarnixWorker", kSystem}}, false, kUnits,
       "TarnixWorker-gpu-box-1", "", ""},
      {"a service in any case runs this program",
       layout(),
       {{"TarnixWorker", kOther}, {"tarnixworker-mine", kSelf}, {"Zeta", kSelf}},
       true,
       kUnits,
       "tarnixworker-mine",
       "",
       ""},
      {"an instance", layout("", "gpu4"), {{"TarnixWorker", kOther}}, true, kScm, "TarnixWorker-gpu4", "", ""},
      {"a name given that runs another program", layout("Mine"), {{"Mine", kOther}}, true, kScm, "", "",
       "The service Mine already runs " + kOther + ". Give another name with --service-name NAME."},
      {"a name given, unchecked", layout("Mine"), {{"Mine", kOther}}, false, kUnits, "Mine", "", ""},
      {"a name given, the older install under it", layout("Mine"), {{"Mine", kSystem}}, true, kUnits, "Mine", kSystem,
       ""},
  };
  // Each case must either return, with its expected error empty, or throw runtime_error with
  // exactly the expected message.
  for (const auto& c : cases) {
    try {
      const PlannedName planned = planServiceName(c.in, c.checks, fake(c.installed), c.rules);
      EXPECT_EQ(c.error, "") << c.what;
      EXPECT_EQ(planned.name, c.name) << c.what;
      EXPECT_EQ(planned.olderInstall, c.olderInstall) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
}

// Outside the program-folder layout the service runs the system-wide program: the units refuse a
// unit of the name that runs another one, the service control manager's plan takes the name.
TEST(ServicePlanNames, OutsideTheProgramFolderLayout) {
  // Outside the layout, the service runs the system-wide program and not kSelf.
  ServicePlanInputs in = layout();
  in.programFolderLayout = false;
  const Installed installed = {{"TarnixWorker", kOther}};
  try {
    // kUnits refuses a name that runs another program even when only the default name was asked
    // for.
    planServiceName(in, true, fake(installed), kUnits);
    // This line is reached only if no exception was thrown.
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The service TarnixWorker already runs " + kOther + ". Give another name with --service-name NAME.");
  }
  // The service control manager's rules keep the name even though another program holds it.
  EXPECT_EQ(planServiceName(in, true, fake(installed), kScm).name, "TarnixWorker");
  // Without checks, nothing is refused, even under kUnits.
  EXPECT_EQ(planServiceName(in, false, fake(installed), kUnits).name, "TarnixWorker");
  // Here the system-wide program is this layout's own program, so the plan records no older
  // install to replace.
  const PlannedName mine = planServiceName(in, true, fake({{"TarnixWorker", kSystem}}), kUnits);
  EXPECT_EQ(mine.name, "TarnixWorker");
  EXPECT_EQ(mine.olderInstall, "");
}

// An empty string means the service may be touched; otherwise the result is the sentence shown to
// the user.
TEST(ServicePlanNames, GuardAgainstAnotherProgram) {
  ServicePlan plan;
  plan.name = "TarnixWorker";
  plan.program = kSelf;
  const auto same = fake({}).sameProgram;
  EXPECT_EQ(otherProgramRefusal(plan, kSelf, same), "");
  EXPECT_EQ(otherProgramRefusal(plan, kOther, same),
            "The service TarnixWorker runs " + kOther + ", not this program (" + kSelf +
                "): it is left as it is. Give this program's service with --service-name NAME.");
  // A program recorded as the older install is expected, so finding it running is no reason to
  // refuse.
  plan.olderInstall = kOther;
  EXPECT_EQ(otherProgramRefusal(plan, kOther, same), "");
}

TEST(ServicePlanNames, WordsOfTheServiceCommandLine) {
  ServicePlan plan;
  plan.name = "TarnixWorker-gpu4";
  plan.program = kSelf;
  plan.configPath = "/w/config/worker-gpu4.json";
  plan.logPath = "/w/config/worker-gpu4.log";
  // With pathsOnly set, the lambda keeps only the words flagged as paths.
  auto texts = [](const std::vector<CommandWord>& words, bool pathsOnly) {
    std::vector<std::string> out;
    for (const auto& w : words) {
      if (!pathsOnly || w.path) out.push_back(w.text);
    }
    return out;
  };
  // The instance adds --instance, and true adds --log-file after --config.
  const auto withLog = serviceCommandWords(plan, "gpu4", true);
  EXPECT_EQ(texts(withLog, false),
            (std::vector<std::string>{kSelf, "run", "--service", "--service-name", "TarnixWorker-gpu4", "--instance",
                                      "gpu4", "--config", plan.configPath, "--log-file", plan.logPath}));
  // Only the program, the config file and the log file are flagged as paths; the option words and
  // the service name are not.
  EXPECT_EQ(texts(withLog, true), (std::vector<std::string>{kSelf, plan.configPath, plan.logPath}));
  // An empty instance and false leave out both --instance and --log-file.
  EXPECT_EQ(texts(serviceCommandWords(plan, "", false), false),
            (std::vector<std::string>{kSelf, "run", "--service", "--service-name", "TarnixWorker-gpu4", "--config",
                                      plan.configPath}));
}

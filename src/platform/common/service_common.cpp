// The parts of the service operations and of the service plan that are the same on every system.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/common/service_plan.h"
#include "platform/service_ops.h"

namespace fs = std::filesystem;

namespace tarnix::platform {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void trimDashes(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}

// The name a new service of a program in its own folder takes: the first of "TarnixWorker", the
// folder's slug name and the slug name with "-2" to "-9" that no service has. With mayReplaceOlder,
// "TarnixWorker" is also taken when its service runs the older system-wide program. No value when
// every name is taken.
std::optional<PlannedName> nameForNewService(const ServicePlanInputs& in, const InstalledServices& installed,
                                             bool mayReplaceOlder) {
  const std::string slugName = slugServiceName(in.programFolder);
  // Ten candidates, tried in order: the default name, the slug name, then the slug name with -2 up
  // to -9.
  std::vector<std::string> candidates = {kDefaultServiceName, slugName};
  for (char digit = '2'; digit <= '9'; ++digit) candidates.push_back(slugName + "-" + digit);
  for (const auto& name : candidates) {
    const std::optional<std::string> program = installed.programOf(name);
    // A name no service has is free, and the empty olderInstall says nothing is replaced.
    if (!program) return PlannedName{name, {}};
    // Only the default name may be reused, and only when its service runs the system-wide program,
    // which is kept as the older install.
    if (mayReplaceOlder && name == kDefaultServiceName && installed.sameProgram(*program, in.systemProgram)) {
      return PlannedName{name, *program};
    }
  }
  return std::nullopt;
}

}  // namespace

// For "/opt/My Tarnix_2/" the last part is "My Tarnix_2", lowercased to "my tarnix_2"; the space
// and the underscore each become a dash, giving "my-tarnix-2".
std::string folderSlug(const std::string& folder) {
  fs::path path(folder);
  std::string last = path.filename().string();
  if (last.empty()) last = path.parent_path().filename().string();  // a trailing separator
  std::string slug;
  bool pendingDash = false;
  for (char raw : lower(last)) {
    bool keep = (raw >= 'a' && raw <= 'z') || (raw >= '0' && raw <= '9');
    if (!keep) {
      pendingDash = true;
      continue;
    }
    // A run of dropped characters leaves one dash, and none comes before the first kept character,
    // so leading separators vanish.
    if (pendingDash && !slug.empty()) slug += '-';
    pendingDash = false;
    slug += raw;
  }
  trimDashes(slug);
  // Cutting to 24 characters can leave a dash at the end, which the second trim removes; a name
  // with no letters or digits gives an empty slug.
  if (slug.size() > 24) slug.resize(24);
  trimDashes(slug);
  return slug;
}

std::string slugServiceName(const std::string& folder) {
  std::string slug = folderSlug(folder);
  // An empty slug falls back to "worker": "/opt/My Tarnix_2" gives "TarnixWorker-my-tarnix-2",
  // "/opt/__" gives "TarnixWorker-worker".
  return std::string(kDefaultServiceName) + "-" + (slug.empty() ? "worker" : slug);
}

bool sameProgram(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // When both files are there, the file system's answer stands: a file system that tells cases
  // apart holds two programs in folders whose names differ only in case.
  std::error_code ec;
  // fs::equivalent compares the files themselves, so two paths to one file agree; any error falls
  // through to the text comparison.
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  // Files that are not both there are compared as text, ignoring case, after lexical
  // normalisation, so "/a/./B" and "/a/b" match.
  return lower(fs::path(a).lexically_normal().string()) == lower(fs::path(b).lexically_normal().string());
}

bool isInstanceName(const std::string& name) {
  if (name.empty() || name.size() > 20 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::string> nameFromOptions(const ServicePlanInputs& in) {
  if (!in.requestedName.empty()) return in.requestedName;
  if (!in.instance.empty()) return std::string(kDefaultServiceName) + "-" + in.instance;
  return std::nullopt;
}

std::string currentServiceName(const ServicePlanInputs& in, const InstalledServices& installed) {
  if (auto named = nameFromOptions(in)) return *named;
  if (in.programFolderLayout) {
    const std::string prefix = lower(kDefaultServiceName);
    for (const auto& name : installed.names()) {
      // Skips names that do not start with the default name in any case; the first remaining one
      // that runs this program wins, in names() order.
      if (lower(name).rfind(prefix, 0) != 0) continue;
      const std::optional<std::string> program = installed.programOf(name);
      if (program && installed.sameProgram(*program, in.selfProgram)) return name;
    }
  }
  return kDefaultServiceName;
}

PlannedName planServiceName(const ServicePlanInputs& in, bool existingServiceChecks, const InstalledServices& installed,
                            const NamingRules& rules) {
  PlannedName planned{currentServiceName(in, installed), {}};
  const bool lookForNewName = existingServiceChecks || rules.uncheckedTakesNewName;
  // Entered only in the program-folder layout with no name in the options, when checks are on or
  // the rules let an unchecked command take the new name, and the current name's service does not
  // run this program.
  if (in.programFolderLayout && !nameFromOptions(in) && lookForNewName &&
      !installed.sameProgram(installed.programOf(planned.name).value_or(""), in.selfProgram)) {
    // No service runs this program: the name an install takes.
    if (auto fresh = nameForNewService(in, installed, existingServiceChecks)) return *fresh;
    if (existingServiceChecks) {
      throw std::runtime_error("Every service name for this folder is taken: give one with --service-name NAME.");
    }
    // Without checks, a folder whose names are all taken keeps the current name instead of
    // failing.
    return planned;
  }
  // Unchecked plans return here, and so do plans outside the layout unless the rules ask for the
  // refusal.
  if (!existingServiceChecks || (!in.programFolderLayout && !rules.refuseOtherProgramOutsideLayout)) return planned;
  const std::string program = in.programFolderLayout ? in.selfProgram : in.systemProgram;
  const std::string current = installed.programOf(planned.name).value_or("");
  // In the layout, a service running the system-wide program is kept as the older install; one
  // running any third program, or outside the layout any program but the system-wide one, throws.
  if (!current.empty() && !installed.sameProgram(current, program)) {
    if (!in.programFolderLayout || !installed.sameProgram(current, in.systemProgram)) {
      throw std::runtime_error("The service " + planned.name + " already runs " + current +
                               ". Give another name with --service-name NAME.");
    }
    planned.olderInstall = current;
  }
  return planned;
}

std::string otherProgramRefusal(const ServicePlan& plan, const std::string& program,
                                const std::function<bool(const std::string&, const std::string&)>& sameProgram) {
  // An empty result means no refusal: the read-back program is this plan's or the older install's.
  if (sameProgram(program, plan.program) || sameProgram(program, plan.olderInstall)) return {};
  return "The service " + plan.name + " runs " + program + ", not this program (" + plan.program +
         "): it is left as it is. Give this program's service with --service-name NAME.";
}

std::vector<CommandWord> serviceCommandWords(const ServicePlan& plan, const std::string& instance, bool withLogFile) {
  // Path words are marked true so each system quotes them; e.g. with instance "a" and no log file:
  // PROGRAM run --service --service-name NAME --instance a --config PATH.
  std::vector<CommandWord> words = {{plan.program, true}, {"run"}, {"--service"}, {"--service-name"}, {plan.name}};
  if (!instance.empty()) words.insert(words.end(), {{"--instance"}, {instance}});
  words.insert(words.end(), {{"--config"}, {plan.configPath, true}});
  if (withLogFile) words.insert(words.end(), {{"--log-file"}, {plan.logPath, true}});
  return words;
}

// TARNIX_SYSTEM_ROOT with its trailing slashes dropped; unset, empty or only slashes gives empty,
// e.g. "/mnt/r//" becomes "/mnt/r" and "///" becomes empty.
std::string systemRoot() {
  const char* root = std::getenv("TARNIX_SYSTEM_ROOT");
  if (!root || !*root) return {};
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text == "/" ? std::string() : text;
}

}  // namespace tarnix::platform

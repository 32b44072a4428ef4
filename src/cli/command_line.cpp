/*
 * Splits the argument list into one command, its positional arguments, valued options and bare
 * flags, and reads option values as numbers through the shared text readers.
 */
#include "cli/command_line.h"

#include "config/text.h"

namespace tarnix::cli {
namespace {

// Only these options take the following argument as their value; any other "--name" without "="
// becomes a flag.
constexpr const char* kValueOptions[] = {
    "--server",   "--data-folder",     "--config",   "--log-file",     "--ca-bundle", "--duration",
    "--precision", "--slots",          "--code",     "--user",         "--index",     "--count",
    "--scenarios", "--seed",           "--wind-max", "--inputs",       "--trials",    "--trajectories",
    "--elevated-output", "--instance", "--service-name", "--storage", "--storage-max-gb", "--path",
    "--max-gb",   "--pid"};

}  // namespace

bool takesValue(const std::string& option) {
  for (const char* o : kValueOptions) {
    if (option == o) return true;
  }
  return false;
}

std::optional<std::int64_t> readInteger(const std::string& text) { return readLeadingInteger(text); }

double readDouble(const std::string& text) { return readLeadingDouble(text); }

std::string CommandLine::option(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

std::int64_t CommandLine::intOption(const std::string& name, std::int64_t fallback) const {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  // A value that is present but unreadable, such as "abc", gives the fallback, not zero.
  return readInteger(it->second).value_or(fallback);
}

double CommandLine::doubleOption(const std::string& name, double fallback) const {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  // Unlike intOption, a value that is present but unreadable gives readDouble's result rather than
  // the fallback.
  return readDouble(it->second);
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine cl;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string arg = arguments[i];
    if (arg == "-v") arg = "--verbose";
    if (arg == "-h") arg = "--help";
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        // The "--name=value" form works for every option; a repeated option keeps its last value.
        cl.options[arg.substr(0, eq)] = arg.substr(eq + 1);
      } else if (takesValue(arg) && i + 1 < arguments.size()) {
        cl.options[arg] = arguments[++i];
      } else {
        cl.flags.insert(arg);
      }
      continue;
    }
    // Example: "pair ABC123 --slots 4" gives command "pair", args ["ABC123"] and option "--slots"
    // = "4".
    if (cl.command.empty()) {
      cl.command = arg;
    } else {
      cl.args.push_back(arg);
    }
  }
  return cl;
}

}  // namespace tarnix::cli

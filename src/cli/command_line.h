#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnix::cli {

struct CommandLine {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;

  bool hasFlag(const std::string& name) const { return flags.count(name) > 0; }
  bool hasOption(const std::string& name) const { return options.count(name) > 0; }
  std::string option(const std::string& name, const std::string& fallback = {}) const;
  // Integer option by the common reading rule; the fallback when absent or unreadable.
  std::int64_t intOption(const std::string& name, std::int64_t fallback) const;
  // Floating-point option: the fallback when absent, 0 when present but unreadable.
  double doubleOption(const std::string& name, double fallback) const;
};

// True for the options that take their value from the next argument.
bool takesValue(const std::string& option);

// Parses the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Signed decimal from the start of the trimmed text ("-" and digits; the rest
// ignored). No value when there is no digit or it does not fit in 64 bits.
std::optional<std::int64_t> readInteger(const std::string& text);
// Decimal floating-point number from the start of the text; 0 when none.
double readDouble(const std::string& text);

}  // namespace tarnix::cli

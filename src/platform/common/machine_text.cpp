// The text of /proc/cpuinfo, /proc/meminfo, /proc/stat and os-release read into the machine's
// description: plain text parsing, compiled and tested on every build.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <set>
#include <utility>

#include "platform/machine.h"

namespace tarnix::platform {
namespace {

// Strips spaces, tabs, CR and LF from both ends; a string made only of these becomes "".
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// A value of an os-release line: quotes removed, backslash escapes resolved.
std::string unquote(const std::string& raw) {
  std::string v = trim(raw);
  // Quotes are removed only when both ends hold the same quote character, so "\"x'" keeps its
  // quotes.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash is dropped and the next character is taken literally: a\"b becomes a"b. A lone
    // backslash at the end is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// "key : value" lines of /proc/cpuinfo, in order.
std::vector<std::pair<std::string, std::string>> cpuInfoFields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first colon, so values that themselves contain colons stay whole.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return fields;
}

bool readUnsigned(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Refuses to continue before the multiply could overflow, so the result never wraps.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Later lines with the same key override earlier ones. VERSION is preferred over VERSION_ID, and
// NAME falls back to "Linux" when it is missing or empty.
OsRelease parseOsRelease(const std::string& text) {
  OsRelease r;
  std::string version, versionId;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = unquote(line.substr(eq + 1));
    if (key == "NAME") r.name = value;
    else if (key == "VERSION") version = value;
    else if (key == "VERSION_ID") versionId = value;
  }
  if (r.name.empty()) r.name = "Linux";
  r.version = version.empty() ? versionId : version;
  return r;
}

CpuDescription parseCpuInfo(const std::string& text) {
  CpuDescription d;
  std::string armModel, armHardware, armPart;
  // Cores are counted as distinct (physical id, core id) pairs, so logical processors that share
  // one core count once and equal core ids on different sockets count separately.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  for (const auto& [key, value] : cpuInfoFields(text)) {
    // Only the first value of each model key is kept.
    if (key == "model name" && d.model.empty()) d.model = value;
    else if (key == "Model" && armModel.empty()) armModel = value;
    else if (key == "Hardware" && armHardware.empty()) armHardware = value;
    else if (key == "CPU part" && armPart.empty()) armPart = value;
    else if (key == "processor") physical.clear();
    else if (key == "physical id") physical = value;
    else if (key == "core id") cores.emplace(physical, value);
  }
  // The fallback order is "model name", then Model, then Hardware, then "CPU part"; if none is
  // present the model stays empty.
  if (d.model.empty()) d.model = !armModel.empty() ? armModel : !armHardware.empty() ? armHardware : armPart;
  d.cores = static_cast<std::int32_t>(cores.size());
  return d;
}

MemoryBytes parseMemInfo(const std::string& text) {
  MemoryBytes m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    std::istringstream value(line.substr(colon + 1));
    std::string number, unit;
    value >> number >> unit;
    std::uint64_t v = 0;
    if (!readUnsigned(number, v)) continue;
    // Values in kB are scaled by 1024; any other unit, or none, is taken as bytes.
    std::uint64_t factor = unit == "kB" ? 1024 : 1;
    // Skipping a product that would overflow leaves that field at its previous value.
    if (v > UINT64_MAX / factor) continue;
    (key == "MemTotal" ? m.total : m.available) = v * factor;
  }
  return m;
}

std::optional<CpuTicks> parseProcStat(const std::string& text, long ticksPerSecond) {
  if (ticksPerSecond <= 0) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    // Only the aggregate line counts; "cpu0" and the like do not equal "cpu" and are skipped.
    if (label != "cpu") continue;
    std::uint64_t values[8] = {};
    int count = 0;
    std::string token;
    // At most eight fields are summed (user, nice, system, idle, iowait, irq, softirq, steal), and
    // any later columns are ignored. A non-numeric field rejects the whole line.
    while (count < 8 && fields >> token) {
      if (!readUnsigned(token, values[count])) return std::nullopt;
      ++count;
    }
    // Four fields are enough because values[4] (iowait) is zero-initialised when absent.
    if (count < 4) return std::nullopt;
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += values[i];
    std::uint64_t idle = values[3] + values[4];  // idle + iowait
    // Clock ticks to 100-nanosecond ticks.
    std::uint64_t scale = 10000000ULL / static_cast<std::uint64_t>(ticksPerSecond);
    if (scale == 0) scale = 1;
    CpuTicks t;
    t.total = total * scale;
    // The min keeps busy from wrapping below zero if idle ever exceeds total.
    t.busy = (total - std::min(idle, total)) * scale;
    return t;
  }
  return std::nullopt;
}

}  // namespace tarnix::platform

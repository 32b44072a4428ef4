// libFuzzer target: the service unit read back from disk. Any text is read as the words of its
// one ExecStart line or refused; and when the input, cut at its zero bytes into a program, a
// configuration path, a data folder and an instance name (used when it is one), makes a plan
// that a unit may hold, the unit written from it reads back to the same program and
// configuration path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/linux/service_linux.h"
#include "service/unit_texts.h"

namespace {

std::vector<std::string> partsOf(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t zero = text.find('\0', start);
    parts.emplace_back(text.substr(start, zero == std::string_view::npos ? std::string_view::npos : zero - start));
    if (zero == std::string_view::npos) return parts;
    start = zero + 1;
  }
}

// An instance name as the command line takes it: 1 to 20 of a-z, 0-9 and "-", not beginning with "-".
bool isInstanceName(const std::string& name) {
  if (name.empty() || name.size() > 20 || name[0] == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarnix::fuzz::textOf(data, size);
  tarnix::platform::systemd::execStartWords(std::string(text));

  const std::vector<std::string> parts = partsOf(text);
  if (parts.size() < 3) return 0;
  tarnix::ServicePlan plan;
  plan.name = "TarnixWorker";
  plan.runsAs = "tarnix";
  plan.program = parts[0];
  plan.configPath = parts[1];
  plan.dataFolder = parts[2];
  if (parts.size() > 3 && isInstanceName(parts[3])) plan.instance = parts[3];
  if (!tarnix::platform::systemd::unitValuesProblem(plan).empty()) return 0;
  const auto words = tarnix::platform::systemd::execStartWords(tarnix::systemdUnitText(plan));
  if (!words || words->empty() || words->front() != plan.program || words->back() != plan.configPath) std::abort();
  return 0;
}

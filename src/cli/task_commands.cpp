#include "cli/task_commands.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "tasks/landing_sweep.h"
#include "tasks/sweep_combine.h"

namespace tarnix::cli {
namespace {

// Host name and CPU model shown in the sweep's results.
std::string machineHostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "unknown";
  return buffer;
}

std::string machineCpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string fallback;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    if (value.empty()) continue;
    if (key == "model name") return value;
    if (fallback.empty() && (key == "Model" || key == "Hardware" || key == "CPU part")) fallback = value;
  }
  return fallback.empty() ? "Unknown CPU" : fallback;
}

}  // namespace

int sweepTask(const CommandLine& cl) {
  tasks::SweepOptions o;
  o.live = cl.hasFlag("--live");
  o.trajectories = cl.intOption("--trajectories", 0);
  o.trials = cl.intOption("--trials", 100);
  o.windMax = cl.doubleOption("--wind-max", 12);
  o.seed = static_cast<std::uint64_t>(cl.intOption("--seed", 1));
  o.scenarios = cl.intOption("--scenarios", 400);
  o.count = cl.intOption("--count", 1);
  o.index = cl.intOption("--index", 0);
  o.hostName = machineHostName();
  o.cpuModel = machineCpuModel();
  return tasks::runLandingSweep(o);
}

int sweepCombineTask(const CommandLine& cl) {
  tasks::CombineOptions o;
  o.inputs = cl.option("--inputs", "inputs");
  return tasks::runSweepCombine(o);
}

}  // namespace tarnix::cli

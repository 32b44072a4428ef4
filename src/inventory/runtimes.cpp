/*
 * Detects the Python interpreter and Docker on the machine, and turns a finished inventory
 * document into hints about missing drivers and tools. Python detection prefers the shipped
 * interpreter; failing that, it probes the system commands in parallel and keeps the newest one at
 * 3.8 or above. Hints are made in two passes over facts gathered once from the document: driver
 * hints per vendor, then system hints for the Vulkan loader and Docker GPU access.
 */
#include "inventory/runtimes.h"

#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "config/paths.h"
#include "config/text.h"
#include "inventory/accelerators.h"
#include "inventory/docker_client.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace tarnix {
namespace {

constexpr int kPythonTimeLimitSeconds = 10;

}  // namespace

std::pair<int, std::string> pythonVersionFromOutput(const std::string& output) {
  std::size_t at = output.find("Python 3.");
  if (at == std::string::npos) return {-1, {}};
  // Skips the seven characters of "Python " so the version starts at "3.", then cuts at the first
  // space or line break: "Python 3.11.4\n" gives "3.11.4".
  std::string version = trimSpace(output.substr(at + 7));
  std::size_t cut = version.find_first_of(" \r\n");
  if (cut != std::string::npos) version = version.substr(0, cut);
  int minor = -1;
  std::size_t dot = version.find('.');
  if (dot != std::string::npos) {
    std::string second = version.substr(dot + 1);
    second = second.substr(0, second.find('.'));
    std::size_t digits = 0;
    while (digits < second.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(second[digits]))) ++digits;
    if (digits > 0 && digits == second.size()) minor = std::stoi(second);
  }
  return {minor, version};
}

std::pair<int, std::string> probePython(const std::vector<std::string>& command) {
  if (command.empty()) return {-1, {}};
  // The first word is the program and the rest are its arguments, so {"py", "-3"} runs py -3
  // --version.
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.push_back("--version");
  auto out = platform::captureCommand(command[0], args, kPythonTimeLimitSeconds);
  // A command that cannot start, or that exits nonzero, counts as no Python.
  if (!out || out->exitStatus != 0) return {-1, {}};
  return pythonVersionFromOutput(out->output);
}

std::string shippedPythonPath() { return WorkerPaths::programFolder() + "/python/bin/python3"; }

PythonInfo choosePython(const std::string& shippedInterpreter) {
  PythonInfo info;
  std::error_code ec;
  if (!shippedInterpreter.empty() && std::filesystem::exists(platform::pathFromUtf8(shippedInterpreter), ec)) {
    auto [minor, version] = probePython({shippedInterpreter});
    // A minor above 7 means 3.8 or later. A shipped interpreter that is older, or missing, falls
    // through to the system candidates.
    if (minor > 7) {
      info.command = {shippedInterpreter};
      info.version = version;
      return info;
    }
  }
  // The candidates are probed at the same time (each start can take a while)
  // and then weighed in their order.
  const std::vector<std::vector<std::string>> candidates = {{"py", "-3"}, {"python"}, {"python3"}};
  std::vector<std::future<std::pair<int, std::string>>> probes;
  for (const auto& command : candidates) probes.push_back(std::async(std::launch::async, probePython, command));
  int best = -1;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& command = candidates[i];
    auto [minor, version] = probes[i].get();
    // Only a strictly newer minor replaces the choice, so on a tie the earlier candidate wins.
    // With python and python3 both at 3.11, python is kept; python3 at 3.12 takes over.
    if (minor > 7 && minor > best) {
      best = minor;
      info.command = command;
      info.version = version;
    }
  }
  return info;
}

PythonInfo detectPython() { return choosePython(shippedPythonPath()); }

DockerInfo detectDocker() {
  DockerInfo info;
  auto version = queryDockerVersion(toolTimeLimitSeconds());
  if (!version) return info;
  info.installed = true;
  info.running = version->running;
  info.version = version->version;
  // Runtimes are requested only when the engine answers, so an installed but stopped Docker
  // reports none.
  if (info.running) info.gpu_runtimes = queryDockerGpuRuntimes(toolTimeLimitSeconds());
  return info;
}

namespace {

// What the accelerators of one vendor show.
struct VendorFacts {
  int devices = 0;
  int withVulkan = 0;                // devices with a Vulkan index
  std::set<std::string> sources;     // where they were found
};

// What the hints look at: the accelerators by vendor, the system and Docker.
struct HintFacts {
  std::map<std::string, VendorFacts> vendors;
  bool onLinux = false;
  bool dockerRunning = false;
  bool nvidiaRuntime = false;  // Docker lists the "nvidia" runtime

  // map::operator[] inserts an empty entry for an absent vendor, so every name gives zero counts.
  // References into a std::map stay valid across later inserts, which lets the hint functions hold
  // several at once.
  const VendorFacts& vendor(const char* name) { return vendors[name]; }
};

HintFacts hintFacts(const Json::Value& doc) {
  HintFacts facts;
  const Json::Value& accelerators = doc["accelerators"];
  if (accelerators.isArray()) {
    for (const Json::Value& a : accelerators) {
      if (!a.isObject()) continue;
      // Accelerators without a string vendor are gathered under the empty name.
      std::string vendor = a["vendor"].isString() ? a["vendor"].asString() : std::string();
      VendorFacts& f = facts.vendors[vendor];
      ++f.devices;
      const Json::Value& vulkan = a["vulkan_index"];
      // Only a non-negative integer index counts as Vulkan access.
      if (vulkan.isInt() && vulkan.asInt() >= 0) ++f.withVulkan;
      if (a["source"].isString()) f.sources.insert(a["source"].asString());
    }
  }
  // Missing or non-object members read as null, which leaves the flags false.
  const Json::Value& family = doc["os"].isObject() ? doc["os"]["family"] : Json::Value();
  facts.onLinux = family.isString() && family.asString() == "linux";
  const Json::Value& docker = doc["docker"].isObject() ? doc["docker"] : Json::Value();
  facts.dockerRunning = docker.isObject() && docker["running"].isBool() && docker["running"].asBool();
  if (docker.isObject() && docker["gpu_runtimes"].isArray()) {
    for (const Json::Value& r : docker["gpu_runtimes"]) facts.nvidiaRuntime |= r.isString() && r.asString() == "nvidia";
  }
  return facts;
}

// Accelerators found without their vendor's driver tools.
void addDriverHints(HintFacts& facts, std::vector<std::string>& hints) {
  const VendorFacts& nvidia = facts.vendor("nvidia");
  const VendorFacts& amd = facts.vendor("amd");
  const VendorFacts& intel = facts.vendor("intel");
  const VendorFacts& huawei = facts.vendor("huawei");
  const VendorFacts& tenstorrent = facts.vendor("tenstorrent");
  // The NVIDIA hint needs both tools to be absent; the card being reported by either nvidia-smi or
  // NVML is enough to suppress it.
  if (nvidia.devices > 0 && !nvidia.sources.count("nvidia-smi") && !nvidia.sources.count("nvml")) {
    hints.push_back("NVIDIA: the card is there but its driver tools are not (nvidia-smi, NVML). Install the NVIDIA "
                    "driver to run CUDA work on it.");
  }
  if (amd.devices > 0 && !amd.sources.count("rocm-smi")) {
    // With a Vulkan index the card already works through Vulkan, so the hint only points to ROCm.
    // Without one, it asks for the graphics driver, and on Linux for ROCm as well.
    if (amd.withVulkan > 0) {
      hints.push_back(facts.onLinux ? "AMD: usable through Vulkan. For HIP and PyTorch work, install ROCm (rocm-smi "
                                      "then reports the card too)."
                                    : "AMD: usable through Vulkan (the graphics driver). HIP and PyTorch work on AMD "
                                      "cards needs ROCm on Linux.");
    } else {
      hints.push_back(std::string("AMD: the card is there without a compute driver. Install the AMD graphics driver "
                                  "(it brings Vulkan)") +
                      (facts.onLinux ? ", and ROCm for HIP and PyTorch work." : "."));
    }
  }
  // No Intel hint is given when xpu-smi found the GPU or any Intel device has a Vulkan index.
  if (intel.devices > 0 && !intel.sources.count("xpu-smi") && intel.withVulkan == 0) {
    hints.push_back("Intel: the GPU is there without a compute driver. Install the Intel graphics driver (Vulkan, "
                    "Level Zero); for data-centre GPUs also xpu-smi.");
  }
  if (huawei.devices > 0 && !huawei.sources.count("npu-smi")) {
    hints.push_back("Huawei Ascend: install the Ascend driver and the CANN toolkit; npu-smi must answer for tasks to "
                    "use the NPUs.");
  }
  if (tenstorrent.devices > 0 && !tenstorrent.sources.count("tt-smi")) {
    hints.push_back("Tenstorrent: install the TT-KMD driver and tt-smi (pip install tt-smi) so the cards can be "
                    "checked and used.");
  }
}

// What the system around the accelerators lacks: the Vulkan loader, Docker's GPU access.
void addSystemHints(HintFacts& facts, std::vector<std::string>& hints) {
  const VendorFacts& nvidia = facts.vendor("nvidia");
  const VendorFacts& amd = facts.vendor("amd");
  const VendorFacts& intel = facts.vendor("intel");
  const VendorFacts& apple = facts.vendor("apple");
  // The loader hint is for Linux only. It fires when AMD or Intel devices exist but none of them
  // has a Vulkan index.
  if (amd.devices + intel.devices > 0 && amd.withVulkan + intel.withVulkan == 0 && facts.onLinux) {
    hints.push_back("Vulkan: no Vulkan loader answered. Install it (Ubuntu and Debian: sudo apt install libvulkan1 "
                    "mesa-vulkan-drivers) to read the real memory size and run Vulkan work.");
  }
  // The Docker GPU hint needs a running engine, NVIDIA devices, Linux, and no "nvidia" runtime
  // listed.
  if (facts.dockerRunning && nvidia.devices > 0 && !facts.nvidiaRuntime && facts.onLinux) {
    hints.push_back("Docker: blocks in containers cannot use the NVIDIA GPUs yet. Install the NVIDIA Container "
                    "Toolkit and restart Docker.");
  }
  if (apple.devices > 0 && facts.dockerRunning) {
    hints.push_back("Apple: Docker on a Mac runs Linux without the GPU. Run blocks with the machine's Python to use "
                    "Metal (PyTorch MPS, MLX).");
  }
}

}  // namespace

std::vector<std::string> makeHints(const Json::Value& doc) {
  std::vector<std::string> hints;
  if (!doc.isObject()) return hints;
  HintFacts facts = hintFacts(doc);
  // Driver hints come before system hints, which fixes their order in the document and in the
  // printout.
  addDriverHints(facts, hints);
  addSystemHints(facts, hints);
  return hints;
}

}  // namespace tarnix

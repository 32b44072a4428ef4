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
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.push_back("--version");
  auto out = platform::captureCommand(command[0], args, kPythonTimeLimitSeconds);
  if (!out || out->exitStatus != 0) return {-1, {}};
  return pythonVersionFromOutput(out->output);
}

std::string shippedPythonPath() { return WorkerPaths::programFolder() + "/python/bin/python3"; }

PythonInfo choosePython(const std::string& shippedInterpreter) {
  PythonInfo info;
  std::error_code ec;
  if (!shippedInterpreter.empty() && std::filesystem::exists(platform::pathFromUtf8(shippedInterpreter), ec)) {
    auto [minor, version] = probePython({shippedInterpreter});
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
  if (info.running) info.gpu_runtimes = queryDockerGpuRuntimes(toolTimeLimitSeconds());
  return info;
}

std::vector<std::string> makeHints(const Json::Value& doc) {
  struct VendorFacts {
    int devices = 0;
    int withVulkan = 0;
    std::set<std::string> sources;
  };
  std::vector<std::string> hints;
  if (!doc.isObject()) return hints;
  std::map<std::string, VendorFacts> vendors;
  const Json::Value& accelerators = doc["accelerators"];
  if (accelerators.isArray()) {
    for (const Json::Value& a : accelerators) {
      if (!a.isObject()) continue;
      std::string vendor = a["vendor"].isString() ? a["vendor"].asString() : std::string();
      VendorFacts& f = vendors[vendor];
      ++f.devices;
      const Json::Value& vulkan = a["vulkan_index"];
      if (vulkan.isInt() && vulkan.asInt() >= 0) ++f.withVulkan;
      if (a["source"].isString()) f.sources.insert(a["source"].asString());
    }
  }
  auto facts = [&](const char* vendor) -> const VendorFacts& { return vendors[vendor]; };
  const Json::Value& family = doc["os"].isObject() ? doc["os"]["family"] : Json::Value();
  bool onLinux = family.isString() && family.asString() == "linux";
  const Json::Value& docker = doc["docker"].isObject() ? doc["docker"] : Json::Value();
  bool dockerRunning = docker.isObject() && docker["running"].isBool() && docker["running"].asBool();
  bool nvidiaRuntime = false;
  if (docker.isObject() && docker["gpu_runtimes"].isArray()) {
    for (const Json::Value& r : docker["gpu_runtimes"]) nvidiaRuntime |= r.isString() && r.asString() == "nvidia";
  }

  const VendorFacts& nvidia = facts("nvidia");
  const VendorFacts& amd = facts("amd");
  const VendorFacts& intel = facts("intel");
  const VendorFacts& huawei = facts("huawei");
  const VendorFacts& tenstorrent = facts("tenstorrent");
  const VendorFacts& apple = facts("apple");
  if (nvidia.devices > 0 && !nvidia.sources.count("nvidia-smi") && !nvidia.sources.count("nvml")) {
    hints.push_back("NVIDIA: the card is there but its driver tools are not (nvidia-smi, NVML). Install the NVIDIA "
                    "driver to run CUDA work on it.");
  }
  if (amd.devices > 0 && !amd.sources.count("rocm-smi")) {
    if (amd.withVulkan > 0) {
      hints.push_back(onLinux ? "AMD: usable through Vulkan. For HIP and PyTorch work, install ROCm (rocm-smi then "
                              "reports the card too)."
                            : "AMD: usable through Vulkan (the graphics driver). HIP and PyTorch work on AMD cards "
                              "needs ROCm on Linux.");
    } else {
      hints.push_back(std::string("AMD: the card is there without a compute driver. Install the AMD graphics driver "
                                  "(it brings Vulkan)") +
                      (onLinux ? ", and ROCm for HIP and PyTorch work." : "."));
    }
  }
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
  if (amd.devices + intel.devices > 0 && amd.withVulkan + intel.withVulkan == 0 && onLinux) {
    hints.push_back("Vulkan: no Vulkan loader answered. Install it (Ubuntu and Debian: sudo apt install libvulkan1 "
                    "mesa-vulkan-drivers) to read the real memory size and run Vulkan work.");
  }
  if (dockerRunning && nvidia.devices > 0 && !nvidiaRuntime && onLinux) {
    hints.push_back("Docker: blocks in containers cannot use the NVIDIA GPUs yet. Install the NVIDIA Container "
                    "Toolkit and restart Docker.");
  }
  if (apple.devices > 0 && dockerRunning) {
    hints.push_back("Apple: Docker on a Mac runs Linux without the GPU. Run blocks with the machine's Python to use "
                    "Metal (PyTorch MPS, MLX).");
  }
  return hints;
}

}  // namespace tarnix

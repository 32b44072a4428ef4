/*
 * Checks the inventory's runtime probes: reading and choosing a Python interpreter, the Docker
 * command lines, Docker detection, and the hint texts built from an inventory document. Each fake
 * tool is a shell script added to a test::FakeTools, so every probe runs a real process whose
 * output and exit code the test sets. A fresh FakeTools is made for each case, so a tool from one
 * row never answers in the next. The hint rows build their documents with hintDoc rather than
 * running a scan.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/json.h"
#include "fake_tools.h"
#include "inventory/docker_client.h"
#include "inventory/runtimes.h"

namespace tarnix {
namespace {

// Builds a script body that prints versionLine and a newline, then exits with exitCode; ("Python
// 3.12.1", 1) gives printf 'Python 3.12.1\n' then exit 1. The line is pasted inside single quotes,
// so it must not contain one itself.
std::string pythonScript(const std::string& versionLine, int exitCode = 0) {
  return "printf '" + versionLine + "\\n'\nexit " + std::to_string(exitCode);
}

TEST(Python, VersionTexts) {
  const struct {
    const char* output;
    int minor;
    const char* version;
  } cases[] = {
      {"Python 3.12.1\n", 12, "3.12.1"},
      {"Python 3.13.0rc1\r\n", 13, "3.13.0rc1"},
      {"Python 3.7.17", 7, "3.7.17"},
      {"Python 3.10.12 (main)\n", 10, "3.10.12"},
      {"some banner\nPython 3.9.2\n", 9, "3.9.2"},
      {"Python 2.7.18\n", -1, ""},
      {"Python 3\n", -1, ""},
      {"Python 3.x.1\n", -1, "3.x.1"},
      {"Python 3.\n", -1, "3."},
      {"", -1, ""},
  };
  // The rows fix how output is read: the version line may come after other lines, a trailing \r or
  // a word after a space is dropped, and Python 2 gives minor -1. A version whose minor is not a
  // number keeps its text but still gives -1.
  for (const auto& c : cases) {
    auto [minor, version] = pythonVersionFromOutput(c.output);
    EXPECT_EQ(minor, c.minor) << c.output;
    EXPECT_EQ(version, c.version) << c.output;
  }
}

TEST(Python, ProbeRunsTheCommandWithVersion) {
  test::FakeTools tools;
  // This python3 answers only when called with exactly -X --version. The first probe therefore
  // shows that the given words are kept in order and --version is added after them.
  tools.addScript("python3", "[ \"$1\" = \"-X\" ] && [ \"$2\" = \"--version\" ] && printf 'Python 3.11.4\\n' && exit 0\nexit 9");
  tools.addScript("python", pythonScript("Python 3.12.1", 1));
  EXPECT_EQ(probePython({"python3", "-X"}), std::make_pair(11, std::string("3.11.4")));
  // Called with only --version, the script sees it as $1 and exits 9, so the probe gives -1.
  EXPECT_EQ(probePython({"python3"}).first, -1);
  EXPECT_EQ(probePython({"python"}).first, -1);  // non-zero exit
  EXPECT_EQ(probePython({"missing-python"}).first, -1);
  // An empty command also gives minor -1.
  EXPECT_EQ(probePython({}).first, -1);
}

TEST(Python, Choice) {
  struct Case {
    const char* name;
    const char* py;       // version line of "py -3", nullptr: absent
    const char* python;   // of "python"
    const char* python3;  // of "python3"
    const char* shipped;  // of the shipped interpreter
    std::string command;
    std::string version;
  };
  // Read from the rows: candidates are tried as py -3, python, python3, and a newer version wins
  // while a tie keeps the earlier one. Python 2 and 3.7 are refused while 3.8 is accepted. A
  // shipped interpreter that is new enough is taken over a newer one on PATH.
  const Case cases[] = {
      {"only 3.7", nullptr, nullptr, "Python 3.7.9", nullptr, "", ""},
      {"newest wins", "Python 3.11.4", "Python 3.12.1", nullptr, nullptr, "python", "3.12.1"},
      {"equal versions: the earlier", "Python 3.12.1", "Python 3.12.1", "Python 3.12.1", nullptr, "py -3", "3.12.1"},
      {"python3 alone", nullptr, "Python 2.7.18", "Python 3.8.10", nullptr, "python3", "3.8.10"},
      {"shipped first", nullptr, "Python 3.13.0", nullptr, "Python 3.9.1", "SHIPPED", "3.9.1"},
      {"shipped too old", nullptr, "Python 3.13.0", nullptr, "Python 3.7.1", "python", "3.13.0"},
      {"nothing", nullptr, nullptr, nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    test::FakeTools tools;
    // The fake py exits 2 unless its first argument is -3, so it answers only when the chooser
    // runs it as py -3.
    if (c.py) tools.addScript("py", "[ \"$1\" = \"-3\" ] || exit 2\n" + pythonScript(c.py));
    if (c.python) tools.addScript("python", pythonScript(c.python));
    if (c.python3) tools.addScript("python3", pythonScript(c.python3));
    std::string shipped = tools.path() + "/shipped/python/bin/python3";
    // The comma expression creates the bin folders before writeScript receives the path. The
    // shipped interpreter exists only for rows that have one, but choosePython always gets the
    // path.
    if (c.shipped) test::writeScript((std::filesystem::create_directories(tools.path() + "/shipped/python/bin"), shipped),
                                     "#!/bin/sh\n" + pythonScript(c.shipped));
    PythonInfo info = choosePython(shipped);
    std::string command;
    // Joins the chosen words with single spaces, so py -3 compares as one string.
    for (const auto& w : info.command) command += (command.empty() ? "" : " ") + w;
    // SHIPPED marks rows that expect the shipped path, which lies under the temporary tools folder
    // and is known only at run time.
    EXPECT_EQ(command, c.command == "SHIPPED" ? shipped : c.command) << c.name;
    EXPECT_EQ(info.version, c.version) << c.name;
  }
}

TEST(Docker, CommandLines) {
  EXPECT_EQ(dockerVersionArguments(),
            (std::vector<std::string>{"version", "--format", "{{.Client.Version}}|{{.Server.Version}}"}));
  EXPECT_EQ(dockerRuntimesArguments(), (std::vector<std::string>{"info", "--format", "{{json .Runtimes}}"}));
  EXPECT_EQ(dockerRemoveArguments("tarnix-task-812-2"), (std::vector<std::string>{"rm", "-f", "tarnix-task-812-2"}));
  DockerRunCommand run;
  run.containerName = "tarnix-task-812-2";
  run.workFolder = "/job/task-812";
  run.mounts = {"/data/jobs/9:/job", "/srv/shared:/data/3:ro"};
  run.deviceArguments = {"--gpus", "\"device=0\""};
  run.environment = {{"TARNIX_TASK_ID", "812"}, {"PYTHONUNBUFFERED", "1"}};
  run.image = "python:3.12-slim";
  // The run line keeps a fixed order: --rm and --name, --init, the working folder, one -v per
  // mount in list order, the device words verbatim, one -e NAME=VALUE per variable in list order,
  // the image, and last python -u tarnix_runtime.py.
  EXPECT_EQ(dockerRunArguments(run),
            (std::vector<std::string>{"run", "--rm", "--name", "tarnix-task-812-2", "--init", "-w", "/job/task-812",
                                      "-v", "/data/jobs/9:/job", "-v", "/srv/shared:/data/3:ro", "--gpus",
                                      "\"device=0\"", "-e", "TARNIX_TASK_ID=812", "-e", "PYTHONUNBUFFERED=1",
                                      "python:3.12-slim", "python", "-u", "tarnix_runtime.py"}));
}

TEST(Docker, Detection) {
  struct Case {
    const char* name;
    const char* version;  // output of "docker version", nullptr: no docker
    int versionExit;
    const char* info;     // output of "docker info"
    int infoExit;
    bool installed, running;
    std::string expectedVersion;
    std::vector<std::string> runtimes;
  };
  // Read from the rows: the version text is trimmed and split at |, and the server part is
  // reported when present, the client part otherwise. Any docker on PATH counts as installed, even
  // one exiting 127. A failing exit with no server part reads as stopped. GPU runtimes come only
  // from a JSON object, only nvidia is kept, and none are kept when the daemon is stopped or the
  // info query fails.
  const Case cases[] = {
      {"not installed", nullptr, 0, "", 0, false, false, "", {}},
      {"daemon stopped", "28.2.2|\n", 1, "{\"nvidia\":{}}", 0, true, false, "28.2.2", {}},
      {"running with runtimes", " 27.1.1 | 27.0.3 \n", 0,
       "{\"io.containerd.runc.v2\":{\"path\":\"runc\"},\"nvidia\":{\"path\":\"nvidia-container-runtime\"},\"runc\":{},\"crun\":{}}\n",
       0, true, true, "27.0.3", {"nvidia"}},
      {"runtimes query fails", "27.1.1|27.0.3", 0, "{\"nvidia\":{}}", 1, true, true, "27.0.3", {}},
      {"runtimes not an object", "27.1.1|27.0.3", 0, "[\"nvidia\"]", 0, true, true, "27.0.3", {}},
      {"garbage version", "", 127, "", 0, true, false, "", {}},
  };
  for (const auto& c : cases) {
    test::FakeTools tools;
    if (c.version) {
      // The outputs are read back from files with cat, so their quotes, braces and newlines need
      // no shell escaping.
      std::string v = tools.addFile("version.out", c.version);
      std::string i = tools.addFile("info.out", c.info);
      // The fake docker matches its first three arguments as one string. The two known queries
      // print their file and exit with the row's code, and anything else exits non-zero, so an
      // unexpected argument list fails the row.
      tools.addScript("docker", "case \"$1 $2 $3\" in\n"
                                "  'version --format {{.Client.Version}}|{{.Server.Version}}') /bin/cat '" + v +
                                    "'; exit " + std::to_string(c.versionExit) + ";;\n"
                                "  'info --format {{json .Runtimes}}') /bin/cat '" + i + "'; exit " +
                                    std::to_string(c.infoExit) + ";;\n"
                                "esac\nexit 64");
    }
    DockerInfo d = detectDocker();
    EXPECT_EQ(d.installed, c.installed) << c.name;
    EXPECT_EQ(d.running, c.running) << c.name;
    EXPECT_EQ(d.version, c.expectedVersion) << c.name;
    EXPECT_EQ(d.gpu_runtimes, c.runtimes) << c.name;
  }
}

// Builds a small inventory document for makeHints: the OS family, the Docker state and its GPU
// runtimes, and one accelerator per device text.
Json::Value hintDoc(const std::string& family, const std::vector<std::string>& devices, bool dockerRunning,
                    const std::vector<std::string>& runtimes = {}) {
  // Each device: "vendor/source" or "vendor/source/vulkan".
  Json::Value doc;
  doc["os"]["family"] = family;
  doc["docker"]["running"] = dockerRunning;
  doc["docker"]["gpu_runtimes"] = Json::Value(Json::arrayValue);
  for (const auto& r : runtimes) doc["docker"]["gpu_runtimes"].append(r);
  doc["accelerators"] = Json::Value(Json::arrayValue);
  for (const auto& d : devices) {
    Json::Value a;
    auto slash = d.find('/');
    auto second = d.find('/', slash + 1);
    a["vendor"] = d.substr(0, slash);
    // For nvidia/nvml/v the slashes sit at 6 and 11, giving vendor nvidia and source substr(7, 4)
    // = nvml, and the third part only sets vulkan_index 0. For amd/pci the second find is npos, so
    // the source runs to the end.
    a["source"] = d.substr(slash + 1, second == std::string::npos ? std::string::npos : second - slash - 1);
    if (second != std::string::npos) a["vulkan_index"] = 0;
    doc["accelerators"].append(a);
  }
  return doc;
}

TEST(Hints, Rules) {
  const std::string nvidia = "NVIDIA: the card is there but its driver tools are not (nvidia-smi, NVML). Install the NVIDIA driver to run CUDA work on it.";
  const std::string amdVulkanLinux = "AMD: usable through Vulkan. For HIP and PyTorch work, install ROCm (rocm-smi then reports the card too).";
  const std::string amdVulkanOther = "AMD: usable through Vulkan (the graphics driver). HIP and PyTorch work on AMD cards needs ROCm on Linux.";
  const std::string amdBareLinux = "AMD: the card is there without a compute driver. Install the AMD graphics driver (it brings Vulkan), and ROCm for HIP and PyTorch work.";
  const std::string amdBareOther = "AMD: the card is there without a compute driver. Install the AMD graphics driver (it brings Vulkan).";
  const std::string intel = "Intel: the GPU is there without a compute driver. Install the Intel graphics driver (Vulkan, Level Zero); for data-centre GPUs also xpu-smi.";
  const std::string huawei = "Huawei Ascend: install the Ascend driver and the CANN toolkit; npu-smi must answer for tasks to use the NPUs.";
  const std::string tt = "Tenstorrent: install the TT-KMD driver and tt-smi (pip install tt-smi) so the cards can be checked and used.";
  const std::string vulkan = "Vulkan: no Vulkan loader answered. Install it (Ubuntu and Debian: sudo apt install libvulkan1 mesa-vulkan-drivers) to read the real memory size and run Vulkan work.";
  const std::string docker = "Docker: blocks in containers cannot use the NVIDIA GPUs yet. Install the NVIDIA Container Toolkit and restart Docker.";
  const std::string apple = "Apple: Docker on a Mac runs Linux without the GPU. Run blocks with the machine's Python to use Metal (PyTorch MPS, MLX).";
  struct Case {
    const char* name;
    Json::Value doc;
    std::vector<std::string> hints;
  };
  // Read from the rows: hints come out in the order NVIDIA, AMD, Intel, Huawei, Tenstorrent,
  // Vulkan, Docker, Apple, whatever the device order. The Vulkan hint needs Linux and at least one
  // AMD or Intel card, none with a vulkan_index. The Docker hint needs Linux, a running Docker, an
  // NVIDIA device and no nvidia runtime. The Apple hint needs an Apple device and a running
  // Docker.
  const Case cases[] = {
      {"no devices", hintDoc("linux", {}, true), {}},
      {"nvidia seen only on the bus", hintDoc("linux", {"nvidia/pci"}, false), {nvidia}},
      {"nvidia with driver, docker without toolkit", hintDoc("linux", {"nvidia/nvml/v"}, true), {docker}},
      {"nvidia with toolkit", hintDoc("linux", {"nvidia/nvidia-smi"}, true, {"nvidia"}), {}},
      {"docker hint only on linux", hintDoc("windows", {"nvidia/nvml"}, true), {}},
      {"amd through vulkan on linux", hintDoc("linux", {"amd/pci/v"}, false), {amdVulkanLinux}},
      {"amd through vulkan on windows", hintDoc("windows", {"amd/windows/v"}, false), {amdVulkanOther}},
      {"amd bare on linux", hintDoc("linux", {"amd/pci"}, false), {amdBareLinux, vulkan}},
      {"amd bare on windows", hintDoc("windows", {"amd/windows"}, false), {amdBareOther}},
      {"amd with rocm", hintDoc("linux", {"amd/rocm-smi"}, false), {vulkan}},
      {"intel integrated through vulkan", hintDoc("linux", {"intel/vulkan/v"}, false), {}},
      {"intel bare", hintDoc("linux", {"intel/pci"}, false), {intel, vulkan}},
      {"intel with xpu-smi", hintDoc("linux", {"intel/xpu-smi"}, false), {vulkan}},
      {"vulkan on one of amd/intel is enough", hintDoc("linux", {"intel/pci", "amd/pci/v"}, false), {amdVulkanLinux, intel}},
      {"huawei and tenstorrent on the bus", hintDoc("linux", {"huawei/pci", "tenstorrent/pci"}, false), {huawei, tt}},
      {"huawei and tenstorrent with tools", hintDoc("linux", {"huawei/npu-smi", "tenstorrent/tt-smi"}, false), {}},
      {"apple with docker", hintDoc("macos", {"apple/vulkan/v"}, true), {apple}},
      {"apple without docker", hintDoc("macos", {"apple/vulkan/v"}, false), {}},
      {"everything in order", hintDoc("linux", {"apple/x", "tenstorrent/pci", "huawei/pci", "intel/pci", "amd/pci", "nvidia/pci"}, true),
       {nvidia, amdBareLinux, intel, huawei, tt, vulkan, docker, apple}},
  };
  for (const auto& c : cases) EXPECT_EQ(makeHints(c.doc), c.hints) << c.name;
  // A null document or a plain string gives no hints rather than failing.
  EXPECT_TRUE(makeHints(Json::Value()).empty());
  EXPECT_TRUE(makeHints(Json::Value("junk")).empty());
}

}  // namespace
}  // namespace tarnix

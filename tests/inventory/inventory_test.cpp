/*
 * Exercises the machine inventory code in three layers: probes and parsers for OS, CPU, memory,
 * disk and CPU time; the pure rules for hashing and usage samples; and the text rendering and full
 * collection of the inventory document. The rendering tests share one parsed fixture document and
 * edit copies of it. The collection test runs under FakeTools, so each external program the
 * collector starts is a scripted fake with fixed output.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "config/json.h"
#include "fake_tools.h"
#include "inventory/inventory.h"
#include "platform/machine.h"
#include "platform/system.h"

namespace tarnix {
namespace {

// Runs the probes against the live host, so only relations are asserted, such as the kernel
// matching uname and the thread count matching the online processor count.
TEST(Probes, RealMachineValuesAreConsistent) {
  EXPECT_EQ(osFamily(), "linux");
  EXPECT_NE(osArch(), "");
  EXPECT_NE(hostName(), "");
  OsInfo os = readOsInfo();
  EXPECT_FALSE(os.name.empty());
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(os.kernel, u.release);
  CpuInfo cpu = readCpuInfo();
  EXPECT_FALSE(cpu.model.empty());
  EXPECT_EQ(cpu.threads, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(cpu.cores, 1);
  EXPECT_LE(cpu.cores, cpu.threads);
  MemoryMb memory = readMemoryMb();
  EXPECT_GT(memory.total_mb, 0u);
  EXPECT_LE(memory.available_mb, memory.total_mb);
  // Both counters are cumulative, so a second read must never be smaller than the first.
  CpuTimes first = readCpuTimes();
  EXPECT_GT(first.total, 0u);
  EXPECT_LE(first.busy, first.total);
  CpuTimes second = readCpuTimes();
  EXPECT_GE(second.total, first.total);
  EXPECT_GE(second.busy, first.busy);
  EXPECT_GE(uptimeSeconds(), 0);
}

TEST(Probes, LinuxFileReaders) {
  // NAME gives the name, and VERSION wins over VERSION_ID when both are present.
  auto os = platform::parseOsRelease("NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nVERSION=\"24.04.1 LTS (Noble Numbat)\"\n");
  EXPECT_EQ(os.name, "Ubuntu");
  EXPECT_EQ(os.version, "24.04.1 LTS (Noble Numbat)");
  // Without NAME the name falls back to "Linux", and single quotes are stripped as well as double
  // ones.
  os = platform::parseOsRelease("ID=arch\nVERSION_ID='2024.1'\n");
  EXPECT_EQ(os.name, "Linux");
  EXPECT_EQ(os.version, "2024.1");
  EXPECT_EQ(platform::parseOsRelease("").name, "Linux");

  // Cores are counted as distinct pairs of physical id and core id: (0,0) twice, (1,0) and (1,1)
  // give 3 cores from four processors.
  auto x86 = platform::parseCpuInfo(
      "processor\t: 0\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 1\ncore id\t\t: 0\n\n"
      "processor\t: 3\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 1\ncore id\t\t: 1\n");
  EXPECT_EQ(x86.model, "Intel(R) Xeon(R)");
  EXPECT_EQ(x86.cores, 3);
  // Without those ids the core count stays 0, and a Model line is preferred over Hardware for the
  // model name.
  auto arm = platform::parseCpuInfo("processor\t: 0\nCPU part\t: 0xd0c\n\nHardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B\n");
  EXPECT_EQ(arm.model, "Raspberry Pi 4 Model B");
  EXPECT_EQ(arm.cores, 0);
  // With no Model line, the Hardware value becomes the model.
  EXPECT_EQ(platform::parseCpuInfo("processor: 0\nHardware: BCM2835\nCPU part: 0xd08\n").model, "BCM2835");

  // Values are given in kB and are multiplied by 1024; MemFree plays no part.
  auto mem = platform::parseMemInfo("MemTotal:       16315372 kB\nMemFree:  100 kB\nMemAvailable:    8157686 kB\n");
  EXPECT_EQ(mem.total, 16315372ULL * 1024);
  EXPECT_EQ(mem.available, 8157686ULL * 1024);
  // An unparsable number leaves the total at 0 rather than failing.
  EXPECT_EQ(platform::parseMemInfo("garbage\nMemTotal: x kB\n").total, 0u);

  // Only the aggregate "cpu" line counts. Its first eight fields sum to 990, leaving out the last
  // two. Busy is 990 minus idle 800 and iowait 20, which gives 170. With a rate argument of 100,
  // each count is multiplied by 100000.
  auto ticks = platform::parseProcStat("cpu  100 5 50 800 20 3 2 10 7 0\ncpu0 1 1 1 1\n", 100);
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->total, 990ULL * 100000);
  EXPECT_EQ(ticks->busy, 170ULL * 100000);
  // A missing aggregate line, a non-numeric field or empty input all yield no value.
  EXPECT_FALSE(platform::parseProcStat("cpu0 1 2 3 4\n", 100));
  EXPECT_FALSE(platform::parseProcStat("cpu 1 x 3 4\n", 100));
  EXPECT_FALSE(platform::parseProcStat("", 100));
}

// A data folder that does not exist yet is sized by its nearest existing parent, while the section
// still reports the path as given.
TEST(Disk, NearestExistingFolderAnswersForTheDataFolder) {
  test::TempDir dir;
  std::string missing = dir.path() + "/not/yet/made";
  Json::Value disk = diskSection(missing);
  EXPECT_EQ(disk["path"].asString(), missing);
  ASSERT_TRUE(disk["total_gb"].isUInt64());
  ASSERT_TRUE(disk["free_gb"].isUInt64());
  auto space = platform::diskSpace(dir.path());
  ASSERT_TRUE(space);
  EXPECT_EQ(disk["total_gb"].asUInt64(), diskSection(dir.path())["total_gb"].asUInt64());
  EXPECT_LE(disk["free_gb"].asUInt64(), disk["total_gb"].asUInt64());

  // For a missing relative path and for an empty path, the size fields are left out entirely.
  Json::Value relative = diskSection("no-such-relative-folder/data");
  EXPECT_FALSE(relative.isMember("total_gb"));
  EXPECT_FALSE(relative.isMember("free_gb"));
  EXPECT_FALSE(diskSection("").isMember("total_gb"));
}

// Builds documents that differ only in free disk space and collection time, each carrying a stale
// hash field, to show which parts feed the hash.
TEST(Hash, StabilityRules) {
  auto doc = [](const Json::Value& free, const std::string& at) {
    Json::Value d;
    d["a"] = 1;
    d["disk"]["path"] = "/data";
    if (!free.isNull()) d["disk"]["free_gb"] = free;
    d["collected_at"] = at;
    d["hash"] = "0123456789abcdef";
    return d;
  };
  const std::string base = inventoryHash(doc(Json::UInt64(431), "2024-01-01T00:00:00Z"));
  EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{16}")));
  // The collection time is ignored, and free_gb counts only down to its multiple of ten: 431 and
  // 437 hash alike, while 439 and 440 differ.
  EXPECT_EQ(inventoryHash(doc(Json::UInt64(437), "2025-06-01T12:00:00Z")), base);
  EXPECT_NE(inventoryHash(doc(Json::UInt64(439), "x")), inventoryHash(doc(Json::UInt64(440), "x")));
  // A free_gb of 9 must hash the same as an absent one.
  EXPECT_EQ(inventoryHash(doc(Json::Value(), "x")), inventoryHash(doc(Json::UInt64(9), "x")));
  // Any other field still changes the hash.
  Json::Value changed = doc(Json::UInt64(431), "x");
  changed["a"] = 2;
  EXPECT_NE(inventoryHash(changed), base);

  // Known answers: compact JSON of the copy, 64-bit FNV-1a.
  Json::Value fixed;
  fixed["a"] = 1;
  fixed["disk"]["free_gb"] = Json::UInt64(437);
  fixed["collected_at"] = "now";
  EXPECT_EQ(inventoryHash(fixed), "1b91cabd0420c08b");  // {"a":1,"disk":{"free_gb":430}}
  // An empty object also has a fixed answer.
  EXPECT_EQ(inventoryHash(Json::Value(Json::objectValue)), "08f44b07b5901a25");
}

// previous starts empty, so the first call measures from zero: busy 300 of total 1000 gives 30 %,
// and previous then holds the new sample.
TEST(Usage, SampleRules) {
  CpuTimesSample previous;
  MemoryMb memory{16384, 8192};
  Json::Value first = usageSample({300, 1000}, previous, memory, {});
  EXPECT_EQ(first["cpu_pct"].asInt(), 30);
  EXPECT_EQ(previous.total, 1000u);
  // RAM used is total minus available in MB, divided by 1024 and kept to one decimal, so 8192 MB
  // gives 8.0.
  EXPECT_DOUBLE_EQ(first["ram_used_gb"].asDouble(), 8.0);
  EXPECT_FALSE(first.isMember("gpus"));

  // Repeating the same times gives a zero total difference, so cpu_pct is left out instead of
  // dividing by zero.
  Json::Value still = usageSample({300, 1000}, previous, memory, {});
  EXPECT_FALSE(still.isMember("cpu_pct"));

  // Against the stored 300 and 1000, busy rose by 5 and total by 200.
  Json::Value half = usageSample({305, 1200}, previous, {1000, 0}, {});  // 2.5 % rounds to 3
  EXPECT_EQ(half["cpu_pct"].asInt(), 3);
  EXPECT_DOUBLE_EQ(half["ram_used_gb"].asDouble(), 1.0);  // 1000 / 1024 = 0.977
  // 1075 / 1024 rounds down to 1.0, while 1076 / 1024 is 1.0508 and rounds up to 1.1.
  EXPECT_DOUBLE_EQ(usageSample({0, 0}, previous, {1075, 0}, {})["ram_used_gb"].asDouble(), 1.0);  // 1.0498
  EXPECT_DOUBLE_EQ(usageSample({0, 0}, previous, {1076, 0}, {})["ram_used_gb"].asDouble(), 1.1);
  // With nothing used, the field is left out.
  EXPECT_FALSE(usageSample({0, 0}, previous, {0, 0}, {}).isMember("ram_used_gb"));

  // Each GPU reading is index, utilization, temperature and memory used in MB. A value of -1 marks
  // an unknown reading, which is left out while the index stays.
  Json::Value gpus = usageSample({0, 0}, previous, memory, {{0, 55, 61, 1200}, {1, -1, -1, 0}});
  ASSERT_EQ(gpus["gpus"].size(), 2u);
  EXPECT_EQ(gpus["gpus"][0]["util_pct"].asInt(), 55);
  EXPECT_EQ(gpus["gpus"][0]["temp_c"].asInt(), 61);
  EXPECT_EQ(gpus["gpus"][0]["mem_used_mb"].asUInt64(), 1200u);
  EXPECT_FALSE(gpus["gpus"][1].isMember("util_pct"));
  EXPECT_FALSE(gpus["gpus"][1].isMember("temp_c"));
  EXPECT_EQ(gpus["gpus"][1]["index"].asInt(), 1);
}

// Against the real host only ranges are checked, and the call must store its sample in previous.
TEST(Usage, RealSample) {
  CpuTimesSample previous;
  Json::Value usage = collectUsage(previous);
  ASSERT_TRUE(usage.isMember("cpu_pct"));  // since the machine started
  EXPECT_GE(usage["cpu_pct"].asInt(), 0);
  EXPECT_LE(usage["cpu_pct"].asInt(), 100);
  EXPECT_GT(usage["ram_used_gb"].asDouble(), 0.0);
  EXPECT_GT(previous.total, 0u);
}

// Returns a fully populated inventory document; the rendering tests edit copies of it to drop or
// change sections.
Json::Value fixedDoc() {
  Json::Value doc;
  parseJson(R"js({
    "os": {"family": "linux", "name": "Ubuntu", "version": "24.04.1 LTS (Noble Numbat)", "kernel": "6.8.0-45-generic"},
    "arch": "x86_64", "hostname": "lab-7",
    "cpu": {"model": "AMD Ryzen 9 7950X 16-Core Processor", "cores": 16, "threads": 32},
    "ram_gb": 64,
    "disk": {"path": "/home/ana/Tarnix", "total_gb": 1863, "free_gb": 1204},
    "docker": {"installed": true, "running": true, "version": "27.0.3", "gpu_runtimes": ["nvidia", "kata"]},
    "accelerators": [
      {"index": 0, "vendor": "nvidia", "model": "NVIDIA GeForce RTX 4090", "memory_mb": 24564, "vendor_index": 0,
       "uuid": "GPU-1", "driver": "550.54.14", "runtime": "CUDA 12.4, Vulkan 1.3", "pci_bus": "0000:01:00.0",
       "kind": "discrete", "vulkan_index": 1, "source": "nvml"},
      {"index": 1, "vendor": "amd", "model": "AMD Radeon Graphics", "memory_mb": 1535, "vendor_index": 0,
       "runtime": "Vulkan 1.3", "pci_bus": "0000:0e:00.0", "kind": "integrated", "vulkan_index": 0, "source": "pci"},
      {"index": 2, "vendor": "intel", "model": "Intel Arc", "memory_mb": 0, "vendor_index": 0, "source": "pci"}
    ],
    "python": {"command": "python3", "version": "3.12.3"},
    "hints": ["First hint.", "Second hint."],
    "worker": {"version": "0.13.2"},
    "collected_at": "2024-09-01T10:00:00Z",
    "hash": "00ff00ff00ff00ff"
  })js", doc);
  return doc;
}

// The whole text is compared, which pins label widths, line order and the middle-dot separators,
// written as their UTF-8 bytes. Accelerator memory shows as whole GB (24564 MB gives 24), and an
// accelerator with no extra fields shows only its model and source.
TEST(ScanText, FixedDocument) {
  const std::string expected =
      "Machine      lab-7\n"
      "System       Ubuntu 24.04.1 LTS (Noble Numbat) (x86_64, kernel 6.8.0-45-generic)\n"
      "CPU          AMD Ryzen 9 7950X 16-Core Processor \xC2\xB7 16 cores, 32 threads\n"
      "Memory       64 GB\n"
      "Data folder  /home/ana/Tarnix \xC2\xB7 1204 GB free of 1863 GB\n"
      "Python       3.12.3 (python3)\n"
      "Docker       27.0.3 \xC2\xB7 GPU runtimes: nvidia kata\n"
      "Accelerators\n"
      "  #0  NVIDIA GeForce RTX 4090 \xC2\xB7 24 GB \xC2\xB7 CUDA 12.4, Vulkan 1.3 \xC2\xB7 driver 550.54.14 \xC2\xB7 0000:01:00.0  [nvml]\n"
      "  #1  AMD Radeon Graphics \xC2\xB7 1 GB \xC2\xB7 Vulkan 1.3 \xC2\xB7 integrated \xC2\xB7 0000:0e:00.0  [pci]\n"
      "  #2  Intel Arc  [pci]\n"
      "To do        First hint.\n"
      "             Second hint.\n"
      "Inventory    00ff00ff00ff00ff\n";
  EXPECT_EQ(formatInventory(fixedDoc()), expected);
}

TEST(ScanText, BareMachine) {
  // Removes or empties optional sections to check the fallback wording that each one gets.
  Json::Value doc = fixedDoc();
  doc.removeMember("python");
  doc.removeMember("ram_gb");
  doc["disk"].removeMember("free_gb");
  doc["disk"].removeMember("total_gb");
  doc["docker"] = Json::Value();
  doc["docker"]["installed"] = true;
  doc["docker"]["running"] = false;
  doc["docker"]["version"] = "28.2.2";
  doc["docker"]["gpu_runtimes"] = Json::Value(Json::arrayValue);
  doc["accelerators"] = Json::Value(Json::arrayValue);
  doc["hints"] = Json::Value(Json::arrayValue);
  std::string text = formatInventory(doc);
  EXPECT_NE(text.find("Memory       ?\n"), std::string::npos);
  EXPECT_NE(text.find("Data folder  /home/ana/Tarnix \xC2\xB7 ? free of ?\n"), std::string::npos);
  EXPECT_NE(text.find("Python       not found: blocks cannot run here\n"), std::string::npos);
  EXPECT_NE(text.find("Docker       28.2.2 (installed, but the Docker service is not running)\n"), std::string::npos);
  EXPECT_NE(text.find("\nAccelerators none found (CPU-only jobs)\n"), std::string::npos);
  EXPECT_EQ(text.find("To do"), std::string::npos);
  // When docker is not installed, the line switches to its own wording.
  doc["docker"]["installed"] = false;
  EXPECT_NE(formatInventory(doc).find("Docker       not installed (only needed to run blocks in containers)\n"),
            std::string::npos);
  // Neither a null document nor a non-object value may throw.
  EXPECT_NO_THROW(formatInventory(Json::Value()));
  EXPECT_NO_THROW(formatInventory(Json::Value(5)));
}

TEST(ScanText, AcceleratorMemoryRounding) {
  // Memory is rounded to the nearest GB with halves going up: 8191 MB is 7.999 and gives 8, 1535
  // is 1.499 and gives 1, and 1536 is exactly 1.5 and gives 2. A value of 0 drops the memory part.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {24576, " \xC2\xB7 24 GB  [pci]"}, {8191, " \xC2\xB7 8 GB  [pci]"}, {1535, " \xC2\xB7 1 GB  [pci]"},
      {1536, " \xC2\xB7 2 GB  [pci]"},   {0, "  [pci]"}};
  for (const auto& [mb, tail] : cases) {
    Json::Value doc = fixedDoc();
    doc["accelerators"] = Json::Value(Json::arrayValue);
    Json::Value a;
    a["index"] = 0;
    a["model"] = "X";
    a["memory_mb"] = Json::UInt64(mb);
    a["source"] = "pci";
    doc["accelerators"].append(a);
    EXPECT_NE(formatInventory(doc).find(std::string("  #0  X") + tail + "\n"), std::string::npos) << mb;
  }
}

// Scripted fakes stand in for the GPU, PCI, docker and python tools. The data folder points below
// a temporary directory and does not exist.
TEST(Collect, DocumentWithFakeTools) {
  test::FakeTools tools;
  // The nvidia-smi row and the PCI controller at bus 3b are one card, written with different
  // domain widths and letter case. The test expects two accelerators, so that card appears once,
  // from nvidia-smi, beside the other display device.
  tools.add("nvidia-smi", "0, NVIDIA L4, 23034, GPU-7, 550.1, 00000000:3B:00.0\n");
  tools.add("lspci", "0000:3b:00.0 \"3D controller [0302]\" \"NVIDIA Corporation [10de]\" \"AD104GL [L4] [27b8]\"\n"
                     "0000:00:02.0 \"VGA compatible controller [0300]\" \"Intel Corporation [8086]\" \"UHD [9bc5]\"\n");
  // When called with "version" the fake prints "27.1|27.0", and the second value is the one
  // expected as the version. Any other call prints a runtime map holding only runc, which yields
  // no GPU runtimes.
  tools.addScript("docker", "[ \"$1\" = version ] && printf '27.1|27.0\\n' && exit 0\nprintf '{\"runc\":{}}'");
  tools.addScript("python3", "printf 'Python 3.12.2\\n'");
  test::TempDir data;
  WorkerConfig config;
  config.data_folder = data.path() + "/later";
  // The returned hash must equal both the one stored in the document and a fresh hash of that
  // document.
  auto [doc, hash] = collectInventory(config);
  EXPECT_EQ(doc["hash"].asString(), hash);
  EXPECT_EQ(inventoryHash(doc), hash);
  EXPECT_EQ(doc["os"]["family"].asString(), "linux");
  EXPECT_EQ(doc["hostname"].asString(), hostName());
  EXPECT_EQ(doc["disk"]["path"].asString(), config.data_folder);
  EXPECT_TRUE(doc["disk"]["total_gb"].isUInt64());
  EXPECT_EQ(doc["docker"]["version"].asString(), "27.0");
  EXPECT_TRUE(doc["docker"]["gpu_runtimes"].isArray());
  EXPECT_EQ(doc["docker"]["gpu_runtimes"].size(), 0u);
  ASSERT_EQ(doc["accelerators"].size(), 2u);
  EXPECT_EQ(doc["accelerators"][0]["source"].asString(), "nvidia-smi");
  EXPECT_EQ(doc["accelerators"][1]["vendor"].asString(), "intel");
  EXPECT_EQ(doc["python"]["command"].asString(), "python3");
  EXPECT_EQ(doc["python"]["version"].asString(), "3.12.2");
  ASSERT_EQ(doc["hints"].size(), 3u);  // Intel, Vulkan, Docker without the NVIDIA toolkit
  EXPECT_EQ(doc["hints"][2].asString().rfind("Docker:", 0), 0u);
  EXPECT_EQ(doc["worker"]["version"].asString(), "0.13.2");
  // collected_at is UTC to the second in ISO 8601 form with a trailing Z.
  EXPECT_TRUE(std::regex_match(doc["collected_at"].asString(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_FALSE(std::filesystem::exists(config.data_folder));  // describing does not create it
}

}  // namespace
}  // namespace tarnix

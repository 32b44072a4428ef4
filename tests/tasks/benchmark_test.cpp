// The accelerator benchmark: clamping, the report, results.json, the progress
// lines of both phases, and the options of the task's command line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/task_commands.h"
#include "config/json.h"
#include "tasks/benchmark.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::tasks;
using namespace tarnix::test;

namespace {

// hasResults is false when results.json is missing, empty or fails to parse.
struct Captured {
  std::string out;
  Json::Value results;
  bool hasResults = false;
};

BenchmarkMachine quietMachine() {
  BenchmarkMachine m;
  m.hostName = "benchhost";
  m.cpu.model = "Test CPU 3000";
  m.cpu.threads = 8;
  m.memory.total_mb = 15871;  // (15871 + 512) / 1024 = 15
  return m;
}

// Runs the benchmark with a short clock and a small copy buffer, capturing its output.
Captured run(BenchmarkOptions options, const TempDir& dir, double timeScale = 0.02) {
  // timeScale shortens the benchmark's clock and the copy buffer is only 64 KiB (1 << 16), which
  // keeps each test short.
  options.folder = dir.path();
  options.timeScale = timeScale;
  options.memoryBufferBytes = 1 << 16;
  // A machine a test sets itself is kept; otherwise the fixed quietMachine description is used, so
  // the report lines are predictable.
  if (!options.machine) options.machine = quietMachine();
  std::FILE* out = std::tmpfile();
  options.out = out;
  EXPECT_EQ(runBenchmark(options), 0);
  // The output goes to an anonymous temporary file, which must be flushed and rewound before it
  // can be read back.
  std::fflush(out);
  std::rewind(out);
  Captured c;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) c.out.append(buf, n);
  std::fclose(out);
  // A missing file reads as "", which leaves hasResults false.
  std::string text = readFile(dir.file("results.json"));
  c.hasResults = !text.empty() && parseJson(text, c.results);
  return c;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<int> progressPercents(const std::string& text) {
  std::vector<int> out;
  // Only lines of the form "::progress N note" count; the captured N becomes the percent.
  static const std::regex re("^::progress (\\d+) .*");
  for (const auto& line : lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, re)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

}  // namespace

TEST(Benchmark, DurationClamp) {
  // Durations below 5 rise to 5 and those above 3600 are cut to 3600, even 2^40.
  const std::vector<std::pair<std::int64_t, std::int64_t>> table = {
      {-10, 5}, {0, 5}, {2, 5}, {5, 5}, {60, 60}, {3600, 3600}, {100000, 3600}, {INT64_C(1) << 40, 3600}};
  for (const auto& [given, expected] : table) EXPECT_EQ(clampBenchmarkDuration(given), expected) << given;
}

TEST(Benchmark, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t duration;
    std::string precision;
  };
  // "10s" reads as 10, "abc" falls back to the default 60, the precision is kept as typed
  // (including upper case), and "--precision=" gives an empty precision.
  const std::vector<Case> cases = {
      {{}, 60, "fp32"},
      {{"--duration", "10s"}, 10, "fp32"},
      {{"--duration", "abc"}, 60, "fp32"},
      {{"--duration=30", "--precision", "FP64"}, 30, "FP64"},
      {{"--precision="}, 60, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"task", "benchmark"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BenchmarkOptions o = cli::benchmarkOptions(cli::parseCommandLine(args));
    EXPECT_EQ(o.durationSeconds, c.duration) << c.args.size();
    EXPECT_EQ(o.precision, c.precision);
  }
  EXPECT_NE(cli::findTask("benchmark"), nullptr);
}

TEST(Benchmark, ReportAndResultsWithoutAccelerators) {
  TempDir dir;
  BenchmarkOptions o;
  o.durationSeconds = 2;
  Captured c = run(o, dir);
  std::vector<std::string> out = lines(c.out);
  ASSERT_GE(out.size(), 7u) << c.out;
  EXPECT_EQ(out[0], "::progress 1 Checking the machine");
  EXPECT_EQ(out[1], "Tarnix accelerator benchmark, worker 0.13.2");
  EXPECT_EQ(out[2], "Machine: benchhost, Test CPU 3000, 8 threads, 15 GB RAM");
  EXPECT_EQ(out[3], "Accelerators: none found; measuring the CPU only.");
  EXPECT_TRUE(std::regex_search(c.out, std::regex("\nCPU throughput: \\d+\\.\\d GFLOP/s \\(fp32, all threads\\)\n")))
      << c.out;
  EXPECT_TRUE(std::regex_search(c.out, std::regex("\nMemory bandwidth: \\d+\\.\\d GB/s \\(copy\\)\n"))) << c.out;
  EXPECT_EQ(out[out.size() - 2], "Results written to results.json");
  EXPECT_EQ(out.back(), "::progress 100 Done");
  EXPECT_EQ(c.out.find("Note:"), std::string::npos);

  ASSERT_TRUE(c.hasResults);
  const Json::Value& r = c.results;
  EXPECT_EQ(r["worker_version"].asString(), "0.13.2");
  EXPECT_TRUE(r["duration_s"].isInt());
  // duration_s records the clamped value: 2 was asked, 5 is stored.
  EXPECT_EQ(r["duration_s"].asInt(), 5);
  EXPECT_EQ(r["precision_requested"].asString(), "fp32");
  EXPECT_EQ(r["cpu"]["model"].asString(), "Test CPU 3000");
  EXPECT_EQ(r["cpu"]["threads"].asInt(), 8);
  EXPECT_EQ(r["cpu"]["precision"].asString(), "fp32");
  EXPECT_GT(r["cpu"]["gflops"].asDouble(), 0);
  const double g = r["cpu"]["gflops"].asDouble();
  // gflops is stored with one decimal, so rounding it to tenths must leave it unchanged.
  EXPECT_DOUBLE_EQ(g, std::round(g * 10) / 10);
  // 15871 MB is reported as 15 GB.
  EXPECT_EQ(r["ram_gb"].asUInt64(), 15u);
  EXPECT_TRUE(r["accelerators"].isArray());
  EXPECT_EQ(r["accelerators"].size(), 0u);
  EXPECT_GT(r["memory_gbps"].asDouble(), 0);
  // Pretty JSON with two-space indentation and a final line feed.
  const std::string text = readFile(dir.file("results.json"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"cpu\" : "), std::string::npos);
}

TEST(Benchmark, PrecisionChoice) {
  struct Case {
    std::string given;
    std::string label;
    bool note;
  };
  // fp16 and bf16 print the note and measure in fp32; only lower-case "fp64" switches the CPU to
  // fp64; "FP64" and "int8" quietly fall back to fp32. precision_requested always echoes the given
  // text.
  for (const Case& c : std::vector<Case>{{"fp16", "fp32", true},
                                         {"bf16", "fp32", true},
                                         {"fp64", "fp64", false},
                                         {"FP64", "fp32", false},
                                         {"int8", "fp32", false}}) {
    TempDir dir;
    BenchmarkOptions o;
    o.durationSeconds = 5;
    o.precision = c.given;
    Captured r = run(o, dir, 0.01);
    EXPECT_EQ(r.out.find("Note: " + c.given + " applies to accelerators; the CPU is measured in fp32.\n") !=
                  std::string::npos,
              c.note)
        << c.given;
    EXPECT_NE(r.out.find(" GFLOP/s (" + c.label + ", all threads)"), std::string::npos) << c.given;
    EXPECT_EQ(r.results["cpu"]["precision"].asString(), c.label);
    EXPECT_EQ(r.results["precision_requested"].asString(), c.given);
  }
}

TEST(Benchmark, AcceleratorLinesAndRecords) {
  BenchmarkMachine m = quietMachine();
  AcceleratorInfo nvidia;
  nvidia.index = 0;
  nvidia.vendor = "nvidia";
  nvidia.model = "NVIDIA GeForce RTX 4090";
  nvidia.memory_mb = 24564;
  nvidia.driver = "550.54";
  nvidia.source = "nvml";
  AcceleratorInfo cold = nvidia;  // reading with no temperature
  cold.index = 1;
  cold.model = "NVIDIA A2";
  cold.memory_mb = 0;
  cold.driver = "";
  AcceleratorInfo pci;
  pci.index = 2;
  pci.vendor = "amd";
  pci.model = "Radeon RX 7900";
  pci.source = "pci";
  m.accelerators = {nvidia, cold, pci};
  // Accelerator 1 has a temperature of -1, so it shows none; accelerator 2 has no usage entry, so
  // it has no util_pct.
  m.gpuUsage = {{0, 37, 51, 100}, {1, 5, -1, 0}};

  TempDir dir;
  BenchmarkOptions o;
  o.machine = m;
  Captured c = run(o, dir, 0.01);
  std::vector<std::string> out = lines(c.out);
  ASSERT_GE(out.size(), 6u);
  // 24564 MB is shown as 24 GB.
  EXPECT_EQ(out[3], "Accelerator #0: NVIDIA GeForce RTX 4090, 24 GB, driver 550.54, 51 \xC2\xB0" "C, 37% busy");
  // A memory size of 0 and an empty driver leave those parts out of the line.
  EXPECT_EQ(out[4], "Accelerator #1: NVIDIA A2, 5% busy");
  // A device seen only through PCI gets the vendor-tools hint and driver_ok false.
  EXPECT_EQ(out[5], "Accelerator #2: Radeon RX 7900  (vendor tools not found: check the driver installation)");
  EXPECT_EQ(c.out.find("none found"), std::string::npos);

  const Json::Value& list = c.results["accelerators"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["model"].asString(), "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(list[0]["temp_c"].asInt(), 51);
  EXPECT_EQ(list[0]["util_pct"].asInt(), 37);
  EXPECT_TRUE(list[0]["driver_ok"].asBool());
  EXPECT_FALSE(list[1].isMember("temp_c"));
  EXPECT_EQ(list[1]["util_pct"].asInt(), 5);
  EXPECT_FALSE(list[2]["driver_ok"].asBool());
  EXPECT_FALSE(list[2].isMember("util_pct"));
  EXPECT_EQ(list[2]["source"].asString(), "pci");
}

TEST(Benchmark, ProgressOfThePhases) {
  // Clamped to 5 s, at 0.5: a CPU phase of 1.5 s (lines at 0 and 1 s) and a memory phase of 0.875 s.
  TempDir dir;
  BenchmarkOptions o;
  o.durationSeconds = 1;
  Captured c = run(o, dir, 0.5);
  std::vector<int> p = progressPercents(c.out);
  // Expected pattern: 1 for the machine check, 5 at the start of the CPU phase, non-decreasing
  // values between 5 and 98 after that, and 100 at the end.
  ASSERT_GE(p.size(), 4u) << c.out;
  EXPECT_EQ(p.front(), 1);
  EXPECT_EQ(p[1], 5);
  EXPECT_EQ(p.back(), 100);
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    EXPECT_GE(p[i], 5);
    EXPECT_LE(p[i], 98);
    EXPECT_LE(p[i], p[i + 1]);
  }
  EXPECT_NE(c.out.find("::progress 5 CPU compute on "), std::string::npos);
}

TEST(Benchmark, MemoryProgressStopsBelow99) {
  // A phase of one second: its only progress line comes after the end, when a
  // copy of 128 MiB has usually run past it.
  std::FILE* out = std::tmpfile();
  const double gbps = memoryBandwidth(1.0, std::size_t(128) << 20, out);
  EXPECT_GT(gbps, 0);
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  // The test also passes when no progress line appears; any percent that does appear must stay
  // within 65–98.
  for (int percent : progressPercents(text)) {
    EXPECT_GE(percent, 65);
    EXPECT_LE(percent, 98);
  }
  EXPECT_NE(text.find(" Memory bandwidth\n"), std::string::npos) << text;
}

TEST(Benchmark, CpuKernelCountsOperations) {
  std::FILE* out = std::tmpfile();
  // Both the double and the float instantiations must give a positive rate.
  const double single = cpuGflops<double>(0.3, 5, 60, out);
  const double halfs = cpuGflops<float>(0.3, 5, 60, out);
  std::fclose(out);
  EXPECT_GT(single, 0);
  EXPECT_GT(halfs, 0);
}

TEST(Benchmark, UnwritableFolderStillEndsWell) {
  TempDir dir;
  BenchmarkOptions o;
  // The parent folder does not exist, so results.json cannot be written; the run still returns 0
  // and prints the same closing lines.
  o.folder = dir.file("missing/folder");
  o.timeScale = 0.01;
  o.memoryBufferBytes = 4096;
  o.machine = quietMachine();
  std::FILE* out = std::tmpfile();
  o.out = out;
  EXPECT_EQ(runBenchmark(o), 0);
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  EXPECT_NE(text.find("Results written to results.json\n::progress 100 Done\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing/folder/results.json")));
}

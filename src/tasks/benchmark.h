#pragma once

// The accelerator benchmark: lists the accelerators with their live readings,
// measures the CPU's floating-point throughput on every thread and the memory
// copy bandwidth, prints a short report and writes "results.json".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "inventory/accelerators.h"
#include "inventory/inventory.h"

namespace tarnix::tasks {

// What the benchmark reports about the machine.
struct BenchmarkMachine {
  std::string hostName;
  CpuInfo cpu;
  MemoryMb memory;
  std::vector<AcceleratorInfo> accelerators;
  std::vector<GpuUsage> gpuUsage;  // NVIDIA readings; empty without the library
};

// The machine as the probes see it (accelerator detection takes seconds).
BenchmarkMachine probeBenchmarkMachine();

struct BenchmarkOptions {
  std::int64_t durationSeconds = 60;  // clamped to 5..3600
  std::string precision = "fp32";
  // Where results.json goes; empty means the current folder.
  std::string folder;
  // The machine; probed when absent.
  std::optional<BenchmarkMachine> machine;
  // Real seconds per second of the duration: the phases last 0.6 and 0.35 times
  // duration times this. 1 except in tests, which shorten the run with it.
  double timeScale = 1.0;
  // Size of each of the two copy buffers.
  std::size_t memoryBufferBytes = 268435456;
  std::FILE* out = stdout;
};

inline constexpr std::int64_t kBenchmarkMinSeconds = 5;
inline constexpr std::int64_t kBenchmarkMaxSeconds = 3600;

// The duration the benchmark runs for a requested one.
std::int64_t clampBenchmarkDuration(std::int64_t seconds);

// Throughput of the CPU kernel in GFLOP/s with every logical processor, over `seconds`;
// progress lines run from progressFrom to progressFrom + progressSpan.
template <class T>
double cpuGflops(double seconds, int progressFrom, int progressSpan, std::FILE* out = stdout);

// Copy bandwidth in GB/s (10^9 bytes, each byte read and written once) over `seconds`.
double memoryBandwidth(double seconds, std::size_t bufferBytes = 268435456, std::FILE* out = stdout);

// The whole run. Always returns 0.
int runBenchmark(const BenchmarkOptions& options);

}  // namespace tarnix::tasks

/*
 * Measures the machine for the benchmark task and writes the results. runBenchmark clamps the
 * duration and describes the machine and its accelerators, which are probed unless the options
 * give a machine. It then runs the CPU phase with cpuGflops and the memory phase with
 * memoryBandwidth, with progress rising from 1 through 5..64 and 65..98 to 100. Each step adds
 * fields to one JSON document, written as results.json at the end. cpuGflops runs kernel on one
 * thread per logical processor, and one shared atomic flag stops them all.
 */
#include "tasks/benchmark.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "config/json.h"
#include "tarnix/build_constants.h"
#include "tasks/task_output.h"
#include "platform/utf8_path.h"

namespace tarnix::tasks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLanes = 256;
constexpr int kRounds = 500;
// Each round has two multiplies and two adds per lane, so one sweep of 256 lanes by 500 rounds
// counts 256 * 500 * 4 = 512000 operations.
constexpr double kOpsPerSweep = double(kLanes) * kRounds * 4;  // 512000

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// round(x * 10) / 10, halves away from zero.
double round1(double value) { return std::round(value * 10.0) / 10.0; }

template <class T>
void kernel(const std::atomic<bool>* stop, double* checksum, double* operations) {
  T a[kLanes], b[kLanes], x[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    b[i] = static_cast<T>(i * 1e-6 + 1.0001);
    a[i] = static_cast<T>(0.9999);
    x[i] = static_cast<T>(0.5);
  }
  double count = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    for (int i = 0; i < kLanes; ++i) {
      T v = x[i];
      const T ai = a[i], bi = b[i];
      // With a below 1 the values converge instead of growing. The fixed point of v = a*a*v + a*b
      // + b is b / (1 - a), about 1.0001 / 0.0001 = 10001 for lane 0.
      for (int r = 0; r < kRounds; ++r) v = (v * ai + bi) * ai + bi;
      x[i] = v;
    }
    count += kOpsPerSweep;
  }
  double sum = 0;
  for (int i = 0; i < kLanes; ++i) sum += static_cast<double>(x[i]);
  *checksum = sum;
  *operations = count;
}

}  // namespace

BenchmarkMachine probeBenchmarkMachine() {
  BenchmarkMachine m;
  m.hostName = hostName();
  m.cpu = readCpuInfo();
  m.memory = readMemoryMb();
  m.accelerators = detectAccelerators();
  m.gpuUsage = readGpuUsage();
  return m;
}

std::int64_t clampBenchmarkDuration(std::int64_t seconds) {
  // Requests outside 5..3600 seconds move to the nearest bound: 2 gives 5, and 7200 gives 3600.
  return std::clamp(seconds, kBenchmarkMinSeconds, kBenchmarkMaxSeconds);
}

template <class T>
double cpuGflops(double seconds, int progressFrom, int progressSpan, std::FILE* out) {
  // hardware_concurrency may return 0, and then one thread is used.
  const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<double> checksums(static_cast<std::size_t>(n), 0.0);
  std::vector<double> counts(static_cast<std::size_t>(n), 0.0);
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    threads.emplace_back(kernel<T>, &stop, &checksums[static_cast<std::size_t>(k)],
                         &counts[static_cast<std::size_t>(k)]);
  }
  const Clock::time_point start = Clock::now();
  const std::string note = "CPU compute on " + std::to_string(n) + " threads";
  for (double elapsed = secondsSince(start); elapsed < seconds; elapsed = secondsSince(start)) {
    // With progressFrom 5 and progressSpan 60 over 30 s, a line after 15 s shows 5 + 60*15/30 =
    // 35.
    printProgress(out, progressFrom + static_cast<int>(progressSpan * elapsed / seconds), note);
    // A second between lines; the last wait ends with the phase.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(1.0, seconds - elapsed)));
  }
  stop.exchange(true);
  for (auto& t : threads) t.join();
  const double elapsed = secondsSince(start);

  double operations = 0, checksum = 0;
  for (int k = 0; k < n; ++k) {
    operations += counts[static_cast<std::size_t>(k)];
    checksum += checksums[static_cast<std::size_t>(k)];
  }
  if (std::isnan(checksum)) {
    std::fprintf(out, "(checksum %g)\n", checksum);
  }
  // For example, 8 threads with 2000 sweeps each make 8 * 2000 * 512000 = 8.192e9 operations,
  // which over 10 s is 0.8192 GFLOP/s.
  return elapsed > 0 ? operations / elapsed / 1e9 : 0;
}

// The template is defined only in this file, so the float and double versions are instantiated
// here for the callers.
template double cpuGflops<float>(double, int, int, std::FILE*);
template double cpuGflops<double>(double, int, int, std::FILE*);

double memoryBandwidth(double seconds, std::size_t bufferBytes, std::FILE* out) {
  // At least two bytes are needed, since the loop toggles source[1].
  bufferBytes = std::max<std::size_t>(bufferBytes, 2);
  std::unique_ptr<unsigned char[]> source(new unsigned char[bufferBytes]);
  std::unique_ptr<unsigned char[]> destination(new unsigned char[bufferBytes]);
  std::memset(source.get(), 1, bufferBytes);
  std::memset(destination.get(), 0, bufferBytes);

  double copied = 0;
  bool first = true;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  for (double elapsed = 0; elapsed < seconds; elapsed = secondsSince(start)) {
    std::memcpy(destination.get(), source.get(), bufferBytes);
    // Change the source a little so no copy can be skipped.
    source[first ? 0 : 1] ^= 1;
    first = false;
    copied += static_cast<double>(bufferBytes);
    const Clock::time_point now = Clock::now();
    if (now - lastProgress >= std::chrono::seconds(1)) {
      // share is the fraction of the phase gone. After 15 of 30 s the line shows 65 + int(33*0.5)
      // = 81.
      const double share = std::chrono::duration<double>(now - start).count() / seconds;
      // The last copy may end past the phase; the phase never claims 99 or more.
      printProgress(out, std::min(98, 65 + static_cast<int>(33 * share)), "Memory bandwidth");
      lastProgress = now;
    }
  }
  const double elapsed = secondsSince(start);
  // Keep the copies observable.
  volatile unsigned char sink = destination[bufferBytes - 1];
  (void)sink;
  // Each byte is read and written once, hence the factor 2. For example, 100 copies of 268435456
  // bytes in 5 s give 2 * 26843545600 / 5 / 1e9, about 10.7 GB/s.
  return elapsed > 0 ? 2 * copied / elapsed / 1e9 : 0;
}

namespace {

// The machine the options give, or the quick probes' (accelerators and their readings are
// added by findAccelerators).
BenchmarkMachine machineOf(const BenchmarkOptions& options) {
  // A given machine is used whole, and findAccelerators then keeps its accelerators and readings.
  if (options.machine) return *options.machine;
  BenchmarkMachine machine;
  machine.hostName = hostName();
  machine.cpu = readCpuInfo();
  machine.memory = readMemoryMb();
  return machine;
}

// The report's first lines and the document's "cpu" and "ram_gb".
void describeMachine(const BenchmarkMachine& machine, std::FILE* out, Json::Value& doc) {
  // Rounds to the nearest 1024 MB: 16000 MB gives 16512 / 1024 = 16.
  const std::uint64_t ramGb = (machine.memory.total_mb + 512) / 1024;
  std::fprintf(out, "Tarnix accelerator benchmark, worker %s\n", build::kVersion);
  std::fprintf(out, "Machine: %s, %s, %d threads, %llu GB RAM\n", machine.hostName.c_str(),
               machine.cpu.model.c_str(), machine.cpu.threads, static_cast<unsigned long long>(ramGb));
  doc["cpu"]["model"] = machine.cpu.model;
  doc["cpu"]["threads"] = machine.cpu.threads;
  doc["ram_gb"] = Json::UInt64(ramGb);
}

// One accelerator's line of the report and its record, with the NVIDIA readings when there are any.
void describeAccelerator(const AcceleratorInfo& a, const std::vector<GpuUsage>& gpuUsage, std::FILE* out,
                         Json::Value& doc) {
  Json::Value record = acceleratorRecord(a);
  std::string line = "Accelerator #" + std::to_string(a.index) + ": " + a.model;
  if (a.memory_mb != 0) line += ", " + std::to_string((a.memory_mb + 512) / 1024) + " GB";
  if (!a.driver.empty()) line += ", driver " + a.driver;
  if (a.vendor == "nvidia") {
    auto usage = std::find_if(gpuUsage.begin(), gpuUsage.end(), [&](const GpuUsage& u) { return u.index == a.index; });
    if (usage != gpuUsage.end()) {
      // A negative reading is left out of both the line and the record.
      if (usage->temp_c >= 0) {
        line += ", " + std::to_string(usage->temp_c) + " \xC2\xB0" "C";
        record["temp_c"] = usage->temp_c;
      }
      if (usage->util_pct >= 0) {
        line += ", " + std::to_string(usage->util_pct) + "% busy";
        record["util_pct"] = usage->util_pct;
      }
    }
  }
  // An accelerator whose source is "pci" or "windows" is marked with driver_ok false.
  const bool driverOk = a.source != "pci" && a.source != "windows";
  record["driver_ok"] = driverOk;
  if (!driverOk) line += "  (vendor tools not found: check the driver installation)";
  std::fprintf(out, "%s\n", line.c_str());
  doc["accelerators"].append(record);
}

// Detects the accelerators unless the options gave the machine, and lists them.
void findAccelerators(BenchmarkMachine& machine, bool probe, std::FILE* out, Json::Value& doc) {
  if (probe) machine.accelerators = detectAccelerators();
  // The array is set before the loop, so results.json has "accelerators" even when none are found.
  doc["accelerators"] = Json::Value(Json::arrayValue);
  if (machine.accelerators.empty()) {
    std::fprintf(out, "Accelerators: none found; measuring the CPU only.\n");
  }
  if (probe) machine.gpuUsage = readGpuUsage();
  for (const AcceleratorInfo& a : machine.accelerators) describeAccelerator(a, machine.gpuUsage, out, doc);
  std::fflush(out);
}

// The CPU phase (0.6 of the time, fp64 when asked, else fp32) and the memory phase (0.35).
void measure(const BenchmarkOptions& options, std::int64_t duration, std::FILE* out, Json::Value& doc) {
  const std::string& precision = options.precision;
  if (precision == "fp16" || precision == "bf16") {
    std::fprintf(out, "Note: %s applies to accelerators; the CPU is measured in fp32.\n", precision.c_str());
  }
  // The phases take 0.6 and 0.35 of this. With 60 s and timeScale 1, the CPU phase runs 36 s and
  // the memory phase 21 s.
  const double seconds = static_cast<double>(duration) * options.timeScale;
  const bool fp64 = precision == "fp64";
  const char* label = fp64 ? "fp64" : "fp32";
  // Every precision other than fp64 measures the CPU in fp32.
  const double gflops = fp64 ? cpuGflops<double>(0.6 * seconds, 5, 60, out) : cpuGflops<float>(0.6 * seconds, 5, 60, out);
  std::fprintf(out, "CPU throughput: %.1f GFLOP/s (%s, all threads)\n", gflops, label);
  std::fflush(out);
  doc["cpu"]["gflops"] = round1(gflops);
  doc["cpu"]["precision"] = label;

  const double gbps = memoryBandwidth(0.35 * seconds, options.memoryBufferBytes, out);
  std::fprintf(out, "Memory bandwidth: %.1f GB/s (copy)\n", gbps);
  doc["memory_gbps"] = round1(gbps);
}

}  // namespace

int runBenchmark(const BenchmarkOptions& options) {
  std::FILE* out = options.out;
  // results.json records the clamped duration, while the precision goes in as requested.
  const std::int64_t duration = clampBenchmarkDuration(options.durationSeconds);
  Json::Value doc(Json::objectValue);
  doc["worker_version"] = build::kVersion;
  doc["duration_s"] = Json::Int64(duration);
  doc["precision_requested"] = options.precision;

  printProgress(out, 1, "Checking the machine");
  BenchmarkMachine machine = machineOf(options);
  describeMachine(machine, out, doc);
  findAccelerators(machine, !options.machine, out, doc);
  measure(options, duration, out, doc);

  writeTextFile(pathIn(options.folder, "results.json"), toPrettyJson(doc) + "\n");
  std::fprintf(out, "Results written to results.json\n");
  printProgress(out, 100, "Done");
  return 0;
}

}  // namespace tarnix::tasks

#pragma once

// The landing sweep: a Monte-Carlo study of a drone landing on a moving pad
// under gusting wind with a noisy position sensor. Every scenario comes from
// its number and the seed alone; a sweep may be split into slices computed by
// separate tasks, and the rows of the slices concatenated equal those of one run.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tasks/splitmix64.h"

namespace tarnix::tasks {

struct Scenario {
  std::int64_t index = 0;
  double wind = 0;          // mean wind, m/s
  double gust = 0;          // gust amplitude, m/s
  double gust_hz = 0;       // gust frequency, Hz
  double pad_speed = 0;     // m/s
  double start_offset = 0;  // drone position relative to the pad at the start, m
  double noise = 0;         // standard deviation of the position sensor, m
};

struct TrialOutcome {
  double error = 0;      // |x - p| at the end, m
  double rel_speed = 0;  // |vx - pad speed| at the end, m/s
  double time = 0;       // flight time, s
  bool touched_down = false;
  bool success = false;
};

struct ScenarioResult {
  double mean_error = 0;
  double mean_rel_speed = 0;
  double mean_time = 0;
  double success_rate = 0;
  double worst_error = 0;
};

// One recorded moment of a flight: t, drone x, y, z, pad x, y, z, wind.
using Frame = std::array<double, 8>;

Scenario makeScenario(std::int64_t index, std::uint64_t seed, double windMax);
// Initial state of the noise stream of trial k of a scenario.
std::uint64_t trialNoiseSeed(std::uint64_t seed, std::int64_t index, std::int64_t trial);
// Flies once. With a frame list, also records the flight.
TrialOutcome simulateLanding(const Scenario& scenario, SplitMix64& noise, std::vector<Frame>* frames = nullptr);
// Flies every trial of a scenario.
ScenarioResult runScenario(const Scenario& scenario, std::uint64_t seed, int trials);

struct SweepOptions {
  std::int64_t index = 0;
  std::int64_t count = 1;
  std::int64_t scenarios = 400;
  std::uint64_t seed = 1;
  double windMax = 12;
  std::int64_t trials = 100;
  std::int64_t trajectories = 0;
  bool live = false;
  // Where the result files go; empty means the current folder.
  std::string folder;
  // Shown as the worker when TARNIX_WORKER_NAME is unset or empty, and as the CPU.
  std::string hostName;
  std::string cpuModel;
  // Threads computing scenarios; 0 means the environment's choice (defaultSweepThreads).
  int threads = 0;
  // Each row of results.csv reaches the file whole as soon as it is written, so a sweep that is
  // stopped leaves the rows done so far. Only benchmarks turn this off, to measure its cost.
  bool flushRows = true;
  std::FILE* out = stdout;
};

// Threads a sweep uses when none are asked for: the environment variable
// TARNIX_SWEEP_THREADS when it holds a positive number (tests and benchmarks
// fix the count with it), else TARNIX_TASK_THREADS (the worker's share of the
// machine for one task slot), else the machine's processor count.
int defaultSweepThreads();

// Runs the sweep slice and writes its files. Always returns 0.
int runLandingSweep(const SweepOptions& options);

}  // namespace tarnix::tasks

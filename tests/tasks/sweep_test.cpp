// The landing sweep: generator, flight model, the files and lines of a run,
// and results that do not depend on the task split or the thread count.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/json.h"
#include "tasks/landing_sweep.h"
#include "tasks/splitmix64.h"
#include "tasks/task_output.h"
#include "eventually.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::tasks;
using namespace tarnix::test;

namespace {

// Splits text at '\n' with getline. A last line without a newline is still returned, and a
// trailing newline adds no empty entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Builds options for a worker run in dir. Variables passed by the caller take priority, and
// TARNIX_WORKER_NAME defaults to testhost so that first lines can be matched exactly.
ProcessOptions in(const TempDir& dir, std::map<std::string, std::optional<std::string>> env = {}) {
  ProcessOptions o;
  o.workingFolder = dir.path();
  o.env = std::move(env);
  if (!o.env.count("TARNIX_WORKER_NAME")) o.env["TARNIX_WORKER_NAME"] = "testhost";
  return o;
}

ProcessOutput sweep(const TempDir& dir, std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
  // Every call runs the "task sweep" subcommand, with the caller's arguments after it.
  args.insert(args.begin(), {"task", "sweep"});
  ProcessOutput r = runWorker(args, in(dir, std::move(env)));
  // A non-zero exit is recorded as a failure together with stderr, but the output is still
  // returned to the caller.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r;
}

Json::Value readJson(const std::string& path) {
  Json::Value v;
  // On a parse failure the path is reported, and the value, possibly partly filled, is still
  // returned.
  EXPECT_TRUE(parseJson(readFile(path), v)) << path;
  return v;
}

// The CSV rows without the header.
std::string csvRows(const std::string& path) {
  // With no newline, find gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  std::string text = readFile(path);
  return text.substr(text.find('\n') + 1);
}

// Takes the document by value, so the caller's copy keeps its duration_s. Without the measured
// time, runs can be compared as text.
std::string withoutDuration(Json::Value doc) {
  doc.removeMember("duration_s");
  return toPrettyJson(doc);
}

}  // namespace

TEST(SplitMix64, PublishedOutputs) {
  SplitMix64 zero(0);
  // A fixed sequence for seed 0. Any change in the mixing steps changes these values.
  EXPECT_EQ(zero.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(zero.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(zero.next(), 0x06c45d188009454fULL);

  SplitMix64 g(1234567);
  for (std::uint64_t expected : {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                 4593380528125082431ULL, 16408922859458223821ULL})
    EXPECT_EQ(g.next(), expected);

  SplitMix64 a(42), b(42);
  // Pins uniform() to the top bits of next(): next() shifted right by 11 and divided by this
  // constant.
  EXPECT_EQ(a.uniform(), static_cast<double>(b.next() >> 11) / 9007199254740992.0);
}

TEST(LandingSweep, ScenarioFromItsNumberAndSeed) {
  // First six uniforms of the stream seeded with seed*1000003 + index*7919 + 17.
  SplitMix64 g(7ULL * 1000003 + 12 * 7919 + 17);
  double u[6];
  for (double& x : u) x = g.uniform();
  Scenario s = makeScenario(12, 7, 10);
  EXPECT_EQ(s.index, 12);
  // Wind scales the first uniform by the wind maximum. For example, u[0] = 0.5 with a maximum of
  // 10 gives a wind of 5.
  EXPECT_EQ(s.wind, 10 * u[0]);
  // The gust is a fraction of the wind between 0.1 and 0.9. For example, u[1] = 0.5 gives 0.5 ×
  // wind.
  EXPECT_EQ(s.gust, (0.1 + 0.8 * u[1]) * s.wind);
  EXPECT_EQ(s.gust_hz, 0.2 + 1.3 * u[2]);
  EXPECT_EQ(s.pad_speed, 3.0 * u[3]);
  // The start offset is centred on zero: u[4] = 0.5 gives 0, and u[4] = 0 gives -6.
  EXPECT_EQ(s.start_offset, 12 * u[4] - 6);
  EXPECT_EQ(s.noise, 0.02 + 0.43 * u[5]);

  // A negative seed wraps like its unsigned value.
  Scenario w = makeScenario(3, static_cast<std::uint64_t>(-5), 12);
  SplitMix64 h(static_cast<std::uint64_t>(-5) * 1000003ULL + 3 * 7919 + 17);
  EXPECT_EQ(w.wind, 12 * h.uniform());

  // Each trial's noise stream depends on seed, scenario index and trial number, so a trial can be
  // replayed without the others. Arithmetic is unsigned and wraps.
  EXPECT_EQ(trialNoiseSeed(2, 5, 3), 2ULL * 31 + 5ULL * 104729 + 3 + 3ULL * 2654435761ULL);
}

TEST(LandingSweep, FlightRecordsFramesWithoutChangingTheOutcome) {
  for (std::int64_t index : {0, 1, 13, 18}) {
    Scenario s = makeScenario(index, 1, 12);
    // Two generators with the same seed, so the recorded and unrecorded flights see identical
    // noise.
    SplitMix64 n1(trialNoiseSeed(1, index, 0)), n2(trialNoiseSeed(1, index, 0));
    std::vector<Frame> frames;
    TrialOutcome plain = simulateLanding(s, n1);
    TrialOutcome recorded = simulateLanding(s, n2, &frames);
    EXPECT_EQ(plain.error, recorded.error);
    EXPECT_EQ(plain.rel_speed, recorded.rel_speed);
    EXPECT_EQ(plain.time, recorded.time);
    EXPECT_EQ(plain.success, recorded.success);
    // Every tested scenario touches down in under 60 s. Success means error below 0.4 and relative
    // speed below 0.8.
    EXPECT_TRUE(plain.touched_down);
    EXPECT_LT(plain.time, 60);
    EXPECT_EQ(plain.success, plain.error < 0.4 && plain.rel_speed < 0.8);

    ASSERT_GE(frames.size(), 3u);
    // Frame layout is t, drone x/y/z, pad x/y/z, wind. The drone starts at the scenario's start
    // offset and 10 high, the pad at the origin.
    EXPECT_EQ(frames[0], (Frame{0, s.start_offset, 0, 10, 0, 0, 0, s.wind}));
    // One frame every 100 steps, then the final one at touchdown with the mean wind.
    std::size_t steps = static_cast<std::size_t>(std::llround(plain.time / 0.0005));
    // Worked example: 2.0 s is 4000 steps of 0.0005 s. The frames are the start, one at each of
    // steps 100 to 3900 (39 frames), and the touchdown frame, giving (4000 - 1) / 100 + 2 = 41.
    EXPECT_EQ(frames.size(), (steps - 1) / 100 + 2);
    // The first recorded frame is step 100: 100 × 0.0005 = 0.05 s, and the pad has moved 0.05 ×
    // pad_speed.
    EXPECT_NEAR(frames[1][0], 0.05, 1e-12);
    EXPECT_NEAR(frames[1][4], 0.05 * s.pad_speed, 1e-12);
    const Frame& last = frames.back();
    EXPECT_EQ(last[0], plain.time);
    EXPECT_EQ(last[3], 0);
    EXPECT_EQ(last[7], s.wind);
    // At touchdown the drone is at height 0, and the landing error is the horizontal gap between
    // drone x and pad x.
    EXPECT_EQ(std::fabs(last[1] - last[4]), plain.error);
  }
}

TEST(LandingSweep, ScenarioResultIsTheMeanOfItsTrials) {
  // runScenario shares one wind table between the trials; flying each trial
  // alone must give the same bits.
  for (std::int64_t index : {1, 5, 13}) {
    Scenario s = makeScenario(index, 9, 20);
    const int trials = 4;
    // Each trial k uses the noise seed trialNoiseSeed(9, index, k), the same seed the loop below
    // builds.
    ScenarioResult r = runScenario(s, 9, trials);
    double e = 0, v = 0, t = 0, worst = 0;
    int ok = 0;
    for (int k = 0; k < trials; ++k) {
      SplitMix64 noise(trialNoiseSeed(9, index, k));
      TrialOutcome o = simulateLanding(s, noise);
      e += o.error;
      v += o.rel_speed;
      t += o.time;
      ok += o.success;
      worst = std::max(worst, o.error);
    }
    EXPECT_EQ(r.mean_error, e / trials);
    EXPECT_EQ(r.mean_rel_speed, v / trials);
    EXPECT_EQ(r.mean_time, t / trials);
    // trials is 4, so the success rate is the count of successful trials divided by 4.
    EXPECT_EQ(r.success_rate, ok / 4.0);
    EXPECT_EQ(r.worst_error, worst);
  }
}

TEST(LandingSweep, RoundingAndPercentile) {
  // Halves round away from zero, for both signs.
  EXPECT_EQ(round3(0.0025), 0.003);
  EXPECT_EQ(round3(-0.0025), -0.003);
  EXPECT_EQ(round3(1.23449), 1.234);
  EXPECT_EQ(round3(0), 0);

  // percentile95 takes the value at rank ceil(0.95 × n) of the sorted input, and returns 0 when
  // the input is empty.
  std::vector<double> empty;
  EXPECT_EQ(percentile95(empty), 0);
  std::vector<double> one{4.5};
  EXPECT_EQ(percentile95(one), 4.5);
  std::vector<double> three{0.3, 0.1, 0.2};  // ceil(2.85) = 3: the largest
  EXPECT_EQ(percentile95(three), 0.3);
  std::vector<double> twenty;  // ceil(19) = 19: the 19th smallest
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(percentile95(twenty), 19);
  std::vector<double> hundred;  // ceil(95) = 95
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  EXPECT_EQ(percentile95(hundred), 95);
}

TEST(LandingSweep, RunWritesRowsLinesAndSummary) {
  TempDir dir;
  // A 12-scenario, 3-trial run with seed 4. --live adds the ::point lines counted below.
  ProcessOutput r = sweep(dir, {"--scenarios", "12", "--trials", "3", "--seed", "4", "--live"});
  std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0],
            "Landing sweep, task 1 of 1 on testhost: scenarios 0 to 11 (12 of 12), 3 noise trials each, seed 4");

  // Rows: one per scenario, each exactly what the library computes.
  std::vector<std::string> rows = lines(readFile(dir.file("results.csv")));
  // One header line plus one row per scenario.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0],
            "scenario,wind_ms,gust_ms,gust_hz,pad_speed_ms,start_offset_m,noise_m,error_m,rel_speed_ms,time_s,"
            "success_rate,worst_error_m");
  std::vector<double> errors;
  double successSum = 0;
  for (int i = 0; i < 12; ++i) {
    Scenario s = makeScenario(i, 4, 12);
    ScenarioResult res = runScenario(s, 4, 3);
    errors.push_back(res.mean_error);
    successSum += res.success_rate;
    // Inputs are printed with 3 decimals. Mean error, relative speed and worst error use 4
    // decimals, and time and success rate use 3.
    EXPECT_EQ(rows[i + 1], format("%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.4f,%.3f,%.3f,%.4f", i, s.wind, s.gust,
                                  s.gust_hz, s.pad_speed, s.start_offset, s.noise, res.mean_error,
                                  res.mean_rel_speed, res.mean_time, res.success_rate, res.worst_error));
  }

  // Lines: a point and a progress line per scenario (12 scenarios: 8, 16, 25, ... only multiples of 5 print).
  std::vector<std::string> points, progress;
  for (const auto& l : out) {
    if (l.rfind("::point ", 0) == 0) points.push_back(l);
    if (l.rfind("::progress ", 0) == 0) progress.push_back(l);
  }
  ASSERT_EQ(points.size(), 12u);
  Scenario s0 = makeScenario(0, 4, 12);
  ScenarioResult r0 = runScenario(s0, 4, 3);
  // A point is compact JSON with the zero-based task index, printed to the same decimals as the
  // row.
  EXPECT_EQ(points[0], format("::point {\"scenario\":0,\"wind_mps\":%.3f,\"pad_speed_mps\":%.3f,\"noise_m\":%.3f,"
                              "\"success_rate\":%.4f,\"error_m\":%.4f,\"task\":0}",
                              s0.wind, s0.pad_speed, s0.noise, r0.success_rate, r0.mean_error));
  for (const auto& p : points) {
    Json::Value v;
    // substr(8) drops the "::point " prefix, which is 8 characters.
    EXPECT_TRUE(parseJson(p.substr(8), v)) << p;
  }
  // j*100/12 for j = 1..12: 8 16 25 33 41 50 58 66 75 83 91 100.
  EXPECT_EQ(progress, (std::vector<std::string>{"::progress 25 3 of 12 scenarios", "::progress 50 6 of 12 scenarios",
                                                "::progress 75 9 of 12 scenarios", "::progress 99 12 of 12 scenarios",
                                                "::progress 100 Done"}));
  // The line for the last scenario reads 99, so 100 appears only on this closing Done line.
  EXPECT_EQ(out.back(), "::progress 100 Done");

  Json::Value doc = readJson(dir.file("results.json"));
  std::string text = readFile(dir.file("results.json"));
  // results.json is pretty-printed with a two-space indent and ends with a newline.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(doc["task_index"].asInt(), 0);
  EXPECT_EQ(doc["task_count"].asInt(), 1);
  EXPECT_EQ(doc["scenarios_from"].asInt(), 0);
  EXPECT_EQ(doc["scenarios_to"].asInt(), 12);
  EXPECT_EQ(doc["scenarios"].asInt(), 12);
  EXPECT_EQ(doc["trials_per_scenario"].asInt(), 3);
  EXPECT_EQ(doc["landings"].asInt(), 36);
  EXPECT_EQ(doc["seed"].asInt(), 4);
  EXPECT_EQ(doc["wind_max_ms"].asDouble(), 12);
  EXPECT_EQ(doc["hostname"].asString(), "testhost");
  EXPECT_TRUE(doc["cpu"].isString());
  EXPECT_EQ(doc["worker_version"].asString(), "0.13.2");
  EXPECT_TRUE(doc["duration_s"].isDouble());
  double errorSum = 0;
  for (double e : errors) errorSum += e;
  // The summary rates are means over scenarios, each already averaged over its trials, and rounded
  // with round3.
  const double successRate = round3(successSum / 12), meanError = round3(errorSum / 12);
  EXPECT_EQ(doc["success_rate"].asDouble(), successRate);
  EXPECT_EQ(doc["mean_error_m"].asDouble(), meanError);
  std::vector<double> sorted = errors;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(doc["p95_error_m"].asDouble(), round3(sorted[11]));  // ceil(0.95 * 12) = 12
  EXPECT_EQ(doc["max_error_m"].asDouble(), round3(sorted[11]));
  // The five scenarios with the largest mean error, largest first.
  ASSERT_EQ(doc["worst"].size(), 5u);
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    const Json::Value& w = doc["worst"][i];
    EXPECT_EQ(w["error_m"].asDouble(), round3(sorted[11 - i]));
    Scenario ws = makeScenario(w["scenario"].asInt64(), 4, 12);
    EXPECT_EQ(w["wind_ms"].asDouble(), round3(ws.wind));
    EXPECT_EQ(w["pad_speed_ms"].asDouble(), round3(ws.pad_speed));
  }
  // The Done line is checked up to its duration. The measured time after the last ", " is copied
  // from the actual line.
  EXPECT_EQ(out[out.size() - 2], format("Done: 12 scenarios x 3 trials, success rate %.1f%%, mean error %.3f m, ",
                                        100 * successRate, meanError) +
                                     out[out.size() - 2].substr(out[out.size() - 2].rfind(", ") + 2));
  EXPECT_TRUE(std::regex_match(out[out.size() - 2], std::regex(".*, [0-9]+\\.[0-9] s")));
  // Without --trajectories no trajectory file is written.
  EXPECT_FALSE(std::ifstream(dir.file("trajectories.json")).good());
}

// Three tasks over 10 scenarios get the slices 0–3, 3–6 and 6–10, with exclusive ends, so the last
// task takes 4 scenarios. Each row depends only on the seed and the scenario number, so the
// slices' rows, joined in task order, equal the whole run's rows.
TEST(LandingSweep, SlicesConcatenateToTheWholeSweep) {
  TempDir whole;
  sweep(whole, {"--scenarios", "10", "--trials", "2", "--seed", "77"});
  std::string rows;
  const int bounds[3][2] = {{0, 3}, {3, 6}, {6, 10}};
  for (int index = 0; index < 3; ++index) {
    TempDir part;
    sweep(part, {"--scenarios", "10", "--trials", "2", "--seed", "77", "--count", "3", "--index",
                 std::to_string(index)});
    rows += csvRows(part.file("results.csv"));
    Json::Value doc = readJson(part.file("results.json"));
    EXPECT_EQ(doc["scenarios_from"].asInt(), bounds[index][0]);
    EXPECT_EQ(doc["scenarios_to"].asInt(), bounds[index][1]);
    EXPECT_EQ(doc["task_index"].asInt(), index);
    EXPECT_EQ(doc["task_count"].asInt(), 3);
  }
  EXPECT_EQ(rows, csvRows(whole.file("results.csv")));
}

TEST(LandingSweep, ThreadCountChangesNoByte) {
  std::string reference;
  for (const char* threads : {"1", "2", "3"}) {
    TempDir dir;
    // More scenarios than the threads keep in flight at once (16 per thread).
    ProcessOutput r = sweep(dir, {"--scenarios", "40", "--trials", "1", "--live", "--trajectories", "2"},
                            {{"TARNIX_SWEEP_THREADS", threads}});
    // Everything but the measured duration.
    std::string out = std::regex_replace(r.out, std::regex(", [0-9.]+ s\n"), ", T s\n");
    // Stdout, CSV, summary and trajectories are all compared together. Any byte that depends on
    // the thread count would show up as a difference.
    std::string all = out + readFile(dir.file("results.csv")) + withoutDuration(readJson(dir.file("results.json"))) +
                      readFile(dir.file("trajectories.json"));
    // The first run, with 1 thread, becomes the reference for the others.
    if (reference.empty()) reference = all;
    EXPECT_EQ(all, reference) << "threads " << threads;
  }
}

// Out-of-range options are brought into range. For example, index 7 of 3 becomes the last task.
// Four scenarios in 3 slices split at 0, 1, 2, 4, so task 3 runs scenarios 2 to 3. Index -1
// becomes task 1. A count, scenario count or trial count of 0 becomes 1, and a wind maximum of 100
// becomes 40 while -5 becomes 0. A negative seed is kept as given. In the last case the index is
// the largest but one, and the slice of 3 scenarios is 2 to 2.
TEST(LandingSweep, OptionsAreClamped) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
    double windMax;
    int trials;
  } cases[] = {
      {{"--index", "7", "--count", "3", "--scenarios", "4"},
       "Landing sweep, task 3 of 3 on testhost: scenarios 2 to 3 (2 of 4), 1 noise trials each, seed 1", 12, 1},
      {{"--index", "-1", "--count", "2", "--scenarios", "4"},
       "Landing sweep, task 1 of 2 on testhost: scenarios 0 to 1 (2 of 4), 1 noise trials each, seed 1", 12, 1},
      {{"--count", "0", "--scenarios", "0", "--trials", "0", "--wind-max", "100"},
       "Landing sweep, task 1 of 1 on testhost: scenarios 0 to 0 (1 of 1), 1 noise trials each, seed 1", 40, 1},
      {{"--scenarios", "2", "--wind-max", "-5", "--seed", "-9"},
       "Landing sweep, task 1 of 1 on testhost: scenarios 0 to 1 (2 of 2), 1 noise trials each, seed -9", 0, 1},
      // A slice can be empty when there are more tasks than scenarios.
      {{"--scenarios", "1", "--count", "2", "--trajectories", "3"},
       "Landing sweep, task 1 of 2 on testhost: scenarios 0 to -1 (0 of 1), 1 noise trials each, seed 1", 12, 1},
      {{"--scenarios", "3", "--count", "9223372036854775807", "--index", "9223372036854775806"},
       "Landing sweep, task 9223372036854775807 of 9223372036854775807 on testhost: scenarios 2 to 2 (1 of 3), "
       "1 noise trials each, seed 1",
       12, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = c.args;
    // Cases that do not give --trials get 1, for a quick run.
    if (std::find(args.begin(), args.end(), "--trials") == args.end()) args.insert(args.end(), {"--trials", "1"});
    ProcessOutput r = sweep(dir, args);
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], c.firstLine);
    Json::Value doc = readJson(dir.file("results.json"));
    EXPECT_EQ(doc["wind_max_ms"].asDouble(), c.windMax);
    EXPECT_EQ(doc["trials_per_scenario"].asInt(), c.trials);
    if (c.windMax == 0) {
      // With a wind maximum of 0, the first ",0.000,0.000," starts at the first comma, so both
      // wind and gust are zero.
      for (const auto& row : lines(csvRows(dir.file("results.csv")))) EXPECT_EQ(row.find(",0.000,0.000,"), row.find(','));
    }
    if (doc["scenarios"].asInt() == 0) {
      // The CSV of an empty slice ends right after its header line.
      EXPECT_EQ(readFile(dir.file("results.csv")).find('\n') + 1, readFile(dir.file("results.csv")).size());
      EXPECT_EQ(doc["success_rate"].asDouble(), 0);
      EXPECT_EQ(doc["p95_error_m"].asDouble(), 0);
      EXPECT_EQ(doc["worst"].size(), 0u);
      EXPECT_FALSE(std::ifstream(dir.file("trajectories.json")).good());
      // The Done line reports zero scenarios and zero statistics.
      EXPECT_EQ(out[out.size() - 2].rfind("Done: 0 scenarios x 1 trials, success rate 0.0%, mean error 0.000 m, ", 0), 0u);
    }
  }
}

TEST(LandingSweep, LivePointsFollowTheStride) {
  // A slice of 1000 scenarios: a point for j = 1, 3, 5, ... and for the last.
  TempDir dir;
  // Task index 1 of 2 over 2000 scenarios covers 1000 to 1999, so j runs from 1 to 1000 within the
  // slice.
  ProcessOutput r = sweep(dir, {"--scenarios", "2000", "--count", "2", "--index", "1", "--trials", "1", "--live"});
  std::vector<long long> numbers;
  std::vector<std::string> progress;
  std::regex point("::point \\{\"scenario\":([0-9]+),\"wind_mps\":[0-9]+\\.[0-9]{3},\"pad_speed_mps\":[0-9]+\\.[0-9]{3},"
                   "\"noise_m\":[0-9]+\\.[0-9]{3},\"success_rate\":[0-9]\\.[0-9]{4},\"error_m\":[0-9]+\\.[0-9]{4},"
                   "\"task\":1\\}");
  for (const auto& l : lines(r.out)) {
    std::smatch m;
    if (std::regex_match(l, m, point)) numbers.push_back(std::stoll(m[1]));
    if (l.rfind("::progress ", 0) == 0) progress.push_back(l);
  }
  ASSERT_EQ(numbers.size(), 501u);
  // Points fall on every second scenario: j = 1, 3, 5 and so on are scenarios 1000, 1002 and
  // onward, which makes 500 points, plus the last scenario, 1999.
  for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ(numbers[i], 1000 + 2 * static_cast<long long>(i));
  EXPECT_EQ(numbers.back(), 1999);
  // Percent 0 (j = 1 to 9) is a multiple of 5 too: it prints once, at the first scenario.
  ASSERT_EQ(progress.size(), 22u);
  // The percent is j × 100 / 1000 in integers. Each multiple of 5 from 0 to 95 prints once, at the
  // first j that reaches it, which is 20 lines. Then come 99 for the last scenario and the Done
  // line, 22 in all.
  EXPECT_EQ(progress[0], "::progress 0 1 of 1000 scenarios");
  EXPECT_EQ(progress[1], "::progress 5 50 of 1000 scenarios");
  EXPECT_EQ(progress[20], "::progress 99 1000 of 1000 scenarios");
  EXPECT_EQ(progress[21], "::progress 100 Done");
}

TEST(LandingSweep, TrajectoriesSpreadOverTheSlice) {
  TempDir dir;
  // Slice 100 to 199 with 5 trajectories. The runs are spread across the slice at 100 + 20 × i.
  sweep(dir, {"--scenarios", "200", "--count", "2", "--index", "1", "--trials", "1", "--seed", "3",
              "--trajectories", "5"});
  std::string text = readFile(dir.file("trajectories.json"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  Json::Value doc;
  ASSERT_TRUE(parseJson(text, doc));
  // The file is compact JSON of the whole document followed by a newline.
  EXPECT_EQ(toCompactJson(doc) + "\n", text);  // compact JSON of the whole document
  const Json::Value fields = doc["fields"];
  EXPECT_EQ(toCompactJson(fields), R"(["t","drone.x","drone.y","drone.z","pad.x","pad.y","pad.z","wind"])");
  ASSERT_EQ(doc["runs"].size(), 5u);
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    const Json::Value& run = doc["runs"][i];
    // The trajectory for scenario number is flown with trial 0's noise seed and then rebuilt here.
    const std::int64_t number = 100 + 20 * i;
    Scenario s = makeScenario(number, 3, 12);
    SplitMix64 noise(trialNoiseSeed(3, number, 0));
    std::vector<Frame> frames;
    TrialOutcome o = simulateLanding(s, noise, &frames);
    // The label prints wind and pad speed with one decimal, then "landed" or "missed" according to
    // the trial's success.
    EXPECT_EQ(run["label"].asString(), format("Scenario %lld: wind %.1f m/s, pad %.1f m/s, %s",
                                              static_cast<long long>(number), s.wind, s.pad_speed,
                                              o.success ? "landed" : "missed"));
    EXPECT_EQ(run["success"].asBool(), o.success);
    EXPECT_EQ(run["fields"], fields);
    const Json::Value& info = run["info"];
    EXPECT_EQ(info["scenario"].asInt64(), number);
    EXPECT_EQ(info["wind_mps"].asDouble(), round3(s.wind));
    EXPECT_EQ(info["gust_mps"].asDouble(), round3(s.gust));
    EXPECT_EQ(info["pad_speed_mps"].asDouble(), round3(s.pad_speed));
    EXPECT_EQ(info["sensor_noise_m"].asDouble(), round3(s.noise));
    EXPECT_EQ(info["error_m"].asDouble(), round3(o.error));
    EXPECT_EQ(info["rel_speed_mps"].asDouble(), round3(o.rel_speed));
    EXPECT_EQ(info["duration_s"].asDouble(), round3(o.time));
    ASSERT_EQ(run["frames"].size(), frames.size());
    // Every 37th frame is compared, starting with frame 0. Each is 8 values rounded with round3.
    for (Json::ArrayIndex f = 0; f < frames.size(); f += 37) {
      ASSERT_EQ(run["frames"][f].size(), 8u);
      for (Json::ArrayIndex c = 0; c < 8; ++c) EXPECT_EQ(run["frames"][f][c].asDouble(), round3(frames[f][c]));
    }
  }

  // More trajectories than scenarios: every scenario of the slice once.
  TempDir small;
  // Asking for 10 trajectories out of 3 scenarios gives scenarios 0, 1 and 2, once each, in order.
  sweep(small, {"--scenarios", "3", "--trials", "1", "--trajectories", "10"});
  Json::Value all = readJson(small.file("trajectories.json"));
  ASSERT_EQ(all["runs"].size(), 3u);
  for (Json::ArrayIndex i = 0; i < 3; ++i) EXPECT_EQ(all["runs"][i]["info"]["scenario"].asInt(), static_cast<int>(i));
}

// Calls the library entry point directly, with its own output stream, host name, CPU model and
// thread count.
TEST(LandingSweep, LibraryRunWritesIntoItsFolder) {
  TempDir dir;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  SweepOptions o;
  o.scenarios = 4;
  o.trials = 1;
  o.folder = dir.path();
  o.hostName = "libhost";
  o.cpuModel = "Test CPU";
  o.threads = 2;
  o.out = out;
  ::unsetenv("TARNIX_WORKER_NAME");
  // The worker name variable is cleared, so the host name checked below can only come from
  // o.hostName.
  EXPECT_EQ(runLandingSweep(o), 0);
  std::rewind(out);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  std::fclose(out);
  EXPECT_EQ(text.rfind("Landing sweep, task 1 of 1 on libhost: scenarios 0 to 3 (4 of 4)", 0), 0u);
  Json::Value doc = readJson(dir.file("results.json"));
  EXPECT_EQ(doc["hostname"].asString(), "libhost");
  EXPECT_EQ(doc["cpu"].asString(), "Test CPU");
  EXPECT_EQ(lines(readFile(dir.file("results.csv"))).size(), 5u);
}

TEST(LandingSweep, AKilledSweepLeavesWholeRows) {
  TempDir dir;
  ProcessOptions o = in(dir, {{"TARNIX_SWEEP_THREADS", "1"}});
  // A run of 100000 scenarios that is not expected to finish before it is killed, using one
  // thread.
  auto process = startWorker({"task", "sweep", "--scenarios", "100000", "--trials", "20", "--seed", "5"}, o);
  // The first progress line appears at the first scenario, so once it is seen the sweep is
  // running.
  ASSERT_TRUE(process->waitForLine("::progress 0 ", 30).has_value()) << process->err();
  // Let rows pile up beyond one stream buffer, then kill it without warning.
  (void)eventually([&] { return readFile(dir.file("results.csv")).size() >= 20000; }, std::chrono::seconds(20),
                   "20,000 bytes of rows", std::chrono::milliseconds(20));
  // SIGKILL gives the process no chance to flush or clean up, so the file holds only what was
  // already written out.
  process->signal(SIGKILL);
  process->wait(10);

  const std::string text = readFile(dir.file("results.csv"));
  ASSERT_FALSE(text.empty());
  // Rows reach the file whole, so even a killed run leaves no partial row.
  ASSERT_EQ(text.back(), '\n') << "the file ends inside a row";
  const std::vector<std::string> rows = lines(csvRows(dir.file("results.csv")));
  ASSERT_GT(rows.size(), 0u);
  // The same rows as a finished run that stops where the killed one did.
  TempDir finished;
  // A finished run with exactly as many scenarios as the killed run wrote rows.
  sweep(finished, {"--scenarios", std::to_string(rows.size()), "--trials", "20", "--seed", "5"});
  // Identical rows show that the killed run wrote scenarios in order, from 0, with none missing.
  EXPECT_EQ(csvRows(dir.file("results.csv")), csvRows(finished.file("results.csv")));
}

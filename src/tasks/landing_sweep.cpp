#include "tasks/landing_sweep.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "config/json.h"
#include "tarnix/build_constants.h"
#include "tasks/task_output.h"
#include "platform/utf8_path.h"

namespace tarnix::tasks {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
constexpr double kStep = 0.0005;        // s
constexpr double kTimeLimit = 60;       // s
constexpr int kSamplePeriod = 20;       // steps between sensor samples (0.01 s)
constexpr int kFramePeriod = 100;       // steps between recorded frames (0.05 s)
constexpr std::int64_t kMaxScenarios = 1000000;
constexpr std::int64_t kMaxTrials = 10000;
constexpr double kMaxWind = 40;

// Time at the start of every step a flight can reach. Time grows by repeated
// addition, so step k has the same time in every flight; the table ends with
// the first time that is no longer below the limit.
const std::vector<double>& stepTimes() {
  static const std::vector<double> times = [] {
    std::vector<double> t;
    t.reserve(120004);
    double now = 0;
    t.push_back(now);
    while (now < kTimeLimit) {
      now = now + kStep;
      t.push_back(now);
    }
    return t;
  }();
  return times;
}

// The gusting wind of one scenario at every step, computed once and shared by
// all its trials (the wind does not depend on the trial). Filled on demand.
class WindTable {
 public:
  WindTable() : times_(stepTimes()) { values_.resize(times_.size()); }

  void reset(const Scenario& s) {
    wind_ = s.wind;
    gust_ = s.gust;
    omega_ = kTwoPi * s.gust_hz;
    filled_ = 0;
  }

  double operator()(std::size_t k, double t) {
    if (k >= filled_) {
      if (k >= times_.size()) return wind_ + gust_ * std::sin(omega_ * t);
      extend(k);
    }
    return values_[k];
  }

 private:
  void extend(std::size_t k) {
    std::size_t end = std::min(times_.size(), std::max(k + 1, filled_ + 4096));
    for (std::size_t i = filled_; i < end; ++i) values_[i] = wind_ + gust_ * std::sin(omega_ * times_[i]);
    filled_ = end;
  }

  const std::vector<double>& times_;
  std::vector<double> values_;
  std::size_t filled_ = 0;
  double wind_ = 0, gust_ = 0, omega_ = 0;
};

// One flight. windAt(k, t) gives the wind at step k (time t); both ways of
// computing it give the same bits.
template <typename WindAt>
TrialOutcome fly(const Scenario& s, SplitMix64& noise, WindAt&& windAt, std::vector<Frame>* frames) {
  double t = 0, x = s.start_offset, vx = 0, z = 10, vz = 0, p = 0;
  double rf = s.start_offset, mprev = s.start_offset, vp = 0, q = 0;
  const double dt = kStep;
  bool touchedDown = false;
  std::size_t k = 0;
  int untilSample = 0;
  int untilFrame = 0;
  for (;;) {
    const double w = windAt(k, t);
    if (frames) {
      if (untilFrame == 0) {
        frames->push_back({t, x, 0, z, p, 0, 0, w});
        untilFrame = kFramePeriod;
      }
      --untilFrame;
    }
    if (untilSample == 0) {
      untilSample = kSamplePeriod;
      const double u1 = noise.uniform();
      const double u2 = noise.uniform();
      const double m =
          (x - p) + s.noise * std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(kTwoPi * u2);
      vp = 0.97 * vp + 0.03 * (vx - (m - mprev) / 0.01);
      mprev = m;
      rf = 0.75 * rf + 0.25 * m;
    }
    --untilSample;

    q = q + rf * dt;
    double i;
    if (q < -3) {
      q = -3;
      i = -2.7;
    } else if (q > 3) {
      q = 3;
      i = 2.7;
    } else {
      i = 0.9 * q;
    }
    double c = -2.2 * rf - 2.6 * (vx - vp) - i;
    c = c < -5 ? -5 : (c > 5 ? 5 : c);
    const double ax = 0.35 * (w - vx) + c;
    const double target = (std::fabs(rf) > 1.5 && z < 3) ? -0.2 : -1.0;
    double az = 3 * (target - vz);
    az = az < -4 ? -4 : (az > 4 ? 4 : az);

    vz = vz + az * dt;
    t = t + dt;
    vx = vx + ax * dt;
    x = x + vx * dt;
    z = z + vz * dt;
    p = p + s.pad_speed * dt;
    if (z <= 0) {
      touchedDown = true;
      break;
    }
    ++k;
    if (!(t < kTimeLimit)) break;
  }
  if (frames) frames->push_back({t, x, 0, std::max(z, 0.0), p, 0, 0, s.wind});

  TrialOutcome outcome;
  outcome.error = std::fabs(x - p);
  outcome.rel_speed = std::fabs(vx - s.pad_speed);
  outcome.time = t;
  outcome.touched_down = touchedDown;
  outcome.success = touchedDown && outcome.error < 0.4 && outcome.rel_speed < 0.8;
  return outcome;
}

// Several trials of one scenario flown side by side. Every trial does exactly
// the operations of fly() in the same order, so its outcome has the same bits;
// the trials only share what is equal for all of them (time, step counter,
// pad position and wind), and their independent arithmetic runs interleaved.
template <int L>
void flyTogether(const Scenario& s, SplitMix64* noise, WindTable& windAt, TrialOutcome* outcomes) {
  double x[L], vx[L], z[L], vz[L], rf[L], mprev[L], vp[L], q[L];
  bool done[L];
  for (int l = 0; l < L; ++l) {
    x[l] = s.start_offset;
    vx[l] = 0;
    z[l] = 10;
    vz[l] = 0;
    rf[l] = s.start_offset;
    mprev[l] = s.start_offset;
    vp[l] = 0;
    q[l] = 0;
    done[l] = false;
  }
  double t = 0, p = 0;
  const double dt = kStep;
  int remaining = L;
  std::size_t k = 0;
  int untilSample = 0;
  auto finish = [&](int l, bool touchedDown) {
    TrialOutcome& o = outcomes[l];
    o.error = std::fabs(x[l] - p);
    o.rel_speed = std::fabs(vx[l] - s.pad_speed);
    o.time = t;
    o.touched_down = touchedDown;
    o.success = touchedDown && o.error < 0.4 && o.rel_speed < 0.8;
    done[l] = true;
    --remaining;
  };
  for (;;) {
    const double w = windAt(k, t);
    if (untilSample == 0) {
      untilSample = kSamplePeriod;
      for (int l = 0; l < L; ++l) {
        const double u1 = noise[l].uniform();
        const double u2 = noise[l].uniform();
        const double m =
            (x[l] - p) + s.noise * std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(kTwoPi * u2);
        vp[l] = 0.97 * vp[l] + 0.03 * (vx[l] - (m - mprev[l]) / 0.01);
        mprev[l] = m;
        rf[l] = 0.75 * rf[l] + 0.25 * m;
      }
    }
    --untilSample;
    for (int l = 0; l < L; ++l) {
      double ql = q[l] + rf[l] * dt;
      double i = 0.9 * ql;
      i = ql < -3 ? -2.7 : (ql > 3 ? 2.7 : i);
      ql = ql < -3 ? -3 : (ql > 3 ? 3 : ql);
      q[l] = ql;
      double c = -2.2 * rf[l] - 2.6 * (vx[l] - vp[l]) - i;
      c = c < -5 ? -5 : (c > 5 ? 5 : c);
      const double ax = 0.35 * (w - vx[l]) + c;
      const double target = (std::fabs(rf[l]) > 1.5 && z[l] < 3) ? -0.2 : -1.0;
      double az = 3 * (target - vz[l]);
      az = az < -4 ? -4 : (az > 4 ? 4 : az);
      vz[l] = vz[l] + az * dt;
      vx[l] = vx[l] + ax * dt;
      x[l] = x[l] + vx[l] * dt;
      z[l] = z[l] + vz[l] * dt;
    }
    t = t + dt;
    p = p + s.pad_speed * dt;
    for (int l = 0; l < L; ++l) {
      if (!done[l] && z[l] <= 0) finish(l, true);
    }
    if (remaining == 0) return;
    ++k;
    if (!(t < kTimeLimit)) {
      for (int l = 0; l < L; ++l) {
        if (!done[l]) finish(l, false);
      }
      return;
    }
  }
}

ScenarioResult runScenarioWith(const Scenario& scenario, std::uint64_t seed, int trials, WindTable& wind) {
  wind.reset(scenario);
  constexpr int kLanes = 4;
  double sumError = 0, sumSpeed = 0, sumTime = 0, worst = 0;
  int successes = 0;
  for (int first = 0; first < trials; first += kLanes) {
    const int lanes = std::min(kLanes, trials - first);
    SplitMix64 noise[kLanes] = {SplitMix64(0), SplitMix64(0), SplitMix64(0), SplitMix64(0)};
    for (int l = 0; l < lanes; ++l) noise[l] = SplitMix64(trialNoiseSeed(seed, scenario.index, first + l));
    TrialOutcome outcomes[kLanes];
    switch (lanes) {
      case 4: flyTogether<4>(scenario, noise, wind, outcomes); break;
      case 3: flyTogether<3>(scenario, noise, wind, outcomes); break;
      case 2: flyTogether<2>(scenario, noise, wind, outcomes); break;
      default: flyTogether<1>(scenario, noise, wind, outcomes); break;
    }
    // Sums in trial order.
    for (int l = 0; l < lanes; ++l) {
      const TrialOutcome& o = outcomes[l];
      sumError += o.error;
      sumSpeed += o.rel_speed;
      sumTime += o.time;
      if (o.success) ++successes;
      if (first + l == 0 || o.error > worst) worst = o.error;
    }
  }
  ScenarioResult r;
  r.mean_error = sumError / trials;
  r.mean_rel_speed = sumSpeed / trials;
  r.mean_time = sumTime / trials;
  r.success_rate = static_cast<double>(successes) / trials;
  r.worst_error = worst;
  return r;
}

// a * b / c (integer division) without overflow; the quotient must fit in 64 bits.
std::int64_t scaledShare(std::int64_t a, std::int64_t b, std::int64_t c) {
  using U = std::uint64_t;
  U ua = static_cast<U>(a), ub = static_cast<U>(b), uc = static_cast<U>(c);
  // 128-bit product from 32-bit halves.
  U aLo = ua & 0xffffffffULL, aHi = ua >> 32, bLo = ub & 0xffffffffULL, bHi = ub >> 32;
  U ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  U mid = (ll >> 32) + (lh & 0xffffffffULL) + (hl & 0xffffffffULL);
  U lo = (ll & 0xffffffffULL) | (mid << 32);
  U hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  // Long division of (hi, lo) by c, one bit at a time; the quotient fits in 64 bits.
  U remainder = 0, quotient = 0;
  for (int bit = 127; bit >= 0; --bit) {
    U carry = remainder >> 63;
    remainder = (remainder << 1) | ((bit >= 64 ? hi >> (bit - 64) : lo >> bit) & 1);
    if (carry || remainder >= uc) {
      remainder -= uc;
      if (bit < 64) quotient |= U{1} << bit;
    }
  }
  return static_cast<std::int64_t>(quotient);
}

// Computes results 0..n-1 on several threads and hands them to consume() in
// order, on the calling thread. Each result is computed by one thread alone,
// so the numbers do not depend on the thread count. At most `window` results
// wait to be consumed at any time.
template <typename Result>
void computeInOrder(std::int64_t n, int threads, const std::function<Result(std::int64_t, WindTable&)>& compute,
                    const std::function<void(std::int64_t, const Result&)>& consume) {
  if (n <= 0) return;
  if (threads <= 1 || n == 1) {
    WindTable wind;
    for (std::int64_t j = 0; j < n; ++j) consume(j, compute(j, wind));
    return;
  }
  const std::int64_t window = static_cast<std::int64_t>(threads) * 16;
  std::vector<Result> slots(static_cast<std::size_t>(window));
  std::vector<char> ready(static_cast<std::size_t>(window), 0);
  std::mutex mutex;
  std::condition_variable produced, consumed;
  std::int64_t next = 0, done = 0;

  auto worker = [&] {
    WindTable wind;
    for (;;) {
      std::int64_t j;
      {
        std::unique_lock<std::mutex> lock(mutex);
        consumed.wait(lock, [&] { return next >= n || next < done + window; });
        if (next >= n) return;
        j = next++;
      }
      Result r = compute(j, wind);
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto slot = static_cast<std::size_t>(j % window);
        slots[slot] = r;
        ready[slot] = 1;
      }
      produced.notify_one();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (std::int64_t j = 0; j < n; ++j) {
    Result r;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto slot = static_cast<std::size_t>(j % window);
      produced.wait(lock, [&] { return ready[slot] != 0; });
      r = slots[slot];
      ready[slot] = 0;
      done = j + 1;
    }
    consumed.notify_all();
    consume(j, r);
  }
  for (auto& t : pool) t.join();
}

Json::Value fieldNames() {
  Json::Value fields(Json::arrayValue);
  for (const char* name : {"t", "drone.x", "drone.y", "drone.z", "pad.x", "pad.y", "pad.z", "wind"})
    fields.append(name);
  return fields;
}

// One run of trajectories.json: the scenario flown once with the noise of trial 0.
Json::Value trajectoryRun(const Scenario& s, std::uint64_t seed, const Json::Value& fields) {
  std::vector<Frame> frames;
  frames.reserve(1202);
  SplitMix64 noise(trialNoiseSeed(seed, s.index, 0));
  TrialOutcome o = simulateLanding(s, noise, &frames);

  Json::Value run(Json::objectValue);
  run["label"] = format("Scenario %lld: wind %.1f m/s, pad %.1f m/s, %s", static_cast<long long>(s.index), s.wind,
                        s.pad_speed, o.success ? "landed" : "missed");
  run["success"] = o.success;
  run["fields"] = fields;
  Json::Value info(Json::objectValue);
  info["scenario"] = Json::Int64(s.index);
  info["wind_mps"] = round3(s.wind);
  info["gust_mps"] = round3(s.gust);
  info["pad_speed_mps"] = round3(s.pad_speed);
  info["sensor_noise_m"] = round3(s.noise);
  info["error_m"] = round3(o.error);
  info["rel_speed_mps"] = round3(o.rel_speed);
  info["duration_s"] = round3(o.time);
  run["info"] = info;
  Json::Value list(Json::arrayValue);
  for (const Frame& f : frames) {
    Json::Value row(Json::arrayValue);
    for (double v : f) row.append(round3(v));
    list.append(std::move(row));
  }
  run["frames"] = std::move(list);
  return run;
}

// Writes trajectories.json one run at a time. The text is exactly the compact
// JSON of the whole document {"fields": [...], "runs": [...]}.
void writeTrajectories(const std::string& path, std::int64_t from, std::int64_t n, std::int64_t m,
                       std::uint64_t seed, double windMax) {
  std::FILE* f = platform::openFile(path, "wb");
  if (!f) return;
  const Json::Value fields = fieldNames();
  std::string head = "{\"fields\":" + toCompactJson(fields) + ",\"runs\":[";
  std::fwrite(head.data(), 1, head.size(), f);
  for (std::int64_t i = 0; i < m; ++i) {
    std::int64_t number = from + scaledShare(i, n, m);
    std::string text = (i > 0 ? "," : "") + toCompactJson(trajectoryRun(makeScenario(number, seed, windMax), seed, fields));
    std::fwrite(text.data(), 1, text.size(), f);
  }
  std::fputs("]}\n", f);
  std::fclose(f);
}

}  // namespace

Scenario makeScenario(std::int64_t index, std::uint64_t seed, double windMax) {
  SplitMix64 rng(seed * 1000003ULL + static_cast<std::uint64_t>(index) * 7919ULL + 17ULL);
  const double u1 = rng.uniform(), u2 = rng.uniform(), u3 = rng.uniform();
  const double u4 = rng.uniform(), u5 = rng.uniform(), u6 = rng.uniform();
  Scenario s;
  s.index = index;
  s.wind = windMax * u1;
  s.gust = (0.1 + 0.8 * u2) * s.wind;
  s.gust_hz = 0.2 + 1.3 * u3;
  s.pad_speed = 3.0 * u4;
  s.start_offset = 12 * u5 - 6;
  s.noise = 0.02 + 0.43 * u6;
  return s;
}

std::uint64_t trialNoiseSeed(std::uint64_t seed, std::int64_t index, std::int64_t trial) {
  return seed * 31ULL + static_cast<std::uint64_t>(index) * 104729ULL + 3ULL +
         static_cast<std::uint64_t>(trial) * 2654435761ULL;
}

TrialOutcome simulateLanding(const Scenario& scenario, SplitMix64& noise, std::vector<Frame>* frames) {
  const double omega = kTwoPi * scenario.gust_hz;
  auto windAt = [&](std::size_t, double t) { return scenario.wind + scenario.gust * std::sin(omega * t); };
  return fly(scenario, noise, windAt, frames);
}

ScenarioResult runScenario(const Scenario& scenario, std::uint64_t seed, int trials) {
  WindTable wind;
  return runScenarioWith(scenario, seed, trials, wind);
}

int defaultSweepThreads() {
  // An explicit sweep setting first, then the share of the machine the worker gives a task.
  for (const char* name : {"TARNIX_SWEEP_THREADS", "TARNIX_TASK_THREADS"}) {
    if (const char* value = std::getenv(name)) {
      if (auto n = readLeadingInteger(value); n && *n > 0) return static_cast<int>(std::min<std::int64_t>(*n, 1024));
    }
  }
  unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : static_cast<int>(processors);
}

namespace {

// The part of the sweep one task runs: the options clamped to their ranges and the task's
// share of the scenarios, [from, to).
struct Slice {
  std::int64_t count = 1;
  std::int64_t index = 0;
  std::int64_t scenarios = 1;
  std::uint64_t seed = 0;
  double windMax = 0;
  int trials = 1;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t n = 0;
  int threads = 1;
  std::string workerName;
};

Slice sliceOf(const SweepOptions& options) {
  Slice slice;
  slice.count = std::max<std::int64_t>(options.count, 1);
  slice.index = std::clamp<std::int64_t>(options.index, 0, slice.count - 1);
  slice.scenarios = std::clamp<std::int64_t>(options.scenarios, 1, kMaxScenarios);
  slice.seed = options.seed;
  // A wind maximum that is not a number is taken as no wind.
  slice.windMax = std::isnan(options.windMax) ? 0 : std::clamp(options.windMax, 0.0, kMaxWind);
  slice.trials = static_cast<int>(std::clamp<std::int64_t>(options.trials, 1, kMaxTrials));
  slice.from = scaledShare(slice.scenarios, slice.index, slice.count);
  slice.to = slice.index + 1 == slice.count ? slice.scenarios
                                            : scaledShare(slice.scenarios, slice.index + 1, slice.count);
  slice.n = slice.to - slice.from;
  const int threads = options.threads > 0 ? options.threads : defaultSweepThreads();
  slice.threads = static_cast<int>(std::min<std::int64_t>(threads, std::max<std::int64_t>(slice.n, 1)));
  slice.workerName = options.hostName;
  if (const char* name = std::getenv("TARNIX_WORKER_NAME"); name && *name) slice.workerName = name;
  return slice;
}

// What the slice's scenarios add up to, in scenario order.
struct Tally {
  std::vector<double> errors;     // mean error of each scenario
  std::vector<Landing> landings;  // for the worst landings
  double successSum = 0;
};

struct Row {
  Scenario scenario;
  ScenarioResult result;
};

void writeRow(std::FILE* csv, const Row& row, bool flush) {
  const Scenario& s = row.scenario;
  const ScenarioResult& r = row.result;
  std::fprintf(csv, "%lld,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.4f,%.3f,%.3f,%.4f\n", static_cast<long long>(s.index),
               s.wind, s.gust, s.gust_hz, s.pad_speed, s.start_offset, s.noise, r.mean_error, r.mean_rel_speed,
               r.mean_time, r.success_rate, r.worst_error);
  // The buffer holds nothing else, so the row goes to the file in one write.
  if (flush) std::fflush(csv);
}

void printPoint(std::FILE* out, const Row& row, std::int64_t task) {
  const Scenario& s = row.scenario;
  const ScenarioResult& r = row.result;
  std::fprintf(out,
               "::point {\"scenario\":%lld,\"wind_mps\":%.3f,\"pad_speed_mps\":%.3f,\"noise_m\":%.3f,"
               "\"success_rate\":%.4f,\"error_m\":%.4f,\"task\":%d}\n",
               static_cast<long long>(s.index), s.wind, s.pad_speed, s.noise, r.success_rate, r.mean_error,
               static_cast<int>(task));
  std::fflush(out);
}

// Computes the slice's scenarios on its threads and takes each result in scenario order: its
// row in results.csv (when open), its "::point" line when live, the progress every 5 percent.
Tally runScenarios(const Slice& slice, const SweepOptions& options, std::FILE* csv, std::FILE* out) {
  const std::int64_t n = slice.n;
  const std::int64_t stride = n > 799 ? n / 400 : 1;
  Tally tally;
  tally.errors.reserve(static_cast<std::size_t>(n));
  tally.landings.reserve(static_cast<std::size_t>(n));
  std::int64_t lastPercent = -1;

  std::function<Row(std::int64_t, WindTable&)> compute = [&](std::int64_t j, WindTable& wind) {
    Row row;
    row.scenario = makeScenario(slice.from + j, slice.seed, slice.windMax);
    row.result = runScenarioWith(row.scenario, slice.seed, slice.trials, wind);
    return row;
  };
  std::function<void(std::int64_t, const Row&)> consume = [&](std::int64_t j0, const Row& row) {
    const Scenario& s = row.scenario;
    const ScenarioResult& r = row.result;
    const std::int64_t j = j0 + 1;
    tally.errors.push_back(r.mean_error);
    tally.landings.push_back({s.index, r.mean_error, s.wind, s.pad_speed});
    tally.successSum += r.success_rate;
    if (csv) writeRow(csv, row, options.flushRows);
    if (options.live && ((j - 1) % stride == 0 || j == n)) printPoint(out, row, slice.index);
    const std::int64_t percent = j * 100 / std::max<std::int64_t>(n, 1);
    if (percent != lastPercent && (percent % 5 == 0 || percent == 100)) {
      printProgress(out, static_cast<int>(std::min<std::int64_t>(percent, 99)),
                    std::to_string(j) + " of " + std::to_string(n) + " scenarios");
      lastPercent = percent;
    }
  };
  computeInOrder<Row>(n, slice.threads, compute, consume);
  return tally;
}

// The results.json document of the slice. The errors are sorted in place for the percentile.
Json::Value resultsDocument(const Slice& slice, const SweepOptions& options, Tally& tally, Json::Value worst,
                            double duration) {
  const std::int64_t n = slice.n;
  double errorSum = 0, maxError = 0;
  for (std::size_t i = 0; i < tally.errors.size(); ++i) {
    errorSum += tally.errors[i];
    if (i == 0 || tally.errors[i] > maxError) maxError = tally.errors[i];
  }
  Json::Value doc(Json::objectValue);
  doc["task_index"] = Json::Int64(slice.index);
  doc["task_count"] = Json::Int64(slice.count);
  doc["scenarios_from"] = Json::Int64(slice.from);
  doc["scenarios_to"] = Json::Int64(slice.to);
  doc["scenarios"] = Json::Int64(n);
  doc["trials_per_scenario"] = slice.trials;
  doc["landings"] = Json::Int64(n * slice.trials);
  doc["success_rate"] = n > 0 ? round3(tally.successSum / static_cast<double>(n)) : 0;
  doc["mean_error_m"] = n > 0 ? round3(errorSum / static_cast<double>(n)) : 0;
  doc["p95_error_m"] = round3(percentile95(tally.errors));
  doc["max_error_m"] = n > 0 ? round3(maxError) : 0.0;
  doc["seed"] = Json::Int64(static_cast<std::int64_t>(slice.seed));
  doc["wind_max_ms"] = slice.windMax;
  doc["hostname"] = slice.workerName;
  doc["cpu"] = options.cpuModel;
  doc["worker_version"] = build::kVersion;
  doc["duration_s"] = round3(duration);
  doc["worst"] = std::move(worst);
  return doc;
}

}  // namespace

int runLandingSweep(const SweepOptions& options) {
  std::FILE* out = options.out ? options.out : stdout;
  const Slice slice = sliceOf(options);
  const std::int64_t n = slice.n;
  const auto started = std::chrono::steady_clock::now();

  // 1. Say what this task runs.
  std::fprintf(out, "Landing sweep, task %lld of %lld on %s: scenarios %lld to %lld (%lld of %lld), %d noise trials each, seed %lld\n",
               static_cast<long long>(slice.index + 1), static_cast<long long>(slice.count), slice.workerName.c_str(),
               static_cast<long long>(slice.from), static_cast<long long>(slice.to - 1), static_cast<long long>(n),
               static_cast<long long>(slice.scenarios), slice.trials, static_cast<long long>(slice.seed));
  std::fflush(out);

  // 2. Run the scenarios into results.csv.
  std::FILE* csv = platform::openFile(pathIn(options.folder, "results.csv"), "wb");
  if (csv) {
    std::fputs(kSweepCsvHeader, csv);
    if (options.flushRows) std::fflush(csv);
  }
  Tally tally = runScenarios(slice, options, csv, out);
  if (csv) std::fclose(csv);

  // 3. The summary in results.json, and the trajectories when asked for.
  Json::Value worst = worstLandings(std::move(tally.landings), 5);
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Json::Value doc = resultsDocument(slice, options, tally, std::move(worst), duration);
  writeTextFile(pathIn(options.folder, "results.json"), toPrettyJson(doc) + "\n");
  if (options.trajectories > 0 && n > 0) {
    writeTrajectories(pathIn(options.folder, "trajectories.json"), slice.from, n, std::min(n, options.trajectories),
                      slice.seed, slice.windMax);
  }

  std::fprintf(out, "Done: %lld scenarios x %d trials, success rate %.1f%%, mean error %.3f m, %.1f s\n",
               static_cast<long long>(n), slice.trials, 100 * doc["success_rate"].asDouble(),
               doc["mean_error_m"].asDouble(), duration);
  std::fflush(out);
  printProgress(out, 100, "Done");
  return 0;
}

}  // namespace tarnix::tasks

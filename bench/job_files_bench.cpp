// The job-file check over a jobs folder of 200 job folders holding 100,000 files, against
// "du -sb" on the same folder; then the longest time a check holds a pass of the loop, whose
// walk runs beside it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/job_file_limit.h"
#include "bench_timing.h"
#include "config/config.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;
using tarnix::bench::seconds;
using tarnix::bench::timeProgram;

constexpr int kJobs = 200;
constexpr int kTasksPerJob = 5;
constexpr int kFilesPerTask = 100;  // 200 × 5 × 100 = 100,000 files
constexpr int kRounds = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Job folders as tasks leave them: task folders with result files of a few hundred bytes.
void makeJobs(const fs::path& jobs) {
  const std::string content(300, 'r');
  for (int j = 1; j <= kJobs; ++j) {
    for (int t = 0; t < kTasksPerJob; ++t) {
      const fs::path task = jobs / std::to_string(1000 + j) / ("task-" + std::to_string(t) + "-1");
      fs::create_directories(task);
      for (int f = 0; f < kFilesPerTask; ++f) {
        std::FILE* out = std::fopen((task / ("part-" + std::to_string(f) + ".csv")).c_str(), "wb");
        if (!out) continue;
        std::fwrite(content.data(), 1, content.size() - static_cast<size_t>(f % 7), out);
        std::fclose(out);
      }
    }
  }
}

}  // namespace

int main() {
  std::string dirTemplate = (fs::temp_directory_path() / "tarnix-bench-XXXXXX").string();
  if (!mkdtemp(dirTemplate.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path data = dirTemplate;
  const fs::path jobs = data / "jobs";
  std::printf("making %d job folders with %d files...\n", kJobs, kJobs * kTasksPerJob * kFilesPerTask);
  makeJobs(jobs);

  tarnix::WorkerConfig config;
  config.data_folder = data.string();
  config.settings.max_disk_gb = 1000;  // a limit, so the check is the full one
  tarnix::JobFileLimit limit(config, [] { return std::vector<std::int32_t>{}; }, 0);
  limit.setWaitLimit(std::chrono::milliseconds(-1));  // first the whole walk, waited for

  // Warm the caches for both.
  limit.check(0, true);
  timeProgram({"du", "-sb", jobs.string()});

  std::vector<double> ours, du;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    limit.check(0, true);
    ours.push_back(seconds(std::chrono::steady_clock::now() - start));
    du.push_back(timeProgram({"du", "-sb", jobs.string()}));
  }
  const double check = median(ours);
  const double duTime = median(du);
  std::printf("measured:            %llu bytes in %zu job folders\n",
              static_cast<unsigned long long>(limit.jobsDiskBytes()), limit.jobBytes().size());
  std::printf("job-file walk:       %8.1f ms (median of %d, worst %.1f ms)\n", check * 1000, kRounds,
              *std::max_element(ours.begin(), ours.end()) * 1000);
  if (duTime > 0) {
    std::printf("du -sb:              %8.1f ms (median of %d)\n", duTime * 1000, kRounds);
    std::printf("ratio check/du:      %8.2f (at most 1.30)\n", check / duTime);
  } else {
    std::printf("du -sb:              not available\n");
  }

  // The loop's view: a check waits at most its wait limit for the walk; the passes after it
  // (every 250 ms) only look whether the walk has ended and then apply it.
  limit.setWaitLimit(tarnix::JobFileLimit::kDefaultWaitLimit);
  double longestHold = 0;
  int passes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    limit.check(0, true);
    longestHold = std::max(longestHold, seconds(std::chrono::steady_clock::now() - start));
    while (limit.measuring()) {
      usleep(250000);
      start = std::chrono::steady_clock::now();
      limit.check(1, false);
      longestHold = std::max(longestHold, seconds(std::chrono::steady_clock::now() - start));
      ++passes;
    }
  }
  std::printf("longest hold of a loop pass by a check: %.1f ms over %d checks and %d later passes (under 250 ms: %s)\n",
              longestHold * 1000, kRounds, passes, longestHold < 0.250 ? "yes" : "NO");

  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}

// Folder sizes: the walk of the data service against `du -sb` over the same generated tree of
// 100,000 small files in 1,000 folders, and heartbeat reports taken while the service walks a
// large share for the first time (they read the cache and never wait for the walk).
//
//   bench_folder_size [FOLDERS [FILES_PER_FOLDER]]     (default 1000 100)

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "data/data_service.h"
#include "data/folder_size.h"
#include "fakeplatform/fake_platform.h"
#include "log/log.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// mkdtemp replaces the XXXXXX in place; an empty string on failure, which main checks.
std::string makeTempFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/tarnix-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// FOLDERS folders of FILES small files each (0 to 4,095 bytes).
std::uint64_t makeTree(const std::string& root, int folders, int files) {
  // A fixed seed for the linear congruential step makes every run build the same tree.
  std::uint64_t total = 0;
  std::uint32_t state = 12345;
  const std::string bytes(4096, 'x');
  for (int f = 0; f < folders; ++f) {
    // Folders are grouped a hundred to a parent, e.g. f = 250 lands in d2/f250.
    const std::string folder = root + "/d" + std::to_string(f / 100) + "/f" + std::to_string(f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      state = state * 1664525u + 1013904223u;
      // Drops the low bits of the state, then takes a size from 0 to 4,095 bytes.
      const std::size_t size = (state >> 8) % 4096;
      std::ofstream(folder + "/file" + std::to_string(i), std::ios::binary).write(bytes.data(),
                                                                                static_cast<std::streamsize>(size));
      // The sum of file bytes alone is what the walk should report.
      total += size;
    }
  }
  return total;
}

double timeDu(const std::string& root, std::string& output) {
  const auto start = Clock::now();
  // The root is put in single quotes for the shell; pclose through the deleter waits for du.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("du -sb '" + root + "'").c_str(), "r"), pclose);
  std::array<char, 256> line{};
  output.clear();
  if (pipe) {
    while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) output += line.data();
  }
  // Closing before reading the clock makes the time include du's exit.
  pipe.reset();
  const double seconds = secondsSince(start);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return seconds;
}

// The best of several runs of each, alternating, on a warm cache.
void compareWithDu(const std::string& root, std::uint64_t expected) {
  double walkBest = 1e9, duBest = 1e9;
  std::uint64_t walked = 0;
  std::string du;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    // A walk that returns no value shows as 0 bytes.
    walked = tarnix::data::walkFolderBytes(root).value_or(0);
    walkBest = std::min(walkBest, secondsSince(start));
    duBest = std::min(duBest, timeDu(root, du));
  }
  std::printf("walk:   %8.3f s  %llu bytes of files (expected %llu)\n", walkBest,
              static_cast<unsigned long long>(walked), static_cast<unsigned long long>(expected));
  std::printf("du -sb: %8.3f s  %s (counts the folders too)\n", duBest, du.c_str());
  std::printf("ratio walk / du: %.2f (goal: at most 1.3)\n", walkBest / duBest);
  // The same walk resolving every folder part by part (kernels without openat2).
  tarnix::platform::setBeneathResolution(tarnix::platform::BeneathResolution::PartByPart);
  double partBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    tarnix::data::walkFolderBytes(root);
    partBest = std::min(partBest, secondsSince(start));
  }
  tarnix::platform::setBeneathResolution(tarnix::platform::BeneathResolution::Best);
  std::printf("walk part by part: %8.3f s, ratio to du: %.2f\n", partBest, partBest / duBest);
}

// The service walks the share on its first pass; meanwhile the heartbeat's report is built
// again and again from this thread.
void heartbeatDuringFirstWalk(const std::string& root, const std::string& work) {
  // The server answers the data-request poll with an empty object, so the service has nothing to
  // do but walk.
  tarnix::fake::FakePlatform server({.folder = work});
  server.always("GET", tarnix::fake::FakePlatform::api("/data/requests"),
                tarnix::fake::Reply::json(Json::Value(Json::objectValue)));
  tarnix::WorkerConfig config;
  config.server = server.baseUrl();
  config.ca_bundle = server.caFile();
  config.token = "twk_bench";
  config.data_folder = work;
  tarnix::data::DataService service(config);
  // One machine share pointed at the generated tree.
  service.setMachineFolders({{"share:Big", "Big", root, true, 0}});

  std::vector<double> reports;
  bool measured = false;
  const auto start = Clock::now();
  service.start();
  // Polls until the share's report first carries used_bytes, meaning the first walk ended, or 600
  // s have passed; each report is timed to show it does not wait.
  while (!measured && secondsSince(start) < 600) {
    const auto before = Clock::now();
    const Json::Value report = service.machineFoldersReport();
    reports.push_back(secondsSince(before));
    measured = report[0].isMember("used_bytes");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double walk = secondsSince(start);
  service.stop();
  // Sorted, so the middle entry is the median and the last the slowest.
  std::sort(reports.begin(), reports.end());
  std::printf("first walk of the share by the service: %.3f s (poll and walk)\n", walk);
  std::printf("heartbeat reports built meanwhile: %zu, median %.3f ms, slowest %.3f ms\n", reports.size(),
              reports.empty() ? 0.0 : reports[reports.size() / 2] * 1000, reports.empty() ? 0.0 : reports.back() * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Both counts are at least 1.
  const int folders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  curl_global_init(CURL_GLOBAL_ALL);
  // Only warnings and worse are logged, keeping the output to the results.
  tarnix::Log::setThreshold(tarnix::Log::WARN);
  const std::string work = makeTempFolder();
  if (work.empty()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::string root = work + "/tree";
  std::printf("Generating %d folders of %d files under %s ...\n", folders, files, root.c_str());
  std::fflush(stdout);
  const std::uint64_t expected = makeTree(root, folders, files);
  compareWithDu(root, expected);
  heartbeatDuringFirstWalk(root, work);
  std::error_code ec;
  // The error code keeps a failed removal from throwing.
  std::filesystem::remove_all(work, ec);
  curl_global_cleanup();
  return 0;
}

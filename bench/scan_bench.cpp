// Dataset scan: a generated folder of mixed files (20,000 files, 2 GiB by default) indexed with
// checksums against `find DIR -type f -print0 | xargs -0 sha256sum` on the same folder, both
// with a warm page cache; then the peak resident memory of a scan of 200,000 small files.
// Each scan runs in a child process of this program against a fake platform in this one; the
// child reports its own peak resident memory.
//
//   bench_scan [--files N] [--mib M] [--small N] [--part-by-part]
//
// --part-by-part resolves paths below the folder one part at a time, as on kernels without
// openat2.

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "data/scan.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/scan_routes.h"
#include "log/log.h"
#include "net/api_client.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- The folder ----

std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  std::string h("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return h + std::string("\x08\x02\x00\x00\x00\x00\x00\x00\x00", 9);
}

// Bytes of one file: a header that its kind's reader looks at, then filler (text lines for
// text kinds, pseudo-random bytes otherwise).
std::string fileBytes(const std::string& extension, std::size_t size, std::mt19937_64& random) {
  std::string bytes;
  if (extension == "png") bytes = pngHeader(640, 480);
  if (extension == "jpg") bytes = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03", 12);
  if (extension == "pcd") bytes = "VERSION 0.7\nFIELDS x y z\nPOINTS 5000\nDATA binary\n";
  if (extension == "csv") bytes = "time,x,y,z,speed,label\n";
  const bool text = extension == "csv" || extension == "log" || extension == "json";
  while (bytes.size() < size) {
    if (text) {
      bytes += std::to_string(random() % 100000) + ",0.25,1.5,-3.75," + std::to_string(random() % 1000) + ",ok\n";
    } else {
      const std::uint64_t word = random();
      bytes.append(reinterpret_cast<const char*>(&word), 8);
    }
  }
  bytes.resize(size);
  return bytes;
}

// `count` files of `totalBytes` in all (sizes vary around the mean), 100 files per subfolder.
void makeFolder(const std::string& folder, std::size_t count, std::uint64_t totalBytes) {
  static const char* kExtensions[] = {"png", "jpg", "csv", "log", "bin", "pcd", "json", "mp4"};
  std::mt19937_64 random(42);
  const std::uint64_t mean = totalBytes / count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string sub = folder + "/part-" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    const std::string extension = kExtensions[i % 8];
    const std::size_t size = static_cast<std::size_t>(mean / 2 + random() % (mean + 1));
    const std::string bytes = fileBytes(extension, size, random);
    std::FILE* file = std::fopen((sub + "/f" + std::to_string(i) + "." + extension).c_str(), "wb");
    if (!file) {
      std::perror("write");
      std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
}

// ---- Child processes ----

struct ChildResult {
  bool ok = false;
  double seconds = 0;
  std::string out;  // standard output
};

ChildResult runChild(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  int channel[2];
  if (pipe(channel) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    dup2(channel[1], STDOUT_FILENO);
    close(channel[0]);
    close(channel[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(channel[1]);
  ChildResult result;
  char buffer[65536];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) {
    if (result.out.size() < (1 << 20)) result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = seconds(std::chrono::steady_clock::now() - start);
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// The peak resident memory of this process so far, in KiB ("VmHWM" of its status).
long peakResidentKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

// The child: one scan of FOLDER against the server, as the data service runs it.
int scanChild(const std::string& server, const std::string& ca, const std::string& folder) {
  if (std::getenv("TARNIX_BENCH_PART_BY_PART") != nullptr) {
    tarnix::platform::setBeneathResolution(tarnix::platform::BeneathResolution::PartByPart);
  }
  curl_global_init(CURL_GLOBAL_ALL);
  tarnix::Log::setThreshold(tarnix::Log::WARN);
  tarnix::WorkerConfig config;
  config.server = server;
  config.ca_bundle = ca;
  config.token = "twk_bench";
  tarnix::ApiClient client(config);
  tarnix::DataFolder shared;
  shared.id = 1;
  shared.name = "Bench";
  shared.path = folder;
  Json::Value request(Json::objectValue);
  request["id"] = 1;
  request["folder"] = 1;
  request["dataset"] = "bench";
  const std::atomic<bool> stop{false};
  tarnix::data::runScan(client, request, {shared}, stop);
  curl_global_cleanup();
  // After exec the high-water mark is this program's own, not the parent's it was forked from.
  std::printf("%ld\n", peakResidentKiB());
  return 0;
}

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--scan-child") == 0) return scanChild(argv[2], argv[3], argv[4]);

  std::size_t files = 20000, small = 200000;
  std::uint64_t mib = 2048;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--part-by-part") == 0) ::setenv("TARNIX_BENCH_PART_BY_PART", "1", 1);
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--small") small = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (files == 0 || small == 0) {
    std::fprintf(stderr, "Usage: bench_scan [--files N] [--mib M] [--small N]\n");
    return 2;
  }
  std::string dirTemplate = (fs::temp_directory_path() / "tarnix-bench-XXXXXX").string();
  if (!mkdtemp(dirTemplate.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::string folder = dirTemplate;
  const std::string mixed = folder + "/mixed";
  const std::string many = folder + "/small";

  tarnix::fake::FakePlatform server({.folder = folder});
  tarnix::fake::serveScans(server);
  const std::string self = selfPath();

  std::printf("generating %zu files, %llu MiB in all, in %s\n", files, static_cast<unsigned long long>(mib),
              mixed.c_str());
  makeFolder(mixed, files, mib << 20);

  // Warm the page cache for both.
  const std::vector<std::string> pipeline = {"/bin/sh", "-c",
                                             "find '" + mixed + "' -type f -print0 | xargs -0 sha256sum"};
  runChild(pipeline);

  const ChildResult scan = runChild({self, "--scan-child", server.baseUrl(), server.caFile(), mixed});
  const ChildResult theirs = runChild(pipeline);
  const std::size_t batches = tarnix::fake::receivedScan(server, 1).batches.size();
  server.clearRequests();
  const double megabytes = static_cast<double>(mib << 20) / 1e6;
  if (!scan.ok || !theirs.ok) {
    std::fprintf(stderr, "a run failed (scan %s, pipeline %s)\n", scan.ok ? "ok" : "failed",
                 theirs.ok ? "ok" : "failed");
    return 1;
  }
  std::printf("scan with checksums:   %8.0f files/s %8.1f MB/s (%.2f s, %zu batches)\n", files / scan.seconds,
              megabytes / scan.seconds, scan.seconds, batches);
  std::printf("find | xargs sha256sum: %7.0f files/s %8.1f MB/s (%.2f s)\n", files / theirs.seconds,
              megabytes / theirs.seconds, theirs.seconds);
  std::printf("ratio of times (scan / pipeline): %.2f (goal: at most 1.0)\n", scan.seconds / theirs.seconds);
  fs::remove_all(mixed);

  std::printf("generating %zu small files in %s\n", small, many.c_str());
  makeFolder(many, small, static_cast<std::uint64_t>(small) * 200);
  const ChildResult smallScan = runChild({self, "--scan-child", server.baseUrl(), server.caFile(), many});
  const std::size_t smallFiles = tarnix::fake::receivedScan(server, 1).files().size();
  std::printf("scan of %zu small files: %.2f s, %zu files sent, peak resident memory %.1f MiB (goal: below 64 MiB)\n",
              small, smallScan.seconds, smallFiles, std::strtol(smallScan.out.c_str(), nullptr, 10) / 1024.0);
  fs::remove_all(folder);
  return smallScan.ok ? 0 : 1;
}

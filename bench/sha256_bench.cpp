// SHA-256 of a 1 GiB file: sha256File against "openssl dgst -sha256", then the
// wall time of "tarnix-worker scan --json".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "inventory/sha256.h"
#include "platform/process.h"

int main() {
  namespace fs = std::filesystem;
  using tarnix::bench::seconds;
  using tarnix::bench::timeProgram;
  // 2^30 bytes is 1 GiB, so the write loop below runs 1024 times with 1 MiB blocks and ends
  // exactly at the size.
  const std::uint64_t size = 1ULL << 30;
  std::string dirTemplate = (fs::temp_directory_path() / "tarnix-bench-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place, which is why it gets the string's
  // writable data and why dir is copied only after it succeeds.
  if (!mkdtemp(dirTemplate.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string file = dir + "/data.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // A fixed seed makes every run hash the same bytes.
    std::mt19937_64 gen(12345);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Shows which engine sha256File picks on this machine, so the speeds below can be read against
  // it.
  std::printf("engine: %s\n", tarnix::Sha256::hardwareAvailable() ? "SHA instructions" : "portable");

  // Warm the page cache so both read from memory.
  tarnix::sha256File(file);

  // This second pass is the timed one; the untimed call just before it has already pulled the file
  // into the page cache.
  auto start = std::chrono::steady_clock::now();
  std::string ours = tarnix::sha256File(file);
  double ourSeconds = seconds(std::chrono::steady_clock::now() - start);

  start = std::chrono::steady_clock::now();
  // Timing includes starting the openssl process, which is small against reading 1 GiB.
  auto theirs = tarnix::platform::captureCommand("openssl", {"dgst", "-sha256", "-r", file}, 600);
  double theirSeconds = seconds(std::chrono::steady_clock::now() - start);

  double mib = static_cast<double>(size) / 1048576.0;
  std::printf("sha256File:          %8.1f MiB/s (%.3f s)\n", mib / ourSeconds, ourSeconds);
  if (theirs && theirs->exitStatus == 0) {
    // With -r, openssl prints the 64 hex digits first, so the first 64 characters compare directly
    // with our hex digest.
    std::string digest = theirs->output.substr(0, 64);
    std::printf("openssl dgst -sha256 %8.1f MiB/s (%.3f s)\n", mib / theirSeconds, theirSeconds);
    // Dividing their time by ours gives our speed over theirs: openssl at 1.8 s and ours at 2.0 s
    // give 0.9, which just meets the goal.
    std::printf("ratio (ours/openssl): %.3f (goal >= 0.9)\n", theirSeconds / ourSeconds);
    std::printf("digests %s\n", digest == ours ? "agree" : "DIFFER");
  } else {
    std::printf("openssl is not available\n");
  }

  // The portable engine is forced here and fed 64 MiB from memory, so this figure has no file
  // reading in it; finalHex is inside the timing.
  tarnix::Sha256 portable(tarnix::Sha256::Engine::Portable);
  std::vector<std::uint8_t> chunk(64 << 20, 0x5a);
  start = std::chrono::steady_clock::now();
  portable.update(chunk.data(), chunk.size());
  portable.finalHex();
  double portableSeconds = seconds(std::chrono::steady_clock::now() - start);
  std::printf("portable code:       %8.1f MiB/s (in memory)\n", 64.0 / portableSeconds);

  std::error_code ec;
  fs::remove_all(dir, ec);

  // The scan, in an isolated home with a configuration of its own.
  std::string home = dirTemplate;
  // dirTemplate still holds the folder name just removed, so this recreates that same folder as
  // the scan's home.
  fs::create_directories(home, ec);
  std::string config = home + "/worker.json";
  std::ofstream(config) << "{\"data_folder\": \"" << home << "/data\"}\n";
  // HOME is pointed at the fresh folder and XDG_CONFIG_HOME is cleared so the scan finds nothing
  // from the real user.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  const char* path = std::getenv("PATH");
  // An unset PATH is kept as an empty string so it can be restored below.
  std::string machinePath = path ? path : "";
  for (int run = 0; run < 2; ++run) {
    if (run == 1) setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      double t = timeProgram({TARNIX_WORKER_BIN, "--config", config, "scan", "--json"});
      // Negative times are skipped; if all five are negative, best stays 1e9 and that is what gets
      // printed.
      if (t >= 0 && t < best) best = t;
    }
    std::printf("scan --json wall time, best of 5 (%s): %.3f s (goal < 0.5 s)\n",
                run == 0 ? "this shell's PATH" : "system PATH only", best);
  }
  // Restores the PATH saved before the second pass replaced it.
  setenv("PATH", machinePath.c_str(), 1);
  fs::remove_all(home, ec);
  return 0;
}

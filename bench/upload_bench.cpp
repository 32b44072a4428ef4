// Chunked upload through ApiClient::uploadFile against one curl --data-binary request, both to
// the fake platform server over loopback HTTPS.
//
//   bench_upload [MiB]     (default 256)

#include <curl/curl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "net/api_client.h"

// The current environment is handed to posix_spawnp so curl runs with this process's PATH and
// variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// An empty string means mkdtemp failed; main checks for it before using the folder.
std::string makeTempFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/tarnix-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool writeTestFile(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  // A fixed seed gives the same bytes on every run, and the shift-xor steps keep changing the
  // state from that seed.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // The last write is cut to what is left, so a 1.5 MiB size ends with a 0.5 MiB write.
    const auto length = static_cast<std::streamsize>(std::min<std::uint64_t>(size - written, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), length);
    written += static_cast<std::uint64_t>(length);
  }
  // The stream's state covers both a failed open and a failed write.
  return static_cast<bool>(out);
}

int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up on PATH; -1 stands for a spawn or wait failure or a child killed
  // by a signal.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, and so an empty upload.
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // Shifting by 20 turns MiB into bytes: 256 becomes 268435456.
  const std::uint64_t size = mebibytes << 20;
  const std::string folder = makeTempFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  // Stays 1 unless the file is written and both uploads check out.
  int exitCode = 1;
  {
    // The server and client live in the inner block, so they are gone before curl_global_cleanup
    // runs.
    curl_global_init(CURL_GLOBAL_ALL);
    const std::string file = folder + "/upload.bin";
    if (!writeTestFile(file, size)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
    } else {
      tarnix::fake::FakePlatform server({.folder = folder + "/server", .tls = true, .recordBodyLimit = 0});
      tarnix::WorkerConfig config;
      config.server = server.baseUrl();
      // The client trusts the fake server's own CA file, so TLS verification can succeed over
      // loopback.
      config.ca_bundle = server.caFile();
      config.token = "twk_bench";
      tarnix::ApiClient client(config);

      const auto startChunks = Clock::now();
      const std::string error = client.uploadFile("/tasks/1/output?path=chunked.bin", file);
      const double chunked = seconds(Clock::now() - startChunks);
      // The server's record is keyed by endpoint and file name, so each upload is checked
      // separately.
      const auto chunkedUpload =
          server.upload(tarnix::fake::FakePlatform::uploadKey(tarnix::fake::FakePlatform::api("/tasks/1/output"),
                                                              "chunked.bin"));

      const std::string url = server.baseUrl() + tarnix::fake::FakePlatform::api("/tasks/1/output?path=whole.bin");
      const auto startCurl = Clock::now();
      // One curl process sends the whole file in a single request and discards the reply; its time
      // includes starting the process.
      const int curlExit = runProgram({"curl", "-sS", "-o", "/dev/null", "--cacert", server.caFile(), "-H",
                                       "Content-Type: application/octet-stream", "-H",
                                       "Authorization: Bearer twk_bench", "--data-binary", "@" + file, url});
      const double single = seconds(Clock::now() - startCurl);
      const auto wholeUpload =
          server.upload(tarnix::fake::FakePlatform::uploadKey(tarnix::fake::FakePlatform::api("/tasks/1/output"),
                                                              "whole.bin"));

      // Both checks need the server to mark the upload complete with exactly size bytes received,
      // not just a good status.
      const bool chunkedOk = error.empty() && chunkedUpload && chunkedUpload->complete && chunkedUpload->received == size;
      const bool curlOk = curlExit == 0 && wholeUpload && wholeUpload->complete && wholeUpload->received == size;
      const double mib = static_cast<double>(size) / (1 << 20);
      std::printf("file size:                %llu MiB\n", static_cast<unsigned long long>(mebibytes));
      std::printf("uploadFile (8 MiB chunks): %.2f s, %.1f MiB/s, %zu requests%s\n", chunked, mib / chunked,
                  chunkedUpload ? chunkedUpload->chunks : 0, chunkedOk ? "" : "  FAILED");
      if (!error.empty()) std::printf("  error: %s\n", error.c_str());
      std::printf("curl --data-binary:        %.2f s, %.1f MiB/s%s\n", single, mib / single,
                  curlOk ? "" : "  FAILED");
      // Both throughputs share the same size, so this equals curl's time over ours: 2.0 s against
      // 2.5 s gives 0.80.
      std::printf("ratio (uploadFile / curl): %.2f (goal >= 0.80)\n", (mib / chunked) / (mib / single));
      exitCode = chunkedOk && curlOk ? 0 : 1;
    }
    curl_global_cleanup();
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing before the exit code is returned.
  std::filesystem::remove_all(folder, ignored);
  return exitCode;
}

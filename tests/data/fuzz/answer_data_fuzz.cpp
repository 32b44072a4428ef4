// libFuzzer target: the answer to the data service's poll (the first byte chooses the HTTP
// status, the rest is the body), run as the request thread runs it: every transfer against a
// writable and a read-only shared folder, every scan with the data role on, their downloads,
// uploads and reports through the worker's transport to a server on 127.0.0.1. Whatever the
// requests say, nothing outside the shared folders and the data folder is touched, and nothing
// in the read-only folder changes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "answer_server.h"
#include "config/config.h"
#include "data/folder_size.h"
#include "data/scan.h"
#include "data/transfers.h"
#include "fuzz_support.h"
#include "net/api_client.h"
#include "net/http.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  tarnix::fuzz::AnswerServer server;
  tarnix::WorkerConfig config;

  Fixture() {
    tarnix::fuzz::quietLog();
    config.server = server.address();
    config.token = "twk_fuzz";
    server.setHandler([](const std::string& method, const std::string&, const std::string&) {
      if (method == "GET") return tarnix::fuzz::Answer{200, "downloaded bytes\n", "application/octet-stream"};
      return tarnix::fuzz::Answer{200, "{}"};
    });
  }
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry of the scratch folder lies in one of the folders a transfer may touch, or is one
// of the fixed files outside them.
void checkNothingOutside(const fs::path& scratch) {
  for (const auto& entry : fs::directory_iterator(scratch)) {
    const std::string name = entry.path().filename().string();
    if (name != "data" && name != "share" && name != "ro" && name != "outside.txt") std::abort();
  }
  if (readFile(scratch / "outside.txt") != "outside\n") std::abort();
  std::size_t inReadOnly = 0;
  for (const auto& entry : fs::recursive_directory_iterator(scratch / "ro")) {
    (void)entry;
    ++inReadOnly;
  }
  if (inReadOnly != 3 || readFile(scratch / "ro/sub/c.txt") != "read only\n") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture& fixture = *new Fixture;
  if (size < 1) return 0;
  tarnix::net::HttpResponse response;
  response.status = tarnix::fuzz::statusOf(data[0]);
  response.body = std::string(tarnix::fuzz::textOf(data + 1, size - 1));
  const tarnix::ApiResult result = tarnix::net::classify(response);
  if (!result.ok()) return 0;

  const fs::path scratch = tarnix::fuzz::scratchFolder("data");
  writeFile(scratch / "outside.txt", "outside\n");
  writeFile(scratch / "share/a.csv", "x,y\n1,2\n");
  writeFile(scratch / "share/sub/b.txt", "text\n");
  writeFile(scratch / "ro/sub/c.txt", "read only\n");
  writeFile(scratch / "ro/d.txt", "read only\n");
  writeFile(scratch / "data/jobs/job-1/task-1/out.txt", "output\n");
  fs::create_symlink(scratch / "outside.txt", scratch / "share/link.txt");
  std::vector<tarnix::DataFolder> folders = {
      {1, "share", (scratch / "share").string(), true, 0},
      {2, "ro", (scratch / "ro").string(), false, 0},
  };

  tarnix::ApiClient client(fixture.config);
  std::atomic<bool> stop{false};
  tarnix::data::FolderSizes sizes;
  const tarnix::data::TransferContext context{client, stop, (scratch / "data").string(), sizes};
  const Json::Value& answer = result.body;
  if (answer["transfers"].isArray()) {
    for (const Json::Value& transfer : answer["transfers"]) tarnix::data::runTransfer(context, transfer, folders);
  }
  if (answer["scans"].isArray()) {
    for (const Json::Value& scan : answer["scans"]) tarnix::data::runScan(client, scan, folders, stop);
  }
  checkNothingOutside(scratch);
  return 0;
}

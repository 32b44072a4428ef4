// Peak resident memory of the worker reading the worst answer of each shape that the transport
// takes in: 8 MiB (its cap on an answer in memory) holding as many values as the JSON reader
// accepts, padded with text. Each shape runs in a process of its own, which is the worker's
// side only (the fake platform runs in this process):
//   heartbeat     POST /heartbeat answered with commands whose job lists fill the value cap;
//   claim         POST /jobs/claim answered with a task whose dataset file list fills it, read
//                 as the task's inputs step reads it (the file downloads then fail at once);
//   scan request  GET /data/requests answered with a scan request holding an array that fills
//                 it, and that scan run on an empty folder; and once more with a request whose
//                 pattern text is 8 MiB of one-letter patterns (few values, many patterns).
// Each line gives the answer's size, its values (a file list is text inside the answer), the
// process's peak (VmHWM) and the ratio of the peak to the answer's size (goal < 20).
// Then the answers of every slot at once: 32 task threads, each sending its events (or its
// finish) four times and every answer an 8 MiB object of as many values as the reader accepts
// (goal: the process's peak under 150 MiB, whatever every slot receives).
//
//   bench_answer_memory

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/json.h"
#include "data/data_service.h"
#include "fakeplatform/fake_platform.h"
#include "jobs/datasets.h"
#include "jobs/job_document.h"
#include "jobs/reporter.h"
#include "net/api_client.h"
#include "net/http.h"
#include "platform/memory.h"

namespace {

using tarnix::fake::FakePlatform;
using tarnix::fake::Reply;

constexpr std::size_t kAnswerBytes = tarnix::net::kMaxMemoryBody;
// Values below the cap left for the rest of each answer.
constexpr std::size_t kSpareValues = 100;

// VmHWM (peak resident memory) in KiB.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// `text` with a member "pad" appended to its object so that the whole is `bytes` long.
std::string padded(std::string text, std::size_t bytes) {
  text.pop_back();  // the closing brace
  text += ",\"pad\":\"";
  if (text.size() + 2 < bytes) text.append(bytes - text.size() - 2, 'p');
  return text + "\"}";
}

// Heartbeat: commands of 100 job ids each, up to the cap.
std::string heartbeatAnswer() {
  std::string text = "{\"heartbeat_seconds\":30,\"commands\":[";
  std::size_t values = 3;
  bool first = true;
  while (values + 104 < tarnix::kMaxJsonValues - kSpareValues) {
    text += first ? "{\"type\":\"forget_jobs\",\"jobs\":[" : ",{\"type\":\"forget_jobs\",\"jobs\":[";
    first = false;
    for (int i = 0; i < 100; ++i) text += i ? ",7" : "7";
    text += "]}";
    values += 103;
  }
  return padded(text + "]}", kAnswerBytes);
}

// Claim: one dataset input whose file list (a JSON text inside the answer) fills the cap, with
// paths long enough that the list fills the answer.
std::string claimAnswer() {
  const std::size_t entries = (tarnix::kMaxJsonValues - kSpareValues) / 5;
  const std::size_t pathBytes = (kAnswerBytes - 4096) / entries - 24;
  std::string list = "{\"files\":[";
  for (std::size_t i = 0; i < entries; ++i) {
    std::string path = "d/" + std::to_string(i) + "/";
    path.append(pathBytes > path.size() + 4 ? pathBytes - path.size() - 4 : 0, 'f');
    list += (i ? ",[\"" : "[\"") + path + ".bin\",1,0," + std::to_string(i + 1) + "]";
  }
  list += "]}";
  Json::Value answer(Json::objectValue);
  answer["job"]["id"] = 1;
  answer["job"]["name"] = "bench";
  answer["task"]["id"] = 1;
  Json::Value input(Json::objectValue);
  input["port"] = "photos";
  input["from_node"] = "cats";
  input["dataset"]["manifest"] = "dataset-cats.json";
  input["dataset"]["name"] = "Cats";
  input["dataset"]["download"] = true;
  answer["inputs"].append(input);
  answer["block"]["files"]["dataset-cats.json"] = list;
  return tarnix::toCompactJson(answer);
}

// Scan request: one scan of an empty folder whose pattern text is 8 MiB of one-letter patterns.
std::string scanPatternsAnswer() {
  std::string text = "{\"scans\":[{\"id\":2,\"folder\":4,\"dataset\":\"d\",\"previews\":0,\"pattern\":\"a";
  while (text.size() + 8 < kAnswerBytes) text += ",a";
  return text + "\"}]}";
}

// Scan request: one scan of an empty folder with an array that fills the cap.
std::string scanAnswer() {
  std::string text = "{\"scans\":[{\"id\":1,\"folder\":4,\"dataset\":\"d\",\"previews\":0,\"tags\":[0";
  for (std::size_t values = 5; values < tarnix::kMaxJsonValues - kSpareValues; ++values) text += ",0";
  return padded(text + "]}]}", kAnswerBytes);
}

// Events or finish: an object whose array fills the value cap, padded to 8 MiB.
std::string taskAnswer() {
  std::string text = "{\"cancel\":false,\"messages\":[],\"pad\":[0";
  for (std::size_t values = 5; values < tarnix::kMaxJsonValues - kSpareValues; ++values) text += ",0";
  return padded(text + "]}", kAnswerBytes);
}

constexpr int kSlots = 32;
constexpr int kRounds = 4;

tarnix::WorkerConfig configFor(const std::string& url, const std::string& ca, const std::string& folder) {
  tarnix::WorkerConfig config;
  config.server = url;
  config.ca_bundle = ca;
  config.token = "twk_bench";
  config.data_folder = folder;
  return config;
}

// ---- The worker's side, in a process of its own ----

std::string readHeartbeat(const tarnix::WorkerConfig& config) {
  const tarnix::ApiClient client(config);
  tarnix::net::HeartbeatAnswer answer;
  const tarnix::ApiResult result = client.heartbeat(Json::Value(Json::objectValue), answer);
  return std::to_string(result.status) + ", " + std::to_string(answer.commands.size()) + " command(s)";
}

std::string readClaim(const tarnix::WorkerConfig& config, const std::string& folder) {
  const tarnix::ApiClient client(config);
  tarnix::JobSpec spec;
  {
    const tarnix::ApiResult result = client.claim(tarnix::net::ClaimRequest{});
    if (!tarnix::parseJobSpec(result.body, spec) || spec.inputs.empty()) return "not read: " + result.failureText();
  }
  tarnix::JobSpec running = spec;  // the executor's copy
  tarnix::platform::CancelFlag cancel{false};
  tarnix::Reporter reporter(client, running, cancel, folder, folder);
  return tarnix::downloadDataset(running, running.inputs[0], folder, reporter, client);
}

std::string readScanRequest(const tarnix::WorkerConfig& config, const std::string& folder) {
  tarnix::WorkerConfig withFolder = config;
  const tarnix::DataFolder shared{.id = 4, .name = "Shared", .path = folder, .writable = true};
  tarnix::data::DataService service(withFolder);
  const tarnix::ApiResult result = service.client().getJson("/data/requests?role=1");
  for (const Json::Value& scan : result.body["scans"]) service.runScan(scan, {shared});
  return std::to_string(result.status) + ", " + std::to_string(result.body["scans"].size()) + " scan(s)";
}

// Every slot's task thread sends its reports (or its finish) kRounds times at once.
std::string readInSlots(const tarnix::WorkerConfig& config, const std::string& folder, bool events) {
  const tarnix::ApiClient client(config);
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> slots;
  for (int slot = 0; slot < kSlots; ++slot) {
    slots.emplace_back([&, slot] {
      tarnix::JobSpec spec;
      spec.jobId = 1;
      spec.taskId = slot + 1;
      tarnix::platform::CancelFlag cancel{false};
      tarnix::Reporter reporter(client, spec, cancel, folder, folder);
      for (int round = 0; round < kRounds; ++round) {
        reporter.log("stdout", "line " + std::to_string(round));
        const bool ok = events ? reporter.sendReport() : client.finishTask(spec.taskId, Json::Value(Json::objectValue)).ok();
        ++(ok ? answered : failed);
      }
    });
  }
  for (auto& slot : slots) slot.join();
  return std::to_string(answered.load()) + " answered, " + std::to_string(failed.load()) + " failed";
}

int worker(const std::string& shape, const std::string& url, const std::string& ca, const std::string& folder) {
  tarnix::platform::configureAllocator();  // as the worker's start does
  curl_global_init(CURL_GLOBAL_ALL);
  const tarnix::WorkerConfig config = configFor(url, ca, folder);
  std::string outcome;
  if (shape == "heartbeat") outcome = readHeartbeat(config);
  if (shape == "claim") outcome = readClaim(config, folder);
  if (shape == "scan") outcome = readScanRequest(config, folder);
  if (shape == "events") outcome = readInSlots(config, folder, true);
  if (shape == "finish") outcome = readInSlots(config, folder, false);
  std::printf("%ld %s\n", peakKiB(), outcome.c_str());
  curl_global_cleanup();
  return 0;
}

// ---- This process: the server, one worker process per shape ----

// Runs this program as the worker for `shape`; its peak in KiB and what it said.
std::pair<long, std::string> runWorker(const std::string& shape, const FakePlatform& server, const std::string& folder) {
  int out[2];
  if (pipe(out) != 0) return {-1, "no pipe"};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string url = server.baseUrl();
    const std::string ca = server.caFile();
    execl(self.c_str(), self.c_str(), "--worker", shape.c_str(), url.c_str(), ca.c_str(), folder.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const long peak = std::atol(text.c_str());
  const std::size_t space = text.find(' ');
  std::string said = space == std::string::npos ? text : text.substr(space + 1);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return {peak, said};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--worker") return worker(argv[2], argv[3], argv[4], argv[5]);

  curl_global_init(CURL_GLOBAL_ALL);
  const std::string folder =
      std::filesystem::temp_directory_path().string() + "/tarnix-bench-answers-" + std::to_string(getpid());
  std::filesystem::create_directories(folder + "/server");
  std::filesystem::create_directories(folder + "/worker");
  int status = 0;
  {
    FakePlatform server({.folder = folder + "/server", .recordBodyLimit = 0});
    struct Shape {
      const char* name;
      const char* key;
      const char* method;
      const char* path;
      std::string answer;
    };
    const Shape shapes[] = {
        {"heartbeat", "heartbeat", "POST", "/heartbeat", heartbeatAnswer()},
        {"claim with a dataset list", "claim", "POST", "/jobs/claim", claimAnswer()},
        {"scan request", "scan", "GET", "/data/requests", scanAnswer()},
        {"scan request of patterns", "scan", "GET", "/data/requests", scanPatternsAnswer()},
    };
    server.setDefault([](const tarnix::fake::Request&) { return Reply::error(404, "not_found", "The file is gone."); });
    std::printf("%-26s %12s %8s %12s %7s  %s\n", "answer", "bytes", "values", "peak MiB", "ratio", "read as");
    for (const Shape& shape : shapes) {
      server.always(shape.method, FakePlatform::api(shape.path), Reply::text(200, shape.answer, "application/json"));
      const auto [peak, said] = runWorker(shape.key, server, folder + "/worker");
      const double mib = static_cast<double>(peak) / 1024.0;
      const double ratio = mib * 1048576.0 / static_cast<double>(shape.answer.size());
      std::printf("%-26s %12zu %8zu %12.1f %7.1f  %s\n", shape.name, shape.answer.size(),
                  tarnix::countJsonValues(shape.answer, 1u << 30), mib, ratio, said.c_str());
      if (peak < 0 || ratio >= 20) status = 1;
    }
    std::printf("goal: peak under 20 times the answer's size (%.0f MiB)\n", 20.0 * kAnswerBytes / 1048576.0);

    const std::string answer = taskAnswer();
    std::printf("\n%-26s %12s %8s %12s  %s\n", "every slot at once", "bytes", "values", "peak MiB", "read as");
    for (const char* kind : {"events", "finish"}) {
      for (int task = 1; task <= kSlots; ++task) {
        server.always("POST", FakePlatform::api("/tasks/" + std::to_string(task) + "/" + kind),
                      Reply::text(200, answer, "application/json"));
      }
      const auto [peak, said] = runWorker(kind, server, folder + "/worker");
      const double mib = static_cast<double>(peak) / 1024.0;
      std::printf("%-26s %12zu %8zu %12.1f  %s\n", (std::string(kind) + ", 32 slots").c_str(), answer.size(),
                  tarnix::countJsonValues(answer, 1u << 30), mib, said.c_str());
      if (peak < 0 || mib >= 150) status = 1;
    }
    std::printf("goal: peak under 150 MiB\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  curl_global_cleanup();
  return status;
}

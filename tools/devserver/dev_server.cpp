#include "devserver/dev_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/json.h"
#include "devserver/updates.h"
#include "fakeplatform/fake_platform.h"
#include "tarnix/build_constants.h"

namespace fs = std::filesystem;

namespace tarnix::devserver {
namespace {

using Clock = std::chrono::steady_clock;
using fake::Reply;
using fake::Request;

const std::string kApi = "/api/worker/v1";

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return bytes;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Writes a file through a temporary file beside it.
void writeFileAtomic(const fs::path& path, const std::string& text, bool privateFile = false) {
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
  }
  if (privateFile) ::chmod(temp.c_str(), 0600);
  fs::rename(temp, path);
}

void appendLine(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

bool readJsonFile(const fs::path& path, Json::Value& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseJson(text, out);
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

Json::Value defaultSettings() {
  Json::Value s(Json::objectValue);
  s["version"] = 1;
  s["presets"] = Json::Value(Json::arrayValue);
  s["presets"].append("gpu-benchmark");
  s["presets"].append("sweep-demo");
  s["slots"] = 2;
  return s;
}

}  // namespace

std::string newToken() {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token = build::kTokenPrefix;
  for (unsigned char b : randomBytes(43)) token += kAlphabet[b & 63];
  return token;
}

std::string newPairingCode() {
  static const std::string kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 characters
  std::string code;
  for (unsigned char b : randomBytes(8)) code += kAlphabet[b % kAlphabet.size()];
  return code;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::uint64_t> decimalNumber(const std::string& text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

IdAndAction idAndAction(const std::string& path, const std::string& prefix) {
  const std::string rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  IdAndAction parts;
  if (const auto id = decimalNumber(rest.substr(0, slash), 6)) parts.id = static_cast<int>(*id);
  if (slash != std::string::npos) parts.action = rest.substr(slash + 1);
  return parts;
}

bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  for (const std::string& part : splitPath(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

struct DevServer::Impl {
  struct Worker {
    int id = 0;
    std::string name;
    std::string organization;
    std::string tokenHash;
    std::string pairedAt;
    bool revoked = false;
    bool inventoryReceived = false;
    std::string updateShown;  // the last "update" state and message a heartbeat reported
  };

  struct StoredFile {
    int id = 0;
    int jobId = 0;
    int taskId = 0;
    std::string path;  // relative to the producing task's folder
    std::uint64_t size = 0;
    fs::path file;
  };

  struct Task {
    int id = 0;
    int jobId = 0;
    int index = 0;
    int count = 1;
    std::string kind = "run";
    int attempt = 0;
    std::string state = "waiting";  // waiting, blocked (combine), running, finished
    std::string status;             // the finish status
    int exitCode = 0;
    std::string error;
    int workerId = 0;
    Clock::time_point lastContact;
    std::string shownStatus;
    int shownProgress = -1;
    std::string shownNote;
    std::int64_t storedSeq = 0;  // newest events batch whose lines are stored
    std::map<std::string, int> files;  // uploaded path -> file id
  };

  struct Job {
    int id = 0;
    std::string name;
    std::string preset;
    Json::Value params;
    std::vector<int> tasks;  // run tasks, then the combine step
    bool reported = false;
    std::shared_ptr<const BlockJobContent> block;  // a blueprint block job
  };

  DevServerOptions options;
  std::unique_ptr<UpdateOffers> updates;
  fs::path state;
  std::unique_ptr<fake::FakePlatform> server;
  std::unique_ptr<DataArea> data;
  std::unique_ptr<ScanArea> scans;
  std::string code;  // normalised: upper case, no dash
  Json::Value settings;

  mutable std::mutex mutex;
  std::map<int, Worker> workers;
  int nextWorkerId = 1;
  std::map<int, Job> jobs;
  std::map<int, Task> tasks;
  std::map<int, StoredFile> files;
  int nextFileId = 1;

  void say(const std::string& line) const {
    if (options.print) {
      options.print(line);
    } else {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    }
  }

  fs::path jobFolder(int jobId) const { return state / "jobs" / std::to_string(jobId); }
  fs::path taskFolder(const Task& t) const { return jobFolder(t.jobId) / std::to_string(t.id); }

  std::string label(const Task& t) const {
    std::string text = "job " + std::to_string(t.jobId);
    if (t.kind == "combine") return text + " combine";
    return text + " task " + std::to_string(t.index + 1) + "/" + std::to_string(t.count);
  }

  // ---- persistence ----

  void loadWorkers() {
    Json::Value doc;
    if (!readJsonFile(state / "workers.json", doc) || !doc.isObject()) return;
    nextWorkerId = std::max(1, doc.get("next_id", 1).asInt());
    for (const Json::Value& w : doc["workers"]) {
      if (!w.isObject() || !w["id"].isInt() || !w["token_sha256"].isString()) continue;
      Worker worker;
      worker.id = w["id"].asInt();
      worker.name = w.get("name", "").asString();
      worker.organization = w.get("organization", "").asString();
      worker.tokenHash = w["token_sha256"].asString();
      worker.pairedAt = w.get("paired_at", "").asString();
      worker.revoked = w.get("revoked", false).asBool();
      workers[worker.id] = worker;
      nextWorkerId = std::max(nextWorkerId, worker.id + 1);
    }
  }

  void saveWorkers() const {
    Json::Value doc(Json::objectValue);
    doc["next_id"] = nextWorkerId;
    doc["workers"] = Json::Value(Json::arrayValue);
    for (const auto& [id, w] : workers) {
      Json::Value item(Json::objectValue);
      item["id"] = id;
      item["name"] = w.name;
      item["organization"] = w.organization;
      item["token_sha256"] = w.tokenHash;
      item["paired_at"] = w.pairedAt;
      if (w.revoked) item["revoked"] = true;
      doc["workers"].append(item);
    }
    writeFileAtomic(state / "workers.json", toPrettyJson(doc) + "\n", true);
  }

  void saveJob(const Job& job) const {
    Json::Value doc(Json::objectValue);
    doc["id"] = job.id;
    doc["name"] = job.name;
    doc["preset"] = job.preset;
    doc["params"] = job.params;
    doc["tasks"] = Json::Value(Json::arrayValue);
    for (int id : job.tasks) {
      const Task& t = tasks.at(id);
      Json::Value item(Json::objectValue);
      item["id"] = t.id;
      item["index"] = t.index;
      item["kind"] = t.kind;
      item["state"] = t.state;
      item["attempt"] = t.attempt;
      if (!t.status.empty()) item["status"] = t.status;
      if (t.workerId) item["worker_id"] = t.workerId;
      doc["tasks"].append(item);
    }
    writeFileAtomic(jobFolder(job.id) / "job.json", toPrettyJson(doc) + "\n");
  }

  // Job and task ids continue after those of earlier runs in the same state folder.
  void firstIds(int& jobId, int& taskId) const {
    jobId = 1;
    taskId = 1;
    std::error_code ec;
    for (const auto& j : fs::directory_iterator(state / "jobs", ec)) {
      auto n = decimalNumber(j.path().filename().string());
      if (!n || *n > 1000000) continue;
      jobId = std::max(jobId, static_cast<int>(*n) + 1);
      std::error_code inner;
      for (const auto& t : fs::directory_iterator(j.path(), inner)) {
        auto m = decimalNumber(t.path().filename().string());
        if (m && *m <= 100000000) taskId = std::max(taskId, static_cast<int>(*m) + 1);
      }
    }
  }

  void addJobs() {
    int jobId = 0, taskId = 0;
    firstIds(jobId, taskId);
    if (options.sweep) {
      const SweepJob& s = *options.sweep;
      Job job;
      job.id = jobId++;
      job.name = "Landing sweep";
      job.preset = "sweep-demo";
      job.params["scenarios"] = Json::Int64(s.scenarios);
      job.params["seed"] = Json::Int64(s.seed);
      job.params["wind_max"] = s.windMax;
      job.params["trials"] = Json::Int64(s.trials);
      for (int i = 0; i <= s.tasks; ++i) {
        Task t;
        t.id = taskId++;
        t.jobId = job.id;
        t.index = i < s.tasks ? i : 0;
        t.count = s.tasks;
        if (i == s.tasks) {
          t.kind = "combine";
          t.state = "blocked";
          t.count = 1;
        }
        tasks[t.id] = t;
        job.tasks.push_back(t.id);
      }
      jobs[job.id] = job;
      saveJob(job);
    }
    if (options.block) addBlockJob(jobId, taskId);
    if (options.benchmark) {
      Job job;
      job.id = jobId++;
      job.name = "Accelerator benchmark";
      job.preset = "gpu-benchmark";
      job.params["duration_s"] = options.benchmark->durationSeconds;
      job.params["precision"] = options.benchmark->precision;
      Task t;
      t.id = taskId++;
      t.jobId = job.id;
      tasks[t.id] = t;
      job.tasks.push_back(t.id);
      jobs[job.id] = job;
      saveJob(job);
    }
  }

  void addBlockJob(int& jobId, int& taskId) {
    Job job;
    job.id = jobId++;
    job.block = std::make_shared<const BlockJobContent>(loadBlockJob(*options.block));
    job.name = "Block " + job.block->title;
    job.params = Json::Value(Json::objectValue);
    for (int i = 0; i < options.block->tasks; ++i) {
      Task t;
      t.id = taskId++;
      t.jobId = job.id;
      t.index = i;
      t.count = options.block->tasks;
      tasks[t.id] = t;
      job.tasks.push_back(t.id);
    }
    jobs[job.id] = job;
    saveJob(job);
  }

  // ---- requests ----

  // The worker whose token the request carries; nullptr when there is none.
  Worker* authorised(const Request& r) {
    const std::string header = r.header("Authorization");
    const std::string prefix = "Bearer ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return nullptr;
    const std::string hash = sha256Hex(header.substr(prefix.size()));
    for (auto& [id, w] : workers) {
      if (!w.revoked && w.tokenHash == hash) return &w;
    }
    return nullptr;
  }

  static Reply unauthorised() {
    return Reply::error(401, "unauthorized", "This worker is not paired with this server: pair it again.");
  }

  Reply ping(const Request&) {
    Json::Value body(Json::objectValue);
    body["platform"] = "tarnix-devserver";
    body["api"] = 1;
    return Reply::json(body);
  }

  Reply pair(const Request& r) {
    const Json::Value body = r.json();
    if (!body.isObject() || !body["code"].isString()) {
      return Reply::error(400, "bad_request", "The pairing request needs a code.");
    }
    if (body["code"].asString() != code) {
      return Reply::error(403, "invalid_code", "This pairing code is not valid: use the code the development server printed.");
    }
    std::lock_guard<std::mutex> lock(mutex);
    Worker w;
    w.id = nextWorkerId++;
    const std::string host = body.get("hostname", "").isString() ? body.get("hostname", "").asString() : "";
    w.name = (host.empty() ? "worker" : host.substr(0, 60)) + "-" + std::to_string(w.id);
    w.organization = "Development";
    w.pairedAt = utcNow();
    const std::string token = newToken();
    w.tokenHash = sha256Hex(token);
    workers[w.id] = w;
    saveWorkers();
    say("Paired worker " + std::to_string(w.id) + " \"" + w.name + "\" (token " + token.substr(0, 8) + "...)");
    Json::Value answer(Json::objectValue);
    answer["token"] = token;
    answer["worker"]["id"] = w.id;
    answer["worker"]["name"] = w.name;
    answer["worker"]["organization"] = w.organization;
    return Reply::json(answer);
  }

  fs::path workerFolder(int id) const { return state / "workers" / std::to_string(id); }

  Reply inventory(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    const Json::Value doc = r.json();
    if (!doc.isObject()) return Reply::error(400, "bad_json", "The inventory must be a JSON object.");
    writeFileAtomic(workerFolder(w->id) / "inventory.json", toPrettyJson(doc) + "\n");
    if (!w->inventoryReceived) say("Worker " + std::to_string(w->id) + " sent its inventory");
    w->inventoryReceived = true;
    Json::Value answer(Json::objectValue);
    answer["accelerators"] = doc["accelerators"].isArray() ? static_cast<int>(doc["accelerators"].size()) : 0;
    return Reply::json(answer);
  }

  Reply heartbeat(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    const Json::Value body = r.json();
    if (!body.isObject()) return Reply::error(400, "bad_json", "The heartbeat must be a JSON object.");
    writeFileAtomic(workerFolder(w->id) / "heartbeat.json", toPrettyJson(body) + "\n");
    showUpdate(*w, body);
    Json::Value answer(Json::objectValue);
    answer["heartbeat_seconds"] = options.heartbeatSeconds;
    answer["send_inventory"] = !w->inventoryReceived;
    answer["commands"] = Json::Value(Json::arrayValue);
    // Settings go out until the worker reports their version.
    const Json::Value& reported = body["settings_version"];
    if (!reported.isIntegral() || reported.asInt64() != settings["version"].asInt64()) {
      answer["settings"] = settings;
    }
    updates->announce(answer);
    return Reply::json(answer);
  }

  Reply unpair(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    w->revoked = true;
    saveWorkers();
    say("Worker " + std::to_string(w->id) + " unpaired");
    Json::Value answer(Json::objectValue);
    answer["ok"] = true;
    return Reply::json(answer);
  }

  // Claimed tasks not heard of for too long are handed out again.
  void requeueSilentTasks() {
    const auto limit = std::chrono::seconds(options.taskTimeoutSeconds);
    for (auto& [id, t] : tasks) {
      if (t.state == "running" && Clock::now() - t.lastContact > limit) {
        say(label(t) + ": no word from worker " + std::to_string(t.workerId) + "; waiting to be handed out again");
        t.state = "waiting";
        t.workerId = 0;
        saveJob(jobs.at(t.jobId));
      }
    }
  }

  Json::Value taskDocument(const Job& job, const Task& t) const {
    Json::Value doc(Json::objectValue);
    Json::Value& j = doc["job"];
    j["id"] = job.id;
    j["name"] = job.name;
    j["preset"]["code"] = job.preset;
    j["preset"]["version"] = "1";
    j["params"] = job.params;
    j["gpus"] = 0;
    j["max_runtime_min"] = 30;
    Json::Value& task = doc["task"];
    task["id"] = t.id;
    task["index"] = t.index;
    task["count"] = t.count;
    task["kind"] = t.kind;
    task["attempt"] = t.attempt;
    doc["inputs"] = Json::Value(Json::arrayValue);
    if (t.kind == "combine") {
      // Every result file of the run tasks, each under its own part folder.
      for (int id : job.tasks) {
        const Task& part = tasks.at(id);
        if (part.kind == "combine") continue;
        for (const auto& [path, fileId] : part.files) {
          const std::string name = path.substr(path.find_last_of('/') + 1);
          if (name != "results.json" && name != "results.csv") continue;
          Json::Value input(Json::objectValue);
          input["id"] = fileId;
          input["path"] = path;
          input["task_index"] = part.index;
          input["size_bytes"] = Json::UInt64(files.at(fileId).size);
          input["port"] = "results";
          input["part"] = part.index + 1;
          doc["inputs"].append(input);
        }
      }
    }
    if (job.block) {
      j.removeMember("preset");
      doc["block"] = job.block->block;
      doc["inputs"] = job.block->inputs;
    }
    doc["results"]["upload"] = "all";
    doc["results"]["max_file"] = 0;
    doc["results"]["chunk"] = 0;
    doc["results"]["keep_folders"] = false;
    return doc;
  }

  Reply claim(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    const Json::Value body = r.json();
    if (!body.isObject()) return Reply::error(400, "bad_json", "The claim must be a JSON object.");
    std::vector<std::string> offered;
    for (const Json::Value& p : body["presets"]) {
      if (p.isString()) offered.push_back(p.asString());
    }
    requeueSilentTasks();
    for (auto& [jobId, job] : jobs) {
      const bool wanted = job.block ? claimOffersBlocks(body)
                                    : std::find(offered.begin(), offered.end(), job.preset) != offered.end();
      if (!wanted) continue;
      for (int id : job.tasks) {
        Task& t = tasks.at(id);
        if (t.state != "waiting") continue;
        t.state = "running";
        t.attempt += 1;
        t.workerId = w->id;
        t.lastContact = Clock::now();
        t.shownStatus.clear();
        t.shownProgress = -1;
        t.shownNote.clear();
        t.storedSeq = 0;
        const Json::Value doc = taskDocument(job, t);
        writeFileAtomic(taskFolder(t) / "task.json", toPrettyJson(doc) + "\n");
        saveJob(job);
        say(label(t) + ": handed to worker " + std::to_string(w->id) + " (attempt " + std::to_string(t.attempt) + ")");
        return Reply::json(doc);
      }
    }
    Json::Value answer(Json::objectValue);
    answer["task"] = Json::Value();
    answer["reason"] = "no_task";
    answer["message"] = "No task is waiting.";
    return Reply::json(answer);
  }

  // The task of a request under /tasks/ID/..., when this worker runs it.
  Task* heldTask(const Worker& w, int taskId) {
    auto it = tasks.find(taskId);
    if (it == tasks.end() || it->second.state != "running" || it->second.workerId != w.id) return nullptr;
    it->second.lastContact = Clock::now();
    return &it->second;
  }

  static Reply unknownTask() {
    return Reply::error(404, "not_found", "This task is not running on this worker.");
  }

  Reply events(Task& t, const Request& r) {
    const Json::Value body = r.json();
    if (!body.isObject()) return Reply::error(400, "bad_json", "The events batch must be a JSON object.");
    const fs::path folder = taskFolder(t);
    fs::create_directories(folder);
    appendLine(folder / "events.jsonl", toCompactJson(body));
    // Lines of a batch sent again are kept once.
    const std::int64_t seq = body["seq"].isIntegral() ? body["seq"].asInt64() : 0;
    const bool content = (body["logs"].isArray() && !body["logs"].empty()) ||
                         (body["telemetry"].isArray() && !body["telemetry"].empty());
    if (content && seq > t.storedSeq) {
      t.storedSeq = seq;
      std::ofstream log(folder / "log.txt", std::ios::binary | std::ios::app);
      for (const Json::Value& line : body["logs"]) {
        if (!line.isObject()) continue;
        log << line.get("stream", "").asString() << ": " << line.get("line", "").asString() << '\n';
      }
    }
    const std::string status = body.get("status", "").isString() ? body.get("status", "").asString() : "";
    const int progress = body["progress"].isIntegral() ? body["progress"].asInt() : -1;
    const std::string note = body.get("note", "").isString() ? body.get("note", "").asString() : "";
    if (status != t.shownStatus || progress != t.shownProgress || note != t.shownNote) {
      if (progress >= 0) {
        say(label(t) + ": " + std::to_string(progress) + "%" + (note.empty() ? "" : " " + note));
      } else if (status != t.shownStatus) {
        say(label(t) + ": " + status);
      }
      t.shownStatus = status;
      t.shownProgress = progress;
      t.shownNote = note;
    }
    Json::Value answer(Json::objectValue);
    answer["messages"] = Json::Value(Json::arrayValue);
    answer["cancel"] = false;
    return Reply::json(answer);
  }

  Reply output(Task& t, const Request& r) {
    const std::string path = r.param("path");
    if (!isSafeRelativePath(path)) {
      return Reply::error(400, "bad_path", "The file path must be relative and stay inside the task folder.");
    }
    if (r.header("Content-Type").rfind("application/octet-stream", 0) != 0) {
      return Reply::error(415, "bad_type", "Result files are sent as application/octet-stream.");
    }
    const std::string key = fake::FakePlatform::uploadKey(r.path, path);
    const std::optional<fake::Upload> before = server->upload(key);
    const std::uint64_t received = before ? before->received : 0;
    std::uint64_t offset = 0;
    std::uint64_t size = r.bodySize;
    if (r.hasParam("offset")) {
      auto o = decimalNumber(r.param("offset"));
      if (!o || *o > received) {
        Json::Value body(Json::objectValue);
        body["ok"] = false;
        body["error"] = "bad_offset";
        body["message"] = "Expected offset " + std::to_string(received) + " or less, got " + r.param("offset") + ".";
        return Reply::json(body, 400);
      }
      offset = *o;
      if (r.param("final") != "1") {
        Json::Value body(Json::objectValue);
        body["ok"] = true;
        return Reply::json(body);
      }
      auto declared = decimalNumber(r.param("size"));
      if (!declared || *declared != offset + r.bodySize) {
        Json::Value body(Json::objectValue);
        body["ok"] = false;
        body["error"] = "bad_size";
        body["message"] = "The file has " + std::to_string(offset + r.bodySize) + " bytes, not " + r.param("size") + ".";
        return Reply::json(body, 400);
      }
      size = *declared;
    }
    // The bytes are complete in the upload file: move them to the task's files.
    const std::optional<fake::Upload> now = server->upload(key);
    if (!now) return Reply::error(500, "lost_upload", "The upload file is missing.");
    const fs::path target = taskFolder(t) / "files" / path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::rename(now->file, target, ec);
    if (!ec) fs::resize_file(target, size, ec);
    if (ec) return Reply::error(500, "store_failed", "Cannot store " + path + ": " + ec.message());

    int fileId = 0;
    auto known = t.files.find(path);
    if (known != t.files.end()) {
      fileId = known->second;
    } else {
      fileId = nextFileId++;
      t.files[path] = fileId;
    }
    files[fileId] = StoredFile{fileId, t.jobId, t.id, path, size, target};
    say(label(t) + ": received " + path + " (" + std::to_string(size) + " bytes)");
    Json::Value body(Json::objectValue);
    body["ok"] = true;
    return Reply::json(body);
  }

  bool jobDone(const Job& job) const {
    return std::all_of(job.tasks.begin(), job.tasks.end(),
                       [&](int id) { return tasks.at(id).state == "finished"; });
  }

  Reply finish(Task& t, const Request& r) {
    const Json::Value body = r.json();
    if (!body.isObject() || !body["status"].isString()) {
      return Reply::error(400, "bad_json", "The task result must be a JSON object with a status.");
    }
    writeFileAtomic(taskFolder(t) / "finish.json", toPrettyJson(body) + "\n");
    t.state = "finished";
    t.status = body["status"].asString();
    t.exitCode = body["exit_code"].isIntegral() ? body["exit_code"].asInt() : -1;
    t.error = body.get("error", "").isString() ? body.get("error", "").asString() : "";
    say(label(t) + ": " + t.status + " (exit code " + std::to_string(t.exitCode) + ")" +
        (t.error.empty() ? "" : ": " + t.error));

    Job& job = jobs.at(t.jobId);
    // The combine step waits for every run task; it runs only when all succeeded.
    bool runsFinished = true, runsSucceeded = true;
    Task* combine = nullptr;
    for (int id : job.tasks) {
      Task& other = tasks.at(id);
      if (other.kind == "combine") {
        combine = &other;
        continue;
      }
      runsFinished = runsFinished && other.state == "finished";
      runsSucceeded = runsSucceeded && other.status == "succeeded";
    }
    if (combine && combine->state == "blocked" && runsFinished) {
      if (runsSucceeded) {
        combine->state = "waiting";
        say(label(*combine) + ": ready");
      } else {
        combine->state = "finished";
        combine->status = "skipped";
        say(label(*combine) + ": skipped, since a task of the job did not succeed");
      }
    }
    saveJob(job);
    if (jobDone(job) && !job.reported) {
      job.reported = true;
      std::string line = "job " + std::to_string(job.id) + " (" + job.name + ") is done";
      for (const std::string& file : jobResultFiles(job)) line += "; results: " + file;
      say(line);
    }
    Json::Value answer(Json::objectValue);
    answer["ok"] = true;
    return Reply::json(answer);
  }

  std::vector<std::string> jobResultFiles(const Job& job) const {
    std::vector<std::string> out;
    for (int id : job.tasks) {
      const Task& t = tasks.at(id);
      if (t.state != "finished") continue;
      if (job.block) {  // every file a block task sent
        for (const auto& [path, fileId] : t.files) out.push_back(files.at(fileId).file.string());
        continue;
      }
      const std::string wanted = job.preset == "sweep-demo" ? (t.kind == "combine" ? "summary.md" : "") : "results.json";
      if (wanted.empty()) continue;
      auto f = t.files.find(wanted);
      if (f != t.files.end()) out.push_back(files.at(f->second).file.string());
    }
    return out;
  }

  Reply taskRequest(const Request& r) {
    // /api/worker/v1/tasks/ID/ACTION
    const std::vector<std::string> parts = splitPath(r.path.substr(kApi.size() + 1));
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    if (parts.size() != 3 || parts[0] != "tasks") return Reply::error(404, "not_found", "No such endpoint.");
    const auto id = decimalNumber(parts[1]);
    Task* t = id && *id < 1000000000 ? heldTask(*w, static_cast<int>(*id)) : nullptr;
    if (!t) return unknownTask();
    const std::string& action = parts[2];
    if (action == "events") return events(*t, r);
    if (action == "output") return output(*t, r);
    if (action == "finish") return finish(*t, r);
    return Reply::error(404, "not_found", "The development server does not take " + action + " requests.");
  }

  Reply fileRequest(const Request& r) {
    // /api/worker/v1/jobs/JOB/files/FILE
    const std::vector<std::string> parts = splitPath(r.path.substr(kApi.size() + 1));
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    if (parts.size() != 4 || parts[0] != "jobs" || (parts[2] != "files" && parts[2] != "datafiles")) {
      return Reply::error(404, "not_found", "No such endpoint.");
    }
    const auto jobId = decimalNumber(parts[1]);
    const auto fileId = decimalNumber(parts[3]);
    if (parts[2] == "datafiles") return dataFileRequest(jobId, fileId);
    auto f = fileId && *fileId < 1000000000 ? files.find(static_cast<int>(*fileId)) : files.end();
    if (f == files.end() || !jobId || static_cast<std::uint64_t>(f->second.jobId) != *jobId) {
      return Reply::error(404, "not_found", "No such file in this job.");
    }
    std::ifstream in(f->second.file, std::ios::binary);
    if (!in) return Reply::error(404, "not_found", "The file is no longer stored.");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Reply::text(200, bytes, "application/octet-stream");
  }

  // One line whenever the update a worker reports changes.
  void showUpdate(Worker& w, const Json::Value& body) {
    const Json::Value& update = body["update"];
    std::string shown;
    if (update.isObject() && update["state"].isString() && update["message"].isString()) {
      shown = update["state"].asString() + ": " + update["message"].asString();
    }
    if (shown == w.updateShown) return;
    w.updateShown = shown;
    if (!shown.empty()) say("Worker " + std::to_string(w.id) + " update " + shown);
  }

  Reply updateBinary(const Request& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      Worker* w = authorised(r);
      if (!w) return unauthorised();
      say("Worker " + std::to_string(w->id) + " downloads the update for " + r.param("platform"));
    }
    return updates->binary(r);
  }

  // GET /jobs/JOB/datafiles/N: a file of a block job's dataset.
  Reply dataFileRequest(std::optional<std::uint64_t> jobId, std::optional<std::uint64_t> fileId) const {
    auto job = jobId && *jobId < 1000000000 ? jobs.find(static_cast<int>(*jobId)) : jobs.end();
    const DatasetFile* file = job != jobs.end() && job->second.block && fileId ? dataFile(*job->second.block, *fileId)
                                                                                : nullptr;
    if (!file) return Reply::error(404, "not_found", "No such data file in this job.");
    std::ifstream in(file->file, std::ios::binary);
    if (!in) return Reply::error(404, "not_found", "The data file cannot be read.");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Reply::text(200, bytes, "application/octet-stream");
  }

  Reply fallback(const Request& r) {
    if (r.path.rfind(kApi + "/", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!authorised(r)) return unauthorised();
    }
    return Reply::error(404, "not_found", "No route for " + r.method + " " + r.path + ".");
  }

  // Every handler forgets the requests the fake platform records: this server runs long.
  fake::Handler route(Reply (Impl::*member)(const Request&)) {
    return [this, member](const Request& r) {
      server->clearRequests();
      try {
        return (this->*member)(r);
      } catch (const std::exception& e) {
        say(std::string("Error while answering ") + r.method + " " + r.path + ": " + e.what());
        return Reply::error(500, "server_error", e.what());
      }
    };
  }
};

DevServer::DevServer(DevServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  if (d.options.stateFolder.empty()) throw std::runtime_error("The development server needs a state folder.");
  fs::create_directories(d.options.stateFolder);
  d.state = fs::canonical(d.options.stateFolder);
  ::chmod(d.state.c_str(), 0700);
  fs::create_directories(d.state / "jobs");
  d.settings = d.options.settings ? *d.options.settings : defaultSettings();
  if (!d.settings.isObject()) throw std::runtime_error("The settings must be a JSON object.");
  if (!d.settings["version"].isIntegral()) d.settings["version"] = 1;
  addDataFolders(d.settings, d.options.data);

  std::string code = d.options.pairingCode.empty() ? newPairingCode() : d.options.pairingCode;
  std::string normal;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    normal += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (normal.empty()) throw std::runtime_error("The pairing code is empty.");
  d.code = normal;

  d.updates = std::make_unique<UpdateOffers>(d.options.update);
  d.loadWorkers();
  d.addJobs();

  fake::FakePlatform::Options serverOptions;
  serverOptions.folder = (d.state / "server").string();
  serverOptions.recordBodyLimit = 0;
  serverOptions.port = d.options.port;
  fs::create_directories(serverOptions.folder);
  d.server = std::make_unique<fake::FakePlatform>(serverOptions);
  if (d.server->port() <= 0) throw std::runtime_error("Cannot listen on 127.0.0.1:" + std::to_string(d.options.port));

  d.server->on("GET", kApi + "/ping", d.route(&Impl::ping));
  d.server->on("POST", kApi + "/pair", d.route(&Impl::pair));
  d.server->on("POST", kApi + "/inventory", d.route(&Impl::inventory));
  d.server->on("POST", kApi + "/heartbeat", d.route(&Impl::heartbeat));
  d.server->on("POST", kApi + "/unpair", d.route(&Impl::unpair));
  d.server->on("POST", kApi + "/jobs/claim", d.route(&Impl::claim));
  d.server->onPrefix("POST", kApi + "/tasks/", d.route(&Impl::taskRequest));
  d.server->onPrefix("GET", kApi + "/jobs/", d.route(&Impl::fileRequest));
  d.server->on("GET", kApi + "/update/binary", d.route(&Impl::updateBinary));
  d.server->setDefault(d.route(&Impl::fallback));
  d.data = std::make_unique<DataArea>(
      d.options.data, d.state, *d.server,
      [&d](const Request& r) {
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.authorised(r) != nullptr;
      },
      [&d](const std::string& line) { d.say(line); });
  d.scans = std::make_unique<ScanArea>(
      d.options.scans, d.state, *d.server,
      [&d](const Request& r) {
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.authorised(r) != nullptr;
      },
      [&d](const std::string& line) { d.say(line); });
  d.data->setScanSource([&d] { return d.scans->handOut(); });

  Json::Value info(Json::objectValue);
  info["address"] = address();
  info["ca_file"] = caFile();
  info["pairing_code"] = pairingCode();
  writeFileAtomic(d.state / "devserver.json", toPrettyJson(info) + "\n", true);
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  if (impl_->server) impl_->server->stop();
}

std::string DevServer::address() const { return impl_->server->baseUrl(); }

std::string DevServer::stateFolder() const { return impl_->state.string(); }

std::string DevServer::caFile() const { return impl_->server->caFile(); }

std::size_t DevServer::acceptedConnections() const { return impl_->server->acceptedConnections(); }

std::string DevServer::pairingCode() const {
  const std::string& c = impl_->code;
  return c.size() == 8 ? c.substr(0, 4) + "-" + c.substr(4) : c;
}

bool DevServer::allJobsDone() const {
  if (impl_->data && !impl_->data->allTransfersFinished()) return false;
  if (impl_->scans && !impl_->scans->allScansFinished()) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& [id, job] : impl_->jobs) {
    if (!impl_->jobDone(job)) return false;
  }
  return true;
}

bool DevServer::anyTaskFailed() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& [id, t] : impl_->tasks) {
    if (t.state == "finished" && t.status != "succeeded") return true;
  }
  return false;
}

std::vector<std::string> DevServer::resultFiles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, job] : impl_->jobs) {
    for (const std::string& f : impl_->jobResultFiles(job)) out.push_back(f);
  }
  return out;
}

}  // namespace tarnix::devserver

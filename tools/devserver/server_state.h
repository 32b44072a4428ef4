#pragma once

// The development server's state and the handlers of its requests, shared by the files of its
// feature areas: pairing and heartbeats (workers.cpp), jobs and tasks (tasks.cpp), blueprint
// blocks (blocks.cpp) and updates (updates.cpp); the data and scan areas (data.cpp, scans.cpp)
// keep state of their own. dev_server.cpp starts the server and routes the requests.

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/dev_server.h"
#include "devserver/updates.h"
#include "fakeplatform/fake_platform.h"

namespace fs = std::filesystem;

namespace tarnix::devserver {

using Clock = std::chrono::steady_clock;
using fake::Reply;
using fake::Request;

inline const std::string kApi = "/api/worker/v1";

// "%Y-%m-%dT%H:%M:%SZ" of the current time.
std::string utcNow();
// Writes a file through a temporary file beside it.
void writeFileAtomic(const fs::path& path, const std::string& text, bool privateFile = false);
void appendLine(const fs::path& path, const std::string& line);
bool readJsonFile(const fs::path& path, Json::Value& out);
// The parts of a path between its "/" (empty parts included).
std::vector<std::string> splitPath(const std::string& path);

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
    bool cancelSent = false;     // the dashboard's cancel, in every events answer since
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

  // ---- the server itself (dev_server.cpp) ----

  void say(const std::string& line) const;
  fs::path jobFolder(int jobId) const { return state / "jobs" / std::to_string(jobId); }
  fs::path taskFolder(const Task& t) const { return jobFolder(t.jobId) / std::to_string(t.id); }
  fs::path workerFolder(int id) const { return state / "workers" / std::to_string(id); }
  std::string label(const Task& t) const;
  Reply fallback(const Request& r);
  // Every handler forgets the requests the fake platform records: this server runs long.
  fake::Handler route(Reply (Impl::*member)(const Request&));

  // ---- pairing and heartbeats (workers.cpp) ----

  void loadWorkers();
  void saveWorkers() const;
  // The worker whose token the request carries; nullptr when there is none.
  Worker* authorised(const Request& r);
  static Reply unauthorised();
  Reply ping(const Request&);
  Reply pair(const Request& r);
  Reply inventory(const Request& r);
  Reply heartbeat(const Request& r);
  Reply unpair(const Request& r);

  // ---- jobs and tasks (tasks.cpp) ----

  // job.json in the job's folder, written on every change of the job: a server started with
  // `resume` takes its jobs up from these files (loadJobs).
  void saveJob(const Job& job) const;
  // The jobs saved in the state folder; false when there are none. Throws std::runtime_error
  // when a job file cannot be taken up.
  bool loadJobs();
  bool loadTask(const Json::Value& item, int jobId, Task& t);
  // Job and task ids continue after those of earlier runs in the same state folder.
  void firstIds(int& jobId, int& taskId) const;
  void addJobs();
  // Claimed tasks not heard of for too long are handed out again.
  void requeueSilentTasks();
  Json::Value taskDocument(const Job& job, const Task& t) const;
  Reply claim(const Request& r);
  // The task of a request under /tasks/ID/..., when this worker runs it.
  Task* heldTask(const Worker& w, int taskId);
  static Reply unknownTask();
  Reply events(Task& t, const Request& r);
  Reply output(Task& t, const Request& r);
  bool jobDone(const Job& job) const;
  Reply finish(Task& t, const Request& r);
  // POST /tasks/ID/delivered: a file the task delivered into a shared folder of its machine.
  Reply delivered(Task& t, const Request& r);
  std::vector<std::string> jobResultFiles(const Job& job) const;
  Reply taskRequest(const Request& r);
  Reply fileRequest(const Request& r);

  // ---- blueprint blocks (blocks.cpp) ----

  void addBlockJob(int& jobId, int& taskId);
  // GET /jobs/JOB/datafiles/N: a file of a block job's dataset.
  Reply dataFileRequest(std::optional<std::uint64_t> jobId, std::optional<std::uint64_t> fileId) const;

  // ---- data and scans (data.cpp, scans.cpp) ----

  // The dashboard data folders with their transfers, and the dataset scans of them.
  void startDataArea();
  void startScanArea();

  // ---- updates (updates.cpp) ----

  // One line whenever the update a worker reports changes.
  void showUpdate(Worker& w, const Json::Value& body);
  Reply updateBinary(const Request& r);
};

}  // namespace tarnix::devserver

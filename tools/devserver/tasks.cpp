// Jobs and tasks: the jobs the server was started with, claims, the events, result files and
// finish of each task, and the result files served to the combine step.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>

#include "config/json.h"
#include "devserver/server_state.h"

namespace tarnix::devserver {

// Writes the job and each task it lists to job.json, in the fields loadTask reads back: status
// only when set, worker_id only when nonzero, exit code and error only once finished. Every id in
// job.tasks must be in `tasks`, and every file id of a task must be in `files`, or at() throws.
void DevServer::Impl::saveJob(const Job& job) const {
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
    // What a restarted server needs to take the task up where it was.
    item["count"] = t.count;
    if (t.state == "finished") {
      item["exit_code"] = t.exitCode;
      item["error"] = t.error;
    }
    if (!t.files.empty()) {
      Json::Value& list = item["files"] = Json::Value(Json::arrayValue);
      for (const auto& [path, fileId] : t.files) {
        Json::Value file(Json::objectValue);
        file["id"] = fileId;
        file["path"] = path;
        // Written as UInt64 so that loadTask's isUInt64 check accepts it when the server is
        // restarted.
        file["size"] = Json::UInt64(files.at(fileId).size);
        list.append(file);
      }
    }
    doc["tasks"].append(item);
  }
  // Only a flag is kept for a block job: loadJobs rebuilds its content from the --block option of
  // the new run.
  if (job.block) doc["block"] = true;
  doc["reported"] = job.reported;
  writeFileAtomic(jobFolder(job.id) / "job.json", toPrettyJson(doc) + "\n");
}

namespace {

// A whole number member within limits, or nullopt.
std::optional<int> intMember(const Json::Value& doc, const char* name, int low, int high) {
  const Json::Value& v = jsonMember(doc, name);
  // Both limits are inclusive, and a value that is not an int gives nullopt, just like one out of
  // range.
  if (!v.isInt() || v.asInt() < low || v.asInt() > high) return std::nullopt;
  return v.asInt();
}

}  // namespace

// Rebuilds one task from a job.json item and registers its files in `files`. False when id, index
// or count is missing or out of range, when the state is unknown, or when any file entry is bad. A
// false leaves `t` partly filled, and loadJobs then throws.
bool DevServer::Impl::loadTask(const Json::Value& item, int jobId, Task& t) {
  const auto id = intMember(item, "id", 1, 100000000);
  const auto index = intMember(item, "index", 0, 100000000);
  const auto count = intMember(item, "count", 1, 100000000);
  static const std::set<std::string> kStates = {"waiting", "blocked", "running", "finished"};
  const std::string state = jsonText(item, "state");
  // The tests check that each optional is present, not its value, so an index of 0 passes.
  if (!id || !index || !count || !kStates.count(state)) return false;
  t.id = *id;
  t.jobId = jobId;
  t.index = *index;
  t.count = *count;
  t.kind = jsonText(item, "kind", "run");
  t.state = state;
  // Attempt and worker fall back to 0 instead of failing the task.
  t.attempt = intMember(item, "attempt", 0, 1000000).value_or(0);
  t.status = jsonText(item, "status");
  t.workerId = intMember(item, "worker_id", 0, 100000000).value_or(0);
  t.exitCode = jsonInt(item, "exit_code", 0);
  t.error = jsonText(item, "error");
  // A running task's worker may still be at it: it has the task time-out from now.
  t.lastContact = Clock::now();
  for (const Json::Value& file : jsonMember(item, "files")) {
    const auto fileId = intMember(file, "id", 1, 1000000000);
    const std::string path = jsonText(file, "path");
    // One file entry whose path fails isSafeRelativePath, or whose size is not an unsigned 64-bit
    // number, makes the whole task unreadable.
    if (!fileId || !isSafeRelativePath(path) || !jsonMember(file, "size").isUInt64()) return false;
    t.files[path] = *fileId;
    // The stored location is rebuilt from the task folder, where output() places each file.
    files[*fileId] = StoredFile{*fileId, jobId, t.id, path, jsonMember(file, "size").asUInt64(), taskFolder(t) / "files" / path};
    // New uploads must not reuse a loaded id. With files 3 and 7 loaded, nextFileId becomes at
    // least 8.
    nextFileId = std::max(nextFileId, *fileId + 1);
  }
  return true;
}

// Takes up each numbered entry of STATE/jobs whose job.json reads as an object, and silently skips
// the rest. A missing jobs folder sets `ec`, the loop sees nothing and the result is false. A task
// that cannot be read throws instead of being skipped.
bool DevServer::Impl::loadJobs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state / "jobs", ec)) {
    const auto id = decimalNumber(entry.path().filename().string(), 6);
    Json::Value doc;
    if (!id || !readJsonFile(entry.path() / "job.json", doc) || !doc.isObject()) continue;
    Job job;
    job.id = static_cast<int>(*id);
    job.name = doc.get("name", "").asString();
    job.preset = doc.get("preset", "").asString();
    job.params = doc["params"];
    job.reported = doc.get("reported", false).asBool();
    // The block content comes from the current --block option, not from the state folder, so a
    // block job cannot be resumed without it.
    if (doc.get("block", false).asBool()) {
      if (!options.block) {
        throw std::runtime_error("Job " + std::to_string(job.id) + " of the state folder runs a block: start with its --block option again.");
      }
      job.block = std::make_shared<const BlockJobContent>(loadBlockJob(*options.block));
    }
    for (const Json::Value& item : doc["tasks"]) {
      Task t;
      if (!loadTask(item, job.id, t)) {
        throw std::runtime_error("The job file " + (entry.path() / "job.json").string() + " has a task the server cannot read.");
      }
      // Tasks are keyed by id, so a task id that appears again in a later job file replaces the
      // earlier task.
      tasks[t.id] = t;
      job.tasks.push_back(t.id);
    }
    jobs[job.id] = job;
  }
  for (const auto& [id, job] : jobs) say("job " + std::to_string(id) + " (" + job.name + ") taken up from the state folder");
  return !jobs.empty();
}

void DevServer::Impl::firstIds(int& jobId, int& taskId) const {
  jobId = 1;
  taskId = 1;
  std::error_code ec;
  // Only folder names count, not job.json, so a job folder without a readable file still reserves
  // its id. Folders jobs/2/5 and jobs/4/9 give jobId 5 and taskId 10. Task ids are counted over
  // all job folders, so they are global.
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

// Creates the jobs asked for on the command line, in the order sweep, block, benchmark. All three
// share the same job and task counters, which continue after firstIds.
void DevServer::Impl::addJobs() {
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
    // Runs one more time than s.tasks. With s.tasks = 3 it makes run tasks with index 0, 1 and 2,
    // each with count 3. The fourth pass makes the combine step: index 0, count 1, blocked until
    // finish() releases it.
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
    // A single task with the Task defaults: kind run, state waiting, index 0, count 1.
    Task t;
    t.id = taskId++;
    t.jobId = job.id;
    tasks[t.id] = t;
    job.tasks.push_back(t.id);
    jobs[job.id] = job;
    saveJob(job);
  }
}

// Running tasks that have been silent longer than the time-out go back to waiting, and their
// worker is cleared. The attempt is kept, so the next claim raises it. A late request from the old
// worker then fails heldTask, because the task's worker id no longer matches. Callers hold the
// mutex.
void DevServer::Impl::requeueSilentTasks() {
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

// Builds the document a worker gets for a task. The GPU count, run-time limit and preset version
// are fixed values.
Json::Value DevServer::Impl::taskDocument(const Job& job, const Task& t) const {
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
  // Each results.json or results.csv of a run task becomes an input, numbered by part. A part with
  // index 2 gets part 3.
  if (t.kind == "combine") {
    // Every result file of the run tasks, each under its own part folder.
    for (int id : job.tasks) {
      const Task& part = tasks.at(id);
      if (part.kind == "combine") continue;
      for (const auto& [path, fileId] : part.files) {
        // When the path has no '/', npos + 1 wraps to 0 and the whole path is the name.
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
  // A block job replaces the preset and all inputs with the block's own, so any inputs collected
  // above are dropped.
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

// Hands out at most one task: the first waiting task, in job id order and then task order, of a
// job this worker takes. Block jobs are taken when claimOffersBlocks accepts the body, and others
// when their preset is among "presets". Blocked and finished tasks are passed over. Silent tasks
// are requeued first, so an expired task can go out in this same claim.
Reply DevServer::Impl::claim(const Request& r) {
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
      // Per-attempt state starts over: the display, the stored events sequence and the cancel are
      // all decided again for the new attempt.
      t.state = "running";
      t.attempt += 1;
      t.workerId = w->id;
      t.lastContact = Clock::now();
      t.shownStatus.clear();
      t.shownProgress = -1;
      t.shownNote.clear();
      t.storedSeq = 0;
      t.cancelSent = false;
      const Json::Value doc = taskDocument(job, t);
      writeFileAtomic(taskFolder(t) / "task.json", toPrettyJson(doc) + "\n");
      saveJob(job);
      say(label(t) + ": handed to worker " + std::to_string(w->id) + " (attempt " + std::to_string(t.attempt) + ")");
      return Reply::json(doc);
    }
  }
  // When nothing is waiting, the answer is still a 200, with a null task and a reason.
  Json::Value answer(Json::objectValue);
  answer["task"] = Json::Value();
  answer["reason"] = "no_task";
  answer["message"] = "No task is waiting.";
  return Reply::json(answer);
}

// Only a running task held by this worker is returned. Each request that reaches it counts as
// contact, which keeps requeueSilentTasks away.
auto DevServer::Impl::heldTask(const Worker& w, int taskId) -> Task* {
  auto it = tasks.find(taskId);
  if (it == tasks.end() || it->second.state != "running" || it->second.workerId != w.id) return nullptr;
  it->second.lastContact = Clock::now();
  return &it->second;
}

Reply DevServer::Impl::unknownTask() {
  return Reply::error(404, "not_found", "This task is not running on this worker.");
}

Reply DevServer::Impl::events(Task& t, const Request& r) {
  const Json::Value body = r.json();
  if (!body.isObject()) return Reply::error(400, "bad_json", "The events batch must be a JSON object.");
  const fs::path folder = taskFolder(t);
  fs::create_directories(folder);
  // Every batch is appended to events.jsonl as it arrives, repeats included. Only log.txt is kept
  // free of duplicates.
  appendLine(folder / "events.jsonl", toCompactJson(body));
  // Lines of a batch sent again are kept once.
  const std::int64_t seq = body["seq"].isIntegral() ? body["seq"].asInt64() : 0;
  const bool content = (body["logs"].isArray() && !body["logs"].empty()) ||
                       (body["telemetry"].isArray() && !body["telemetry"].empty());
  // The batch's logs go to log.txt only when its seq is above the stored one and it carries logs
  // or telemetry. A resent seq 4 after seq 4 is skipped. Because storedSeq starts at 0, a batch
  // with no seq or seq 0 is never stored. A batch with only telemetry still moves storedSeq
  // forward.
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
  // A console line is printed only on a change. Progress is shown when it is 0 or more, otherwise
  // the status if it changed. A change of the note alone, without progress, is recorded without a
  // line.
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
  // With the cancelRunning option, cancel is set at the first batch reporting "running". From then
  // on every answer carries it.
  if (options.cancelRunning && status == "running" && !t.cancelSent) {
    t.cancelSent = true;
    say(label(t) + ": cancel sent");
  }
  answer["cancel"] = t.cancelSent;
  return Reply::json(answer);
}

// Stores one result file whose bytes the fake platform has already collected under the upload key.
// Without an offset, the body is the whole file. With an offset, the upload is chunked and only
// the final chunk stores the file.
Reply DevServer::Impl::output(Task& t, const Request& r) {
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
    // A chunk may not start past what has arrived. With 1000 bytes received, offset 1200 is
    // refused, while offset 1000 or less is accepted.
    if (!o || *o > received) {
      Json::Value body(Json::objectValue);
      body["ok"] = false;
      body["error"] = "bad_offset";
      body["message"] = "Expected offset " + std::to_string(received) + " or less, got " + r.param("offset") + ".";
      return Reply::json(body, 400);
    }
    offset = *o;
    // Chunks that are not final are acknowledged without touching the task's files.
    if (r.param("final") != "1") {
      Json::Value body(Json::objectValue);
      body["ok"] = true;
      return Reply::json(body);
    }
    auto declared = decimalNumber(r.param("size"));
    // The declared size must match where this chunk ends. With offset 1000 and a body of 500
    // bytes, size must be 1500.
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
  // After the move, the file is cut or extended to `size`, so it ends up exactly the length that
  // was checked above.
  if (!ec) fs::resize_file(target, size, ec);
  if (ec) return Reply::error(500, "store_failed", "Cannot store " + path + ": " + ec.message());

  // Sending the same path again keeps its file id and replaces its stored record, so combine
  // inputs and the ids in job.json stay the same.
  int fileId = 0;
  auto known = t.files.find(path);
  if (known != t.files.end()) {
    fileId = known->second;
  } else {
    fileId = nextFileId++;
    t.files[path] = fileId;
  }
  files[fileId] = StoredFile{fileId, t.jobId, t.id, path, size, target};
  saveJob(jobs.at(t.jobId));
  say(label(t) + ": received " + path + " (" + std::to_string(size) + " bytes)");
  Json::Value body(Json::objectValue);
  body["ok"] = true;
  return Reply::json(body);
}

// The report is only logged and printed. No file is registered, so delivered files appear neither
// in the combine inputs nor in jobResultFiles.
Reply DevServer::Impl::delivered(Task& t, const Request& r) {
  const Json::Value body = r.json();
  if (!body.isObject() || !body["path"].isString() || !body["size"].isUInt64()) {
    return Reply::error(400, "bad_json", "The delivery report must be a JSON object with a path and a size.");
  }
  appendLine(taskFolder(t) / "delivered.jsonl", toCompactJson(body));
  say(label(t) + ": delivered " + body["path"].asString() + " (" + std::to_string(body["size"].asUInt64()) + " bytes)");
  Json::Value answer(Json::objectValue);
  answer["ok"] = true;
  return Reply::json(answer);
}

bool DevServer::Impl::jobDone(const Job& job) const {
  // True for a job with no tasks, since all_of over an empty range is true.
  return std::all_of(job.tasks.begin(), job.tasks.end(),
                     [&](int id) { return tasks.at(id).state == "finished"; });
}

// Records the finish of a running task held by this worker; a missing exit code is stored as -1.
// It then decides the combine step. For example, with three run tasks of which two succeeded and
// the last finishes "failed", the combine step is marked skipped and finished, so the job is done.
Reply DevServer::Impl::finish(Task& t, const Request& r) {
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
  // Only a blocked combine step is changed, so later finishes, the combine step's own included,
  // leave the decision as it was.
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
  // `reported` makes the done line with its result files print once per job.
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

// The result files of finished tasks. A block job gives every file its tasks sent. A sweep-demo
// job gives only the combine step's summary.md. Any other preset gives each task's results.json,
// found only at the top of the task's files.
std::vector<std::string> DevServer::Impl::jobResultFiles(const Job& job) const {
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

Reply DevServer::Impl::taskRequest(const Request& r) {
  // /api/worker/v1/tasks/ID/ACTION
  const std::vector<std::string> parts = splitPath(r.path.substr(kApi.size() + 1));
  std::lock_guard<std::mutex> lock(mutex);
  Worker* w = authorised(r);
  // Authorisation is checked before the path's shape, so a request without a valid token gets the
  // unauthorised reply for any path.
  if (!w) return unauthorised();
  if (parts.size() != 3 || parts[0] != "tasks") return Reply::error(404, "not_found", "No such endpoint.");
  const auto id = decimalNumber(parts[1]);
  // Ids of 1000000000 or more are refused before the cast to int.
  Task* t = id && *id < 1000000000 ? heldTask(*w, static_cast<int>(*id)) : nullptr;
  if (!t) return unknownTask();
  const std::string& action = parts[2];
  if (action == "events") return events(*t, r);
  if (action == "output") return output(*t, r);
  if (action == "finish") return finish(*t, r);
  if (action == "delivered") return delivered(*t, r);
  return Reply::error(404, "not_found", "The development server does not take " + action + " requests.");
}

// Serves a stored result file, read whole into memory, to an authorised worker. /jobs/3/files/17
// is served only when file 17 belongs to job 3. Data files go to dataFileRequest unchecked here.
Reply DevServer::Impl::fileRequest(const Request& r) {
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

}  // namespace tarnix::devserver

// The development server as a program: pairing, the token check, heartbeats, claims
// whose documents the worker can read, events, uploads, the combine step's inputs and
// its end when the jobs are done.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <memory>

#include "config/config.h"
#include "config/json.h"
#include "jobs/job_document.h"
#include "net/api_client.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;

namespace fs = std::filesystem;

namespace {

// A running development server with its printed address, CA file and pairing code.
struct Server {
  // Declared before process, so it is destroyed after it: the server process is torn down before
  // its state folder is removed.
  TempDir dir;
  // Held by pointer so the constructor can start the process only after it has prepended the state
  // argument.
  std::unique_ptr<WatchedProcess> process;
  std::string address, caFile, code;

  // Each test server gets its own state folder under the temp folder. A caller's own --state comes
  // after this one on the command line.
  explicit Server(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", dir.file("state")});
    process = std::make_unique<WatchedProcess>(TARNIX_DEVSERVER_BIN, args);
    // The three lines are awaited in this order: code, address, CA file. A line that never appears
    // leaves an empty string, and only the code is checked here.
    code = process->waitForLine("Pairing code: ").value_or("");
    address = process->waitForLine("Address: ").value_or("");
    caFile = process->waitForLine("CA file: ").value_or("");
    EXPECT_FALSE(code.empty()) << process->out() << process->err();
  }

  // state("") yields the state folder itself, which the resume test hands to a second server.
  std::string state(const std::string& rel) const { return dir.file("state/" + rel); }

  // The default empty token gives an unpaired client, as ping and pair use.
  WorkerConfig config(const std::string& token = "") const {
    WorkerConfig c;
    c.server = address;
    c.ca_bundle = caFile;
    c.token = token;
    return c;
  }
};

Json::Value hostDetails() {
  Json::Value d(Json::objectValue);
  d["hostname"] = "testbox";
  d["version"] = "0.13.2";
  return d;
}

// Pairs and returns the token.
std::string pairWith(const Server& s, const std::string& code) {
  WorkerConfig c = s.config();
  ApiClient api(c);
  ApiResult r = api.pair(code, hostDetails());
  // A failed pairing is only EXPECTed. The missing token then reads as an empty string, and the
  // calls that follow are refused.
  EXPECT_TRUE(r.ok()) << r.status << " " << r.failureText();
  return r.body["token"].asString();
}

// Two slots and the given preset codes. The server hands out only tasks whose preset is in this
// list, as the benchmark test shows.
net::ClaimRequest claimOf(std::vector<std::string> presets) {
  net::ClaimRequest c;
  c.slots = 2;
  c.presets = std::move(presets);
  return c;
}

// A negative progress leaves the field out, as for a task that is still starting. seq numbers the
// batch, and msg_since is always 0.
Json::Value eventsBatch(int seq, int progress, const std::string& note, const std::vector<std::string>& lines) {
  Json::Value b(Json::objectValue);
  b["seq"] = seq;
  b["msg_since"] = 0;
  b["status"] = "running";
  if (progress >= 0) b["progress"] = progress;
  b["note"] = note;
  b["logs"] = Json::Value(Json::arrayValue);
  for (const auto& l : lines) {
    Json::Value item(Json::objectValue);
    item["stream"] = "stdout";
    item["line"] = l;
    b["logs"].append(item);
  }
  return b;
}

// The exit code follows from the status: 0 only for "succeeded" and 1 otherwise. The server echoes
// it, as in "canceled (exit code 1)".
Json::Value finishBody(const std::string& status, const std::vector<std::pair<std::string, std::uint64_t>>& outputs) {
  Json::Value f(Json::objectValue);
  f["status"] = status;
  f["exit_code"] = status == "succeeded" ? 0 : 1;
  f["outputs"] = Json::Value(Json::arrayValue);
  for (const auto& [path, size] : outputs) {
    Json::Value o(Json::objectValue);
    o["path"] = path;
    // Sizes are stored as UInt64 so outputs above the 32-bit range can be reported.
    o["size_bytes"] = Json::UInt64(size);
    f["outputs"].append(o);
  }
  return f;
}

}  // namespace

TEST(DevServer, PairingAndTheTokenCheck) {
  Server s({"--sweep", "1"});
  ASSERT_FALSE(s.code.empty());
  // rfind with position 0 is a prefix test: the server listens on loopback over HTTPS.
  EXPECT_EQ(s.address.rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(fs::exists(s.caFile));

  WorkerConfig anonymous = s.config();
  ApiClient api(anonymous);
  // Ping needs no token; the client here was built with an empty one.
  ApiResult ping = api.ping();
  ASSERT_TRUE(ping.ok()) << ping.failureText();
  EXPECT_EQ(ping.body["platform"].asString(), "tarnix-devserver");
  EXPECT_EQ(ping.body["api"].asInt(), 1);

  // Wrong codes are refused; the printed one works in lower case, without its dash.
  for (const std::string& wrong : {std::string("ZZZZ-ZZZZ"), std::string(""), std::string("twk_guess")}) {
    ApiResult r = api.pair(wrong, hostDetails());
    EXPECT_FALSE(r.ok()) << wrong;
    EXPECT_TRUE(r.body["token"].isNull());
  }
  // The code is made the way a user might type it: for example "ABCD-EFGH" becomes "abcdefgh",
  // which the server must still accept.
  std::string typed = s.code;
  typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ApiResult paired = api.pair(typed, hostDetails());
  ASSERT_TRUE(paired.ok()) << paired.failureText();
  const std::string token = paired.body["token"].asString();
  EXPECT_EQ(token.rfind("twk_", 0), 0u);
  // At least 40 characters, counting the "twk_" prefix.
  EXPECT_GE(token.size(), 40u);
  EXPECT_GT(paired.body["worker"]["id"].asInt(), 0);
  EXPECT_FALSE(paired.body["worker"]["name"].asString().empty());
  EXPECT_FALSE(paired.body["worker"]["organization"].asString().empty());
  // A second pairing gets another token.
  EXPECT_NE(pairWith(s, s.code), token);

  // Every request that needs a token: without one, with a wrong one, and with the right one.
  struct Call {
    std::string method, path;
  };
  // The ids in these paths are arbitrary, since every call is expected to answer 401 whatever it
  // names.
  const std::vector<Call> calls = {{"POST", "/heartbeat"},     {"POST", "/inventory"},
                                   {"POST", "/jobs/claim"},    {"POST", "/tasks/1/events"},
                                   {"POST", "/tasks/1/finish"}, {"GET", "/jobs/1/files/1"},
                                   {"POST", "/unpair"},        {"GET", "/data/requests?role=0"}};
  // Three bad tokens: none, a made-up one with the right prefix, and the real token plus one
  // character. The last shows the whole token is compared, not just a prefix.
  for (const std::string& bad : {std::string(""), std::string("twk_notatoken"), token + "x"}) {
    WorkerConfig c = s.config(bad);
    ApiClient client(c);
    for (const Call& call : calls) {
      // Empty objects serve as bodies, because the refusal must come whatever the body holds.
      ApiResult r = call.method == "GET" ? client.getJson(call.path) : client.postJson(call.path, Json::objectValue);
      EXPECT_EQ(r.status, 401) << call.path << " with '" << bad << "'";
    }
    EXPECT_EQ(client.uploadOutput(1, "results.csv", "x").status, 401);
  }
  // The token never shows in full on the console; only its hash is stored.
  EXPECT_EQ(s.process->out().find(token), std::string::npos);
  // The stored workers file must not contain the raw token.
  EXPECT_EQ(readFile(s.state("workers.json")).find(token), std::string::npos);

  // After unpairing, the token is refused.
  WorkerConfig c = s.config(token);
  ApiClient worker(c);
  net::HeartbeatAnswer answer;
  // A heartbeat succeeds first, so the later 401 is due to unpairing and not to the client.
  EXPECT_TRUE(worker.heartbeat(Json::objectValue, answer).ok());
  EXPECT_TRUE(worker.unpair().ok());
  EXPECT_EQ(worker.heartbeat(Json::objectValue, answer).status, 401);
}

TEST(DevServer, HeartbeatSettingsAndInventory) {
  TempDir files;
  // Settings at version 7 with three slots, which the heartbeat answer must carry.
  writeFile(files.file("settings.json"), R"({"version": 7, "presets": ["sweep-demo"], "slots": 3, "paused": false})");
  Server s({"--settings", files.file("settings.json"), "--heartbeat-seconds", "15"});
  WorkerConfig c = s.config(pairWith(s, s.code));
  ApiClient api(c);

  net::HeartbeatAnswer answer;
  Json::Value body(Json::objectValue);
  // Reporting version 0, which differs from the server's 7, makes the server send its settings.
  body["settings_version"] = 0;
  ASSERT_TRUE(api.heartbeat(body, answer).ok());
  EXPECT_EQ(answer.heartbeat_seconds, 15);
  // A worker that has sent no inventory yet is asked for one.
  EXPECT_TRUE(answer.send_inventory);
  EXPECT_EQ(answer.settings["version"].asInt(), 7);
  EXPECT_EQ(answer.settings["slots"].asInt(), 3);

  Json::Value inventory(Json::objectValue);
  inventory["accelerators"] = Json::Value(Json::arrayValue);
  // One accelerator entry; the server answers with the count it took in.
  inventory["accelerators"].append(Json::objectValue);
  ApiResult sent = api.sendInventory(inventory);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent.body["accelerators"].asInt(), 1);

  // Settings in force and the inventory known: neither is asked for again.
  body["settings_version"] = 7;
  ASSERT_TRUE(api.heartbeat(body, answer).ok());
  EXPECT_FALSE(answer.send_inventory);
  EXPECT_TRUE(answer.settings.isNull());
  // Worker 1 is the only worker paired on this fresh server, so its files sit under workers/1.
  EXPECT_TRUE(fs::exists(s.state("workers/1/inventory.json")));
  EXPECT_TRUE(fs::exists(s.state("workers/1/heartbeat.json")));
}

TEST(DevServer, DefaultSettingsOfferBothPresets) {
  Server s({});
  WorkerConfig c = s.config(pairWith(s, s.code));
  ApiClient api(c);
  net::HeartbeatAnswer answer;
  ASSERT_TRUE(api.heartbeat(Json::objectValue, answer).ok());
  // The compact writer emits object keys in sorted order, which this exact string relies on.
  EXPECT_EQ(toCompactJson(answer.settings), R"({"presets":["gpu-benchmark","sweep-demo"],"slots":2,"version":1})");
  // No jobs: nothing to claim.
  ApiResult claim = api.claim(claimOf({"gpu-benchmark", "sweep-demo"}));
  ASSERT_TRUE(claim.ok());
  EXPECT_FALSE(claim.body["task"].isObject());
}

TEST(DevServer, TaskEventsChunkedUploadAndFinish) {
  // The 7 given here reaches the task as its duration_s parameter.
  Server s({"--benchmark", "--benchmark-duration", "7"});
  WorkerConfig c = s.config(pairWith(s, s.code));
  ApiClient api(c);

  // A worker that does not offer the preset gets nothing.
  ApiResult none = api.claim(claimOf({"sweep-demo"}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.body["task"].isObject());

  ApiResult claimed = api.claim(claimOf({"gpu-benchmark", "sweep-demo"}));
  ASSERT_TRUE(claimed.ok()) << claimed.failureText();
  ASSERT_TRUE(claimed.body["task"].isObject());
  JobSpec spec;
  // parseJobSpec turns the claim answer into the spec a worker would run.
  ASSERT_TRUE(parseJobSpec(claimed.body, spec));
  EXPECT_EQ(spec.presetCode, "gpu-benchmark");
  EXPECT_EQ(spec.params["duration_s"].asInt(), 7);
  EXPECT_EQ(spec.params["precision"].asString(), "fp32");
  EXPECT_EQ(spec.kind, "run");
  EXPECT_EQ(spec.attempt, 1);
  // Defaults for a single benchmark task: first attempt, every output uploaded, no inputs.
  EXPECT_EQ(spec.upload, UploadPolicy::All);
  EXPECT_TRUE(spec.inputs.empty());
  const int taskId = spec.taskId;

  // The only task is out.
  EXPECT_FALSE(api.claim(claimOf({"gpu-benchmark"})).body["task"].isObject());

  ASSERT_TRUE(api.postEvents(taskId, eventsBatch(1, 45, "CPU compute on 2 threads", {"hello", "world"})).ok());
  // The same batch sent again with seq 1 is accepted, and log.txt below shows its lines were
  // written only once.
  ApiResult again = api.postEvents(taskId, eventsBatch(1, 45, "CPU compute on 2 threads", {"hello", "world"}));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.body["cancel"].asBool());
  // Still seq 1, but with a new progress. The 70% console line below shows the progress is taken
  // even though the seq repeats.
  ASSERT_TRUE(api.postEvents(taskId, eventsBatch(1, 70, "Memory bandwidth", {})).ok());
  const std::string taskDir = "jobs/" + std::to_string(spec.jobId) + "/" + std::to_string(taskId);
  // Log lines are stored as "<stream>: <line>".
  EXPECT_EQ(readFile(s.state(taskDir + "/log.txt")), "stdout: hello\nstdout: world\n");
  // The console line takes the form "job <id> task <n>/<count>: <progress>% <note>", awaited for
  // up to 5 seconds.
  ASSERT_TRUE(s.process->waitForLine("job " + std::to_string(spec.jobId) + " task 1/1: 70% Memory bandwidth", 5));
  EXPECT_NE(s.process->out().find("task 1/1: 45% CPU compute on 2 threads\n"), std::string::npos);

  // A file of 200,000 bytes in chunks of 64 KiB (four requests), and a small one in one request.
  std::string big;
  // Counting "0,1,2,..." until at least 200,000 bytes, then cutting to exactly that, gives content
  // that does not repeat, so a misplaced chunk would show.
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + ",";
  big.resize(200000);
  TempDir local;
  writeFile(local.file("big.bin"), big);
  // An empty return means success. With 65536-byte chunks, 3 × 65536 = 196608, and the remaining
  // 3392 bytes go in a fourth request.
  EXPECT_EQ(api.uploadFile("/tasks/" + std::to_string(taskId) + "/output?path=outputs%2Fbig.bin", local.file("big.bin"), {}, 65536), "");
  // The path is URL-encoded in the query, where %2F is "/", so the file lands under
  // files/outputs/.
  ASSERT_TRUE(api.postBytes("/tasks/" + std::to_string(taskId) + "/output?path=results.json", "{}\n").ok());
  EXPECT_EQ(readFile(s.state(taskDir + "/files/outputs/big.bin")), big);
  EXPECT_EQ(readFile(s.state(taskDir + "/files/results.json")), "{}\n");

  // Offsets past what arrived, wrong sizes and paths that leave the folder are refused.
  const std::string out = "/tasks/" + std::to_string(taskId) + "/output?path=";
  // Offset 10 on a file that has received nothing is refused.
  EXPECT_EQ(api.postBytes(out + "x.bin&offset=10", "abc").status, 400);
  // final=1 claims 5 bytes while only 3 arrived, so the request is refused.
  EXPECT_EQ(api.postBytes(out + "y.bin&offset=0&final=1&size=5", "abc").status, 400);
  // Parent steps, an absolute path, a backslash (%5C) and an empty path are all refused with 400.
  for (const char* bad : {"..%2Fescape.txt", "%2Fabs.txt", "a%2F..%2F..%2Fb", "a%5Cb", ""}) {
    EXPECT_EQ(api.postBytes(out + bad, "abc").status, 400) << bad;
  }
  // The rejected escape must not have written anything outside the task's folder.
  EXPECT_FALSE(fs::exists(s.state("jobs/escape.txt")));

  ASSERT_TRUE(api.finishTask(taskId, finishBody("succeeded", {{"outputs/big.bin", big.size()}, {"results.json", 3}})).ok());
  Json::Value finish;
  // finish.json in the task folder records the finish body as sent.
  ASSERT_TRUE(parseJson(readFile(s.state(taskDir + "/finish.json")), finish));
  EXPECT_EQ(finish["status"].asString(), "succeeded");
  // The task is over: its events are no longer taken.
  EXPECT_EQ(api.postEvents(taskId, eventsBatch(2, 100, "Done", {})).status, 404);
  EXPECT_EQ(api.postEvents(9999, eventsBatch(1, 1, "", {})).status, 404);
  // "exit code 0" comes from finishBody for a succeeded task.
  ASSERT_TRUE(s.process->waitForLine("job " + std::to_string(spec.jobId) + " task 1/1: succeeded (exit code 0)", 5));
}

TEST(DevServer, SweepCombineInputsAndExitWhenDone) {
  // 12 scenarios of 3 trials each, split over 2 run tasks, then one combine step, after which the
  // server exits.
  Server s({"--sweep", "2", "--scenarios", "12", "--trials", "3", "--exit-when-done"});
  WorkerConfig c = s.config(pairWith(s, s.code));
  ApiClient api(c);
  // The worker name is fixed and the sweep uses a single thread; each run below sets its own
  // working folder.
  const ProcessOptions quiet{{{"TARNIX_WORKER_NAME", "testbox"}, {"TARNIX_SWEEP_THREADS", "1"}}, "", "", 60};

  // Both sweep tasks: run, upload, finish. The combine step is not out before both are done.
  std::vector<int> runTasks;
  for (int k = 0; k < 2; ++k) {
    // Both run tasks are claimed before either finishes. Their index goes 0 then 1, with a count
    // of 2.
    ApiResult claimed = api.claim(claimOf({"gpu-benchmark", "sweep-demo"}));
    ASSERT_TRUE(claimed.body["task"].isObject()) << toCompactJson(claimed.body);
    JobSpec spec;
    ASSERT_TRUE(parseJobSpec(claimed.body, spec));
    EXPECT_EQ(spec.presetCode, "sweep-demo");
    EXPECT_EQ(spec.kind, "run");
    EXPECT_EQ(spec.index, k);
    EXPECT_EQ(spec.count, 2);
    runTasks.push_back(spec.taskId);
  }
  // With both run tasks out and none finished, nothing is claimable, the combine step included.
  EXPECT_FALSE(api.claim(claimOf({"sweep-demo"})).body["task"].isObject());
  for (int k = 0; k < 2; ++k) {
    TempDir folder;
    ProcessOptions o = quiet;
    o.workingFolder = folder.path();
    // Runs share k of the sweep with the worker's own task command in a fresh folder. Its two
    // files are then uploaded as the outputs of the task claimed with index k.
    ProcessOutput r = runWorker({"task", "sweep", "--index", std::to_string(k), "--count", "2", "--scenarios", "12",
                                 "--trials", "3"},
                                o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"results.csv", "results.json"}) {
      EXPECT_TRUE(api.uploadOutput(runTasks[static_cast<std::size_t>(k)], name, readFile(folder.file(name))).ok());
    }
    ASSERT_TRUE(api.finishTask(runTasks[static_cast<std::size_t>(k)], finishBody("succeeded", {})).ok());
  }

  // Only after both run tasks have finished is the combine step handed out.
  ApiResult claimed = api.claim(claimOf({"sweep-demo"}));
  ASSERT_TRUE(claimed.body["task"].isObject());
  JobSpec combine;
  ASSERT_TRUE(parseJobSpec(claimed.body, combine));
  EXPECT_EQ(combine.kind, "combine");
  // Four inputs: results.csv and results.json from each of the two run tasks.
  ASSERT_EQ(combine.inputs.size(), 4u);

  // Downloaded where the worker puts them, the inputs make a complete combine.
  TempDir work;
  for (const TaskInput& in : combine.inputs) {
    EXPECT_GT(in.id, 0);
    EXPECT_EQ(in.port, "results");
    // Follows the worker's layout inputs/<port>/in/task-0<part>/<path>. For example, part 1's
    // results.csv goes to inputs/results/in/task-01/results.csv.
    const std::string target = work.file("inputs/results/in/task-0" + std::to_string(in.part) + "/" + in.path);
    fs::create_directories(fs::path(target).parent_path());
    ApiResult result;
    ASSERT_TRUE(api.downloadFile("/jobs/" + std::to_string(combine.jobId) + "/files/" + std::to_string(in.id), target,
                                 60, &result))
        << result.failureText();
    // The size in the spec must match the bytes actually served.
    EXPECT_EQ(fs::file_size(target), in.sizeBytes);
  }
  // Files of another job, and unknown files, are not served.
  EXPECT_FALSE(api.downloadFile("/jobs/999/files/" + std::to_string(combine.inputs[0].id), work.file("x"), 60));
  EXPECT_FALSE(api.downloadFile("/jobs/" + std::to_string(combine.jobId) + "/files/999", work.file("x"), 60));

  ProcessOptions o = quiet;
  o.workingFolder = work.path();
  ProcessOutput r = runWorker({"task", "sweep-combine", "--inputs", work.file("inputs")}, o);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // 2 tasks from the one paired worker; 12 scenarios × 3 trials gives 36 landings.
  EXPECT_NE(r.out.find("Combined 2 tasks from 1 worker(s): 12 scenarios, 36 landings"), std::string::npos) << r.out;
  EXPECT_TRUE(api.uploadOutput(combine.taskId, "summary.md", readFile(work.file("summary.md"))).ok());
  ASSERT_TRUE(api.finishTask(combine.taskId, finishBody("succeeded", {{"summary.md", 1}})).ok());

  // Finishing the combine step ends the server because of --exit-when-done.
  auto code = s.process->wait(20);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << s.process->out();
  // The Result line names the server's stored copy of summary.md, which must match the worker's
  // file byte for byte.
  const auto summary = s.process->waitForLine("Result: ", 1);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(readFile(*summary), readFile(work.file("summary.md")));
  EXPECT_NE(s.process->out().find("All jobs are done.\n"), std::string::npos);
}

TEST(DevServer, ResumeTakesUpJobsTasksAndFilesAfterARestart) {
  // Kept behind a pointer so the object, and with it the temp folder holding the state, outlives
  // the stopped process.
  auto first = std::make_unique<Server>(std::vector<std::string>{"--sweep", "2", "--scenarios", "12", "--trials", "3"});
  const std::string token = pairWith(*first, first->code);
  std::vector<int> runTasks;
  {
    WorkerConfig c = first->config(token);
    ApiClient api(c);
    for (int k = 0; k < 2; ++k) {
      JobSpec spec;
      ASSERT_TRUE(parseJobSpec(api.claim(claimOf({"sweep-demo"})).body, spec));
      runTasks.push_back(spec.taskId);
    }
    // Task 0 is uploaded and finished. Task 1 only uploads, so it is still running when the server
    // stops.
    EXPECT_TRUE(api.uploadOutput(runTasks[0], "results.csv", "first,rows\n").ok());
    ASSERT_TRUE(api.finishTask(runTasks[0], finishBody("succeeded", {{"results.csv", 11}})).ok());
    EXPECT_TRUE(api.uploadOutput(runTasks[1], "results.csv", "second,rows\n").ok());
  }
  // A SIGTERM stop exits with 0, leaving the state folder in place for the restart.
  first->process->signal(SIGTERM);
  ASSERT_EQ(first->process->wait(10).value_or(-1), 0);

  // Started again on the same state folder: the same job, no new one; the token still holds.
  Server again({"--state", first->state(""), "--resume", "--sweep", "2", "--scenarios", "12", "--trials", "3"});
  // The second server is given the first one's state folder after its own --state, and it reports
  // taking up job 1 rather than making a new one.
  EXPECT_NE(again.process->out().find("job 1 (Landing sweep) taken up from the state folder\n"), std::string::npos)
      << again.process->out();
  WorkerConfig c = again.config(token);
  // The client trusts the first server's CA file, so the restarted server must present a
  // certificate from that same CA.
  c.ca_bundle = first->caFile;
  ApiClient api(c);
  // The finished task is not handed out again; the running one stays with its worker, which
  // sends its events and its finish as if nothing had happened.
  EXPECT_FALSE(api.claim(claimOf({"sweep-demo"})).body["task"].isObject());
  // Task 1 reports and finishes under its old id after the restart, and the token from the first
  // server is still accepted.
  EXPECT_TRUE(api.postEvents(runTasks[1], eventsBatch(1, 90, "", {})).ok());
  ASSERT_TRUE(api.finishTask(runTasks[1], finishBody("succeeded", {{"results.csv", 12}})).ok());
  // The combine step gets both files under the ids they had, with their bytes.
  JobSpec combine;
  ASSERT_TRUE(parseJobSpec(api.claim(claimOf({"sweep-demo"})).body, combine));
  EXPECT_EQ(combine.kind, "combine");
  // Two inputs: the one results.csv of each run task.
  ASSERT_EQ(combine.inputs.size(), 2u);
  TempDir work;
  std::vector<std::string> got;
  for (const TaskInput& in : combine.inputs) {
    // Job 1 is the resumed job. Each download overwrites the same "in" file, which is read
    // straight after.
    ASSERT_TRUE(api.downloadFile("/jobs/1/files/" + std::to_string(in.id), work.file("in"), 60));
    got.push_back(readFile(work.file("in")));
  }
  // Sorted because the order of the inputs is not fixed by the test.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first,rows\n", "second,rows\n"}));
  // A delivery into a shared folder is reported; a report without a path or size is refused.
  Json::Value report(Json::objectValue);
  report["path"] = "outputs/out/a.bin";
  report["size"] = 7;
  // A delivery report needs both a path and a size; the server prints it with the combine step's
  // label.
  EXPECT_TRUE(api.postJson("/tasks/" + std::to_string(combine.taskId) + "/delivered", report).ok());
  EXPECT_TRUE(again.process->waitForLine("job 1 combine: delivered outputs/out/a.bin (7 bytes)", 10).has_value())
      << again.process->out();
  // The same report without a size is refused with 400.
  report.removeMember("size");
  EXPECT_EQ(api.postJson("/tasks/" + std::to_string(combine.taskId) + "/delivered", report).status, 400);
}

TEST(DevServer, FailedTaskSkipsTheCombineAndExitsWithOne) {
  // One run task, so its failure leaves nothing for the combine step.
  Server s({"--sweep", "1", "--exit-when-done"});
  WorkerConfig c = s.config(pairWith(s, s.code));
  ApiClient api(c);
  ApiResult claimed = api.claim(claimOf({"sweep-demo"}));
  JobSpec spec;
  ASSERT_TRUE(parseJobSpec(claimed.body, spec));
  Json::Value body = finishBody("failed", {});
  body["error"] = "The job's program ended with exit code 3.";
  // A failed run task makes the server skip the combine step and end with exit code 1.
  ASSERT_TRUE(api.finishTask(spec.taskId, body).ok());
  auto code = s.process->wait(20);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(s.process->out().find("combine: skipped"), std::string::npos) << s.process->out();
}

// With --cancel-running the dashboard cancels a task once its worker reports it running: no
// cancel while it is only starting, then one in every answer until the finish.
TEST(DevServer, CancelRunningCancelsATaskOnceItRuns) {
  Server s({"--benchmark", "--cancel-running"});
  WorkerConfig c = s.config(pairWith(s, s.code));
  ApiClient api(c);
  JobSpec spec;
  ASSERT_TRUE(parseJobSpec(api.claim(claimOf({"gpu-benchmark"})).body, spec));
  // Progress -1 leaves the field out, and the status is changed to "starting", for which no cancel
  // may come.
  Json::Value starting = eventsBatch(1, -1, "", {});
  starting["status"] = "starting";
  ApiResult before = api.postEvents(spec.taskId, starting);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before.body["cancel"].asBool());
  // seq 2 and 3 report "running", and each answer must carry the cancel.
  for (int seq : {2, 3}) {
    ApiResult answer = api.postEvents(spec.taskId, eventsBatch(seq, 5, "working", {}));
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer.body["cancel"].asBool()) << seq;
  }
  // A finish with status "canceled" gets exit code 1 from finishBody.
  ASSERT_TRUE(api.finishTask(spec.taskId, finishBody("canceled", {})).ok());
  EXPECT_TRUE(s.process->waitForLine("job " + std::to_string(spec.jobId) + " task 1/1: canceled (exit code 1)", 5))
      << s.process->out();
  EXPECT_NE(s.process->out().find("task 1/1: cancel sent\n"), std::string::npos) << s.process->out();
}

TEST(DevServer, StopsOnSignalsAndRefusesBadOptions) {
  // Both SIGINT and SIGTERM must stop the server with exit code 0 and print "Stopped.".
  for (int sig : {SIGINT, SIGTERM}) {
    Server s({"--sweep", "1"});
    s.process->signal(sig);
    auto code = s.process->wait(10);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_NE(s.process->out().find("Stopped.\n"), std::string::npos);
  }
  TempDir dir;
  writeFile(dir.file("bad.json"), "[1, 2]");
  // Option errors, such as --block-deliver without a block, --port without a value or an unknown
  // option, end with 2. A settings file that is missing, or valid JSON but not an object, ends
  // with 1.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--sweep", "0"}, 2},
      {{"--sweep", "many"}, 2},
      {{"--block-deliver", "1"}, 2},
      {{"--port"}, 2},
      {{"--what"}, 2},
      {{"--settings", dir.file("bad.json")}, 1},
      {{"--settings", dir.file("missing.json")}, 1},
  };
  for (const auto& [args, expected] : cases) {
    std::vector<std::string> all = {"--state", dir.file("state")};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOutput r = runProcess(TARNIX_DEVSERVER_BIN, all, {{}, "", "", 10});
    EXPECT_EQ(r.exitCode, expected) << args[0];
    // Each refusal also writes an explanation to stderr.
    EXPECT_FALSE(r.err.empty());
  }
}

/*
 * Tests for the job executor, each run against a fake server that stands in for the platform's
 * task routes: events, finish, output uploads, input downloads, dataset deliveries and delivery
 * reports. Most cases swap the worker's own program for a short shell script, change the fixture's
 * JobSpec, start the executor and wait until its slot is free again. They then check what the
 * server received (finish body, log lines, uploaded bytes) and what stayed on disk. The executor's
 * waits are recorded in executorWaits rather than slept, and every client it builds gets no-op
 * sleeps, so retry backoff is counted, not spent. Looping cases share the fixture's server and
 * spec, so each iteration clears recorded requests and restores what it changed.
 */
#include "jobs/job_executor.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include "config/json.h"
#include "jobs/inputs.h"
#include "jobs/uploads.h"
#include "eventually.h"
#include "json_text.h"
#include "net_fixture.h"
#include "platform/system.h"
#include "runners/runner.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

using fake::Reply;

// The plain successful answer for routes whose reply body the executor only needs to parse as a
// JSON object.
Json::Value emptyObject() { return Json::Value(Json::objectValue); }

// Each test gets a fresh executor bound to this fixture's runner and config. The spec is the one
// task that run() starts: job 41, task 812, index 0, attempt 1.
class ExecutorTest : public NetTest {
 protected:
  ExecutorTest() {
    config.worker_name = "test-box";
    runner.ownProgram = workerBinary();
    // Records the seconds the executor would wait between retries instead of sleeping.
    // AServerThatKeepsRefusingDoesNotHoldTheSlot sums these to check the backoff schedule.
    executor.sleep = [this](int s) { executorWaits.push_back(s); };
    // Applied to each ApiClient the executor makes: 15 s caps on the timeouts and a no-op client
    // sleep. Client-level retries therefore cost no time, and only executor-level waits show up in
    // executorWaits.
    executor.configureClient = [](ApiClient& c) {
      c.timeoutCapMs = 15000;
      c.connectTimeoutMs = 15000;
      c.sleep = [](int) {};
    };
    // These ids build every route and folder the tests check: /tasks/812/... on the server and
    // data/jobs/41/<task folder> on disk.
    spec.jobId = 41;
    spec.taskId = 812;
    spec.name = "Landing study";
    spec.presetCode = "sweep-demo";
    spec.dataRoot = dir.file("data");
    // Default answers; single tests replace them with server.on, server.always or server.enqueue
    // for the phase they exercise.
    server.always("POST", events(), Reply::json(emptyObject()));
    server.always("POST", finishPath(), Reply::json(emptyObject()));
  }

  std::string events() const { return api("/tasks/812/events"); }
  std::string finishPath() const { return api("/tasks/812/finish"); }
  // The default name matches what taskFolderName gives a spec with no node, index 0 and attempt 1
  // (see the TaskFolderName table).
  std::string taskFolder(const std::string& name = "task-01-1") const {
    return dir.file("data") + "/jobs/41/" + name;
  }

  // Replaces the worker's own program with a script.
  void program(const std::string& body) {
    // The script runs under /bin/sh. Pointing runner.ownProgram at it makes the task run the
    // script where it would otherwise run the worker binary.
    writeScript(tools.file("prog.sh"), "#!/bin/sh\n" + body);
    runner.ownProgram = tools.file("prog.sh");
  }

  // Runs the task on the executor's thread and waits for the slot to be free again.
  void run() {
    // start returns at once and the task runs on the executor's own thread. A task that ends very
    // fast may already have cleared its ids, so either state is accepted here.
    executor.start(spec);
    EXPECT_TRUE(executor.busy() || executor.taskId() == 0);
    // The 120 s bound covers the real sweep run. Once the slot is free, both ids must be back to
    // 0, the "no task" value.
    ASSERT_TRUE(eventually([this] { return !executor.busy(); }, std::chrono::milliseconds(120000), "the task's end"));
    EXPECT_EQ(executor.taskId(), 0);
    EXPECT_EQ(executor.jobId(), 0);
  }

  // Takes the last finish request, because a finish that is retried is sent more than once. When
  // none arrived, the failure is recorded and a null Value is returned, so the field checks that
  // follow fail rather than crash.
  Json::Value finishBody() const {
    const auto seen = server.requests("POST", finishPath());
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? Json::Value() : seen.back().json();
  }

  // Every log line the server received, as stream + ": " + line.
  std::vector<std::string> loggedLines() const {
    std::vector<std::string> out;
    // Each events body carries a "logs" array; its entries are flattened in request order. A body
    // that is not JSON is reported but does not stop the scan.
    for (const auto& r : server.requests("POST", events())) {
      const Json::Value body = r.json();
      EXPECT_TRUE(body.isObject()) << "an events body that is not JSON";
      for (const auto& l : body["logs"]) out.push_back(l["stream"].asString() + ": " + l["line"].asString());
    }
    return out;
  }
  bool logged(const std::string& entry) const {
    const auto all = loggedLines();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }

  // The dashboard's cancel comes in every events answer once `path` has been asked for, and the
  // requests to `path` are held until the cancel has reached the task; true in the flag once a
  // request to `path` saw it there.
  void cancelDuring(const std::string& path, std::atomic<bool>& cancelSeen) {
    // Shared rather than a local bool, because both handlers are kept by the server after this
    // function returns and must still reach the flag.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    server.on("POST", events(), [asked](const fake::Request&) {
      Json::Value answer(Json::objectValue);
      // Until the held route has been called, every events answer says not to cancel. After that,
      // every answer carries the cancel, and the executor picks it up on its next events request.
      answer["cancel"] = asked->load();
      return Reply::json(answer);
    });
    // The handler blocks for up to 30 s until the executor reports the cancel, so the request to
    // `path` is still open when the cancel lands. cancelSeen is captured by reference: the
    // caller's atomic must outlive the run.
    server.on("POST", path, [this, asked, &cancelSeen](const fake::Request&) {
      *asked = true;
      (void)eventually([this] { return executor.cancelRequested(); }, std::chrono::seconds(30),
                       "the cancel request");
      // Or-ing keeps the flag true once any held request saw the cancel, even if a later request
      // to the same route did not.
      cancelSeen = cancelSeen || executor.cancelRequested();
      return Reply::json(emptyObject());
    });
  }

  std::vector<std::string> uploadedPaths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests("POST", api("/tasks/812/output"))) {
      // A chunked upload sends one request per chunk, each with an offset. Counting only offset 0,
      // or a request with no offset, lists each file once, in the order its upload began.
      if (!r.hasParam("offset") || r.param("offset") == "0") out.push_back(r.param("path"));
    }
    return out;
  }
  // The bytes the fake server assembled for `rel` from all the chunks it received on the output
  // route.
  std::string uploaded(const std::string& rel) const {
    return server.uploadedBytes(fake::FakePlatform::uploadKey(api("/tasks/812/output"), rel));
  }

  TempDir tools;
  NativeRunner runner;
  // Declared after config and runner, so both exist when the executor is built with references to
  // them.
  JobExecutor executor{config, runner};
  std::vector<int> executorWaits;
  JobSpec spec;
};

// A folder name is built from node, index + 1 written with at least two digits, and attempt. For
// example, node "edge-01", index 1, attempt 2 gives "edge-01-02-2". A combine task puts "combine"
// where the number goes. Nodes such as "a.b", "a b", an array or one over 40 characters fall back
// to "task", or to no prefix for a combine.
TEST(TaskFolderName, Forms) {
  struct Case {
    const char* block;  // JSON, or "" for none
    int index;
    int attempt;
    const char* kind;
    std::string name;
  };
  const std::string node41(41, 'n');
  // At the 32-bit ends, index 2147483647 plus one prints as 2147483648 without wrapping, and the
  // lowest int plus one prints as -2147483647, giving a double dash after "task".
  const std::vector<Case> cases = {
      {R"({"node": "edge-01"})", 1, 2, "run", "edge-01-02-2"},
      {R"({"node": "edge-01"})", 1, 2, "combine", "edge-01-combine-2"},
      {R"({"node": "a.b"})", 0, 1, "run", "task-01-1"},
      {R"({"node": "a b"})", 0, 1, "combine", "combine-1"},
      {"", 9, 1, "run", "task-10-1"},
      {"", 99, 1, "run", "task-100-1"},
      {R"({"node": 5})", 0, 3, "run", "5-01-3"},
      {R"({"node": ["x"]})", 0, 1, "run", "task-01-1"},
      // Indexes at the ends of the 32-bit range stay numbers counted from 1.
      {"", 2147483647, 1, "run", "task-2147483648-1"},
      {R"({"node": "edge"})", 2147483647, 2147483647, "run", "edge-2147483648-2147483647"},
      {"", -2147483647 - 1, 1, "run", "task--2147483647-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec s;
    // An empty block string leaves s.block as its default value, which is the "no node" case.
    if (*c.block) parseJson(c.block, s.block);
    s.index = c.index;
    s.attempt = c.attempt;
    s.kind = c.kind;
    EXPECT_EQ(taskFolderName(s), c.name);
  }
  // Length limit at the border: a 41-character node falls back to "task", while a 40-character
  // node is kept as the prefix.
  JobSpec s;
  s.block = Json::Value(Json::objectValue);
  s.block["node"] = std::string(41, 'n');
  EXPECT_EQ(taskFolderName(s), "task-01-1");
  s.block["node"] = std::string(40, 'n');
  EXPECT_EQ(taskFolderName(s), std::string(40, 'n') + "-01-1");
}

// Runs the sweep-demo preset through the executor, then runs the same sweep straight from the
// worker binary with matching arguments in another folder. Each uploaded result must equal the
// file the direct run made.
TEST_F(ExecutorTest, SweepTaskSendsEventsResultsAndItsEnd) {
  spec.params["scenarios"] = 6;
  spec.params["trials"] = 3;
  spec.upload = UploadPolicy::All;
  run();
  // The data folder the task made holds inputs, outputs and code: its owner's only.
  EXPECT_EQ(fs::status(dir.file("data")).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same sweep run directly, in another folder.
  TempDir direct;
  // The direct run gets the same worker name as the executor's config. If the executor passed
  // different sweep arguments for this spec, the byte comparisons below would fail.
  ProcessOptions options;
  options.env["TARNIX_WORKER_NAME"] = "test-box";
  options.workingFolder = direct.path();
  const ProcessOutput out =
      runWorker({"task", "sweep", "--index", "0", "--count", "1", "--scenarios", "6", "--seed", "1", "--wind-max",
                 "15.000000", "--trials", "3"},
                options);
  ASSERT_EQ(out.exitCode, 0) << out.err;
  // The direct run's file list sets both the expected order and the expected sizes of the finish's
  // "outputs" array.
  const auto expected = listOutputFiles(direct.path());
  ASSERT_FALSE(expected.empty());

  const Json::Value finish = finishBody();
  EXPECT_EQ(finish["status"].asString(), "succeeded");
  EXPECT_EQ(finish["exit_code"].asInt(), 0);
  EXPECT_FALSE(finish.isMember("error"));
  ASSERT_EQ(finish["outputs"].size(), expected.size());
  for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
    const std::string rel = expected[i].path;
    EXPECT_EQ(finish["outputs"][i]["path"].asString(), rel);
    // results.json records how long its own run took, so it differs between the two runs. It is
    // compared as JSON with duration_s removed, and its listed size is checked against the bytes
    // actually uploaded.
    if (rel == "results.json") {
      // Identical but for the measured duration.
      Json::Value sent;
      Json::Value local;
      ASSERT_TRUE(parseJson(uploaded(rel), sent));
      ASSERT_TRUE(parseJson(readFile(direct.file(rel)), local));
      sent.removeMember("duration_s");
      local.removeMember("duration_s");
      EXPECT_EQ(sent, local);
      EXPECT_EQ(finish["outputs"][i]["size_bytes"].asUInt64(), uploaded(rel).size());
    } else {
      EXPECT_EQ(uploaded(rel), readFile(direct.file(rel))) << rel;
      EXPECT_EQ(finish["outputs"][i]["size_bytes"].asUInt64(), expected[i].size);
    }
  }
  // Readable kinds first, in path order.
  EXPECT_EQ(uploadedPaths().front(), "results.csv");

  // Across all events requests, seq never goes down. At least one request reports the "running"
  // status, and at least one carries progress.
  bool sawRunning = false;
  bool sawProgress = false;
  int lastSeq = 0;
  for (const auto& r : server.requests("POST", events())) {
    const Json::Value body = r.json();
    sawRunning = sawRunning || body["status"].asString() == "running";
    sawProgress = sawProgress || body.isMember("progress");
    EXPECT_GE(body["seq"].asInt(), lastSeq);
    lastSeq = body["seq"].asInt();
  }
  EXPECT_TRUE(sawRunning);
  EXPECT_TRUE(sawProgress);
  EXPECT_TRUE(logged("system: Starting sweep-demo in " + taskFolder()));
  const auto lines = loggedLines();
  // rfind(prefix, 0) == 0 is a prefix test: at least one line came from the program's standard
  // output.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("stdout: ", 0) == 0; }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // The sweep's result files together round down to 0 MB in the "Sending" line.
    return l.rfind("system: Sending " , 0) == 0 && l.find(" result file(s) to Tarnix (0 MB)") != std::string::npos;
  }));
  // Everything is at the server: the task folder and the empty job folder are gone.
  EXPECT_FALSE(fs::exists(taskFolder()));
  EXPECT_FALSE(fs::exists(dir.file("data") + "/jobs/41"));
  EXPECT_TRUE(executorWaits.empty());
}

// The script starts a background sleep, writes its pid, prints a progress line, writes r.txt and
// waits. The server answers cancel to the first events request that reports "running".
TEST_F(ExecutorTest, CancelFromTheServerEndsTheTaskAndItsProcesses) {
  const std::string pidFile = tools.file("sleep.pid");
  program("sleep 30 &\necho $! > " + pidFile + "\necho '::progress 5 working'\necho result > r.txt\nwait\n");
  server.on("POST", events(), [](const fake::Request& r) {
    Json::Value answer(Json::objectValue);
    answer["cancel"] = r.json()["status"].asString() == "running";
    return Reply::json(answer);
  });
  spec.upload = UploadPolicy::All;
  run();
  const Json::Value finish = finishBody();
  EXPECT_EQ(finish["status"].asString(), "canceled");
  EXPECT_FALSE(finish.isMember("error"));
  ASSERT_EQ(finish["outputs"].size(), 1u);
  EXPECT_EQ(finish["outputs"][0]["path"].asString(), "r.txt");
  EXPECT_TRUE(uploadedPaths().empty());  // a cancelled task sends no result file
  EXPECT_TRUE(fs::exists(taskFolder() + "/r.txt"));  // ...and so keeps it on this machine
  // kill with signal 0 fails once the process no longer exists. This shows the background sleep
  // ended with the task, not just the shell that started it.
  EXPECT_NE(::kill(std::stoi(readFile(pidFile)), 0), 0);
}

// The dashboard cancels a task whose run succeeded while its results go up (the cancel comes in
// the answer to an events request during the first upload): every result file is still sent,
// the finish lists them, and the folder goes as for any task whose results are all sent.
TEST_F(ExecutorTest, ACancelAfterASuccessfulRunStillSendsItsResults) {
  spec.params["scenarios"] = 6;
  spec.params["trials"] = 3;
  // Both policies that upload are checked. The server and spec are shared between iterations, so
  // recorded requests are cleared and new handlers are installed each time.
  for (const UploadPolicy policy : {UploadPolicy::All, UploadPolicy::Small}) {
    SCOPED_TRACE(uploadPolicyName(policy));
    server.clearRequests();
    spec.upload = policy;
    // The first upload is answered once the cancel has reached the task.
    std::atomic<bool> cancelledDuringUpload{false};
    // Holds the first upload until the executor has the cancel. Every later upload still has to go
    // through for the finish to list all the files.
    cancelDuring(api("/tasks/812/output"), cancelledDuringUpload);
    run();
    EXPECT_TRUE(cancelledDuringUpload);
    const Json::Value finish = finishBody();
    EXPECT_EQ(finish["status"].asString(), "succeeded");
    std::vector<std::string> listed;
    for (const auto& f : finish["outputs"]) listed.push_back(f["path"].asString());
    ASSERT_GE(listed.size(), 2u);
    std::vector<std::string> sent = uploadedPaths();
    std::sort(sent.begin(), sent.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(sent, listed);
    // Each listed file's size equals the bytes the server assembled for it, so no upload was cut
    // short by the cancel.
    for (const auto& f : finish["outputs"]) EXPECT_EQ(uploaded(f["path"].asString()).size(), f["size_bytes"].asUInt64());
    // The folder's fate depends on the policy: with All, every file is sent and the folder is
    // removed. With Small, the folder stays, just as in a run without a cancel.
    EXPECT_EQ(fs::exists(taskFolder()), policy == UploadPolicy::Small);
  }
}

// The same for the dataset files of a block whose dataset is elsewhere: a cancel during their
// delivery after the block succeeded lets every file go to the server.
TEST_F(ExecutorTest, ACancelAfterASuccessfulRunStillDeliversItsDatasetFiles) {
  // Clearing the preset code makes the task run the block's Python files instead of a preset.
  // tarnix_runtime.py runs block.py, which writes three files into the "images" port folder.
  spec.presetCode.clear();
  spec.upload = UploadPolicy::None;
  spec.pythonCommand = {"python3"};
  spec.block = parseJsonText(R"({"title": "Thumbs", "node": "thumbs", "files": {},
                                 "dest": {"ports": ["images"], "live": false}})");
  spec.block["files"]["block.py"] =
      "import os\nos.makedirs('outputs/images', exist_ok=True)\n"
      "for name in ('a.txt', 'b.txt', 'c.txt'):\n    open('outputs/images/' + name, 'w').write(name)\n";
  spec.block["files"]["tarnix_runtime.py"] = "import runpy\nrunpy.run_path('block.py', run_name='__main__')\n";
  std::atomic<bool> cancelledDuringDelivery{false};
  // The first deliver request is held until the cancel reaches the executor. All three files must
  // still arrive with their own names as content.
  cancelDuring(api("/tasks/812/deliver"), cancelledDuringDelivery);
  run();
  EXPECT_TRUE(cancelledDuringDelivery);
  EXPECT_EQ(finishBody()["status"].asString(), "succeeded");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string rel = std::string("outputs/images/") + name;
    EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/tasks/812/deliver"), rel)), name) << rel;
  }
  // The same summary wording that OutputDelivery::summary produces for a delivery with no
  // failures.
  EXPECT_TRUE(logged("system: 3 output file(s) sent to their dataset"));
}

// Stops and cancels end the task promptly whatever the server does. Each case waits until the
// server sees the phase, then cancels (as the dashboard does), stops the worker (as SIGTERM
// does: the stop flag, then a cancel of every task) or ends the task (as the run loop does when
// the server refuses the worker), and allows the task ten seconds to end. A cancel stops the
// upload of a run that failed; the results of one that succeeded are still sent.
TEST_F(ExecutorTest, StopsAndCancelsArePromptWhateverTheServerDoes) {
  using namespace std::chrono_literals;
  // A file the script creates when it starts, so the input cases can prove the program never
  // started after a cancel.
  const std::string started = tools.file("started");
  // Prints 3000 numbered lines, enough to keep the log drain busy over many events requests.
  const std::string manyLines = "i=0\nwhile [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done\n";
  struct Case {
    const char* name;
    bool stop;  // the worker stops; otherwise the dashboard cancels the task
    std::function<void()> arrange;
    std::function<bool()> phaseSeen;
    const char* status;  // expected in the finish request; "" for any
    bool ended = false;  // the run loop ends the task (the server refused the worker), without a stop
  };
  // True once the executor has asked for the input file, which means the download phase has begun.
  auto download = [&] { return server.count("GET", api("/jobs/41/files/7")) > 0; };
  auto withInput = [&](const Reply& reply) {
    // Gives the spec input 7 and sets the answer its download gets, whether held or trickled. The
    // script only touches the started file.
    return [this, reply, started] {
      TaskInput in;
      in.id = 7;
      in.path = "a.bin";
      spec.inputs = {in};
      server.always("GET", api("/jobs/41/files/7"), reply);
      program("touch " + started + "\n");
    };
  };
  // Held 60 s, far beyond the 10 s each case allows for the task to end. Any wait on this answer
  // that ignores the cancel fails the case.
  const Reply stall = Reply::text(200, "AAA", "application/octet-stream").after(60s);
  // A 1 MiB body sent in small pieces with pauses between them, so the download stays busy without
  // ever stalling outright.
  const Reply trickle = Reply::trickled(200, std::string(1 << 20, 'a'), 16, 300ms);
  // Results of a run that failed (a cancel stops their upload) or succeeded (only a stop does).
  auto stalledUpload = [&](const std::string& exit) {
    // The Small policy with an output route held for 60 s. The exit code sets whether the run
    // failed ("3") or succeeded ("0"), which decides whether a cancel may stop the upload.
    return [this, stall = Reply::json(emptyObject()).after(60s), exit] {
      spec.upload = UploadPolicy::Small;
      server.always("POST", api("/tasks/812/output"), stall);
      program("echo result > r.txt\nexit " + exit + "\n");
    };
  };
  auto uploading = [&] { return server.count("POST", api("/tasks/812/output")) > 0; };
  // Events answers are delayed 1.5 s each while the script prints 3000 lines, so draining the log
  // after the run takes a long time.
  auto slowDrain = [&] {
    server.always("POST", events(), Reply::json(emptyObject()).after(1500ms));
    program(manyLines);
  };
  // The task folder exists and at least two events requests arrived, which places the phase at the
  // log drain.
  auto draining = [&] { return fs::exists(taskFolder()) && server.count("POST", events()) >= 2; };
  // Requests of the task that are not transfers, held by the server during the run: its events,
  // and the report of a file delivered into a shared folder.
  const Reply stalledAnswer = Reply::json(emptyObject()).after(60s);
  // Every events answer is held while the script sleeps 60 s, so the task blocks in an events
  // request as well as in its program.
  auto stalledEvents = [this, stalledAnswer] {
    server.always("POST", events(), stalledAnswer);
    program("echo running\nsleep 60\n");
  };
  auto reporting = [&] { return server.count("POST", events()) > 0; };
  // The block writes three files into shared folder 3 and not to the server. Its delivery report
  // on /delivered is held, so the stop lands while that report is waiting.
  auto stalledDelivered = [this, stalledAnswer] {
    const std::string share = dir.file("share");
    fs::create_directories(share);
    spec.presetCode.clear();
    spec.pythonCommand = {"python3"};
    // Aggregate order: id 3, name "share", path, writable, then 0.
    spec.dataFolders = {DataFolder{3, "share", share, true, 0}};
    spec.block = parseJsonText(R"({"title": "Thumbs", "node": "thumbs", "files": {},
                                   "dest": {"ports": ["images"], "folder": 3, "root": "many", "live": false}})");
    spec.block["files"]["block.py"] =
        "import os\nos.makedirs('outputs/images', exist_ok=True)\n"
        "for name in ('a.txt', 'b.txt', 'c.txt'):\n    open('outputs/images/' + name, 'w').write(name)\n";
    spec.block["files"]["tarnix_runtime.py"] = "import runpy\nrunpy.run_path('block.py', run_name='__main__')\n";
    server.always("POST", api("/tasks/812/delivered"), stalledAnswer);
  };
  auto delivering = [&] { return server.count("POST", api("/tasks/812/delivered")) > 0; };
  // The last case clears the preset code and sets a block on the shared spec, and no later reset
  // undoes that. Each loop iteration restores only events, inputs, upload and the started file.
  const std::vector<Case> cases = {
      {"cancel: input download stalls", false, withInput(stall), download, "failed"},
      {"stop: input download stalls", true, withInput(stall), download, "failed"},
      {"cancel: input download trickles", false, withInput(trickle), download, "failed"},
      {"stop: input download trickles", true, withInput(trickle), download, "failed"},
      {"cancel: small upload of a failed run stalls", false, stalledUpload("3"), uploading, ""},
      {"stop: small upload stalls", true, stalledUpload("0"), uploading, ""},
      {"ended: small upload stalls", false, stalledUpload("0"), uploading, "", true},
      {"stop: final drain answered slowly", true, slowDrain, draining, ""},
      {"stop: events request held during the run", true, stalledEvents, reporting, ""},
      {"stop: delivered report held", true, stalledDelivered, delivering, ""},  // changes the task: last
  };
  // Before each arrangement, the events route, inputs, upload policy and started file are reset to
  // a neutral state, so one case's setup does not leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    server.always("POST", events(), Reply::json(emptyObject()));
    spec.inputs.clear();
    spec.upload = UploadPolicy::None;
    fs::remove(started);
    c.arrange();
    // A worker of its own for each case: a stop, once requested, stays.
    std::stop_source workerStop;
    // A stop_source cannot be reset once a stop is requested, so each case builds its own executor
    // around a fresh token. It copies the fixture executor's sleep and client settings.
    JobExecutor caseExecutor(config, runner, workerStop.get_token());
    caseExecutor.sleep = executor.sleep;
    caseExecutor.configureClient = executor.configureClient;
    caseExecutor.start(spec);
    ASSERT_TRUE(eventually([&] { return c.phaseSeen(); }, 30s, "the phase"));
    if (c.stop) workerStop.request_stop();
    // The "ended" case calls endTask, as the run loop does. All other cases cancel, with the stop
    // already requested when c.stop is set.
    if (c.ended) {
      caseExecutor.endTask();
    } else {
      caseExecutor.cancelTask();
    }
    // Ten seconds is well below every 60 s stall, so only a task that reacts to the stop, cancel
    // or end finishes in time.
    const bool ended = static_cast<bool>(eventually([&] { return !caseExecutor.busy(); }, 10s, "the task's end"));
    EXPECT_TRUE(ended) << "the task did not end within 10 s";
    caseExecutor.stop();
    if (*c.status) {
      EXPECT_EQ(finishBody()["status"].asString(), c.status);
    }
    // spec.inputs is cleared at the start of each iteration, so it is non-empty only in the four
    // input-download cases. There the cancel is the reason for failure, and the finish reports it
    // with exit code -1.
    if (!spec.inputs.empty()) {  // the cancel stopped the input's download: that is the error
      EXPECT_EQ(finishBody()["error"].asString(), "Canceled");
      EXPECT_EQ(finishBody()["exit_code"].asInt(), -1);
    }
    if (!spec.inputs.empty()) {
      EXPECT_FALSE(fs::exists(started)) << "the program started after a cancel";
    }
  }
}

// The script would create the started file if it ran. The cancel arrives from inside the input's
// download handler.
TEST_F(ExecutorTest, ATaskCancelledBeforeItsProgramStartsStartsNothing) {
  const std::string started = tools.file("started");
  program("touch " + started + "\n");
  TaskInput in;
  in.id = 7;
  in.path = "a.bin";
  spec.inputs = {in};
  // The cancel comes while the input is on its way: the download ends, and the task fails with
  // "Canceled" as the error (a cancel that stopped the inputs is why it could not run).
  server.on("GET", api("/jobs/41/files/7"), [this](const fake::Request&) {
    // Runs on the fake server's thread while the executor waits on this download. The answer's 5 s
    // delay keeps the request open after the cancel.
    executor.cancelTask();
    return Reply::text(200, "AAA", "application/octet-stream").after(std::chrono::seconds(5));
  });
  run();
  const Json::Value finish = finishBody();
  EXPECT_EQ(finish["status"].asString(), "failed");
  EXPECT_EQ(finish["exit_code"].asInt(), -1);
  EXPECT_EQ(finish["error"].asString(), "Canceled");
  EXPECT_FALSE(fs::exists(started));
}

// The first task writes r.txt and then loops until the go file exists, which keeps its slot and
// folder in use while a second executor tries the same spec.
TEST_F(ExecutorTest, ASecondTaskWithTheSameFolderOrIdIsRefused) {
  using namespace std::chrono_literals;
  const std::string go = tools.file("go");
  program("echo first > r.txt\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n");
  spec.upload = UploadPolicy::None;
  executor.start(spec);
  ASSERT_TRUE(eventually([&] { return fs::exists(taskFolder() + "/r.txt"); }, 30s, "the task's first file"));

  struct Case {
    const char* name;
    std::int32_t taskId;
    std::size_t finishes;  // finish requests for that id from the refused task
  };
  // Task 813 shares job 41 and index 0, so it wants the same task folder; it is refused and sends
  // one failed finish of its own. Task 812 is the running id, for which no finish exists yet: the
  // running task has not ended and the refused copy sends none.
  for (const Case& c : {Case{"same folder, another task", 813, 1}, Case{"same task id", 812, 0}}) {
    SCOPED_TRACE(c.name);
    JobExecutor second(config, runner);
    second.configureClient = executor.configureClient;
    JobSpec copy = spec;
    copy.taskId = c.taskId;
    // execute is called directly, not start, and the checks right after it assume it has returned.
    second.execute(copy);
    EXPECT_TRUE(fs::exists(taskFolder() + "/r.txt"));  // the running task's folder is untouched
    EXPECT_EQ(server.count("POST", api("/tasks/" + std::to_string(c.taskId) + "/finish")), c.finishes);
  }
  const auto refused = server.requests("POST", api("/tasks/813/finish"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].json()["status"].asString(), "failed");

  // Creating the go file ends the first task's wait loop so it can finish and report success.
  writeFile(go, "");
  (void)eventually([this] { return !executor.busy(); }, 30s, "the task's end");
  EXPECT_EQ(finishBody()["status"].asString(), "succeeded");
  EXPECT_EQ(finishBody()["outputs"][0]["path"].asString(), "r.txt");
}

// The input announces 10 bytes but the server sends 100000. The download stops at the announced
// size, and no partial file is left in inputs.
TEST_F(ExecutorTest, DownloadsStopAtTheAnnouncedSizeAndKeepSpaceFree) {
  program("exit 0\n");
  TaskInput in;
  in.id = 7;
  in.path = "a.bin";
  in.sizeBytes = 10;
  spec.inputs = {in};
  server.always("GET", api("/jobs/41/files/7"), Reply::text(200, std::string(100000, 'a'), "application/octet-stream"));
  run();
  EXPECT_EQ(finishBody()["status"].asString(), "failed");
  EXPECT_EQ(finishBody()["error"].asString(), "Cannot download a.bin: The download is larger than announced (10 bytes).");
  EXPECT_FALSE(fs::exists(taskFolder() + "/inputs/a.bin"));

  // No download starts that would leave the volume below the free-space margin.
  server.clearRequests();
  // The previous configureClient is wrapped, so the 15 s timeouts and no-op sleeps still apply.
  const auto configure = executor.configureClient;
  executor.configureClient = [configure](ApiClient& c) {
    configure(c);
    // A margin of 2^60 bytes, about 1 EiB, exceeds any volume's free space. The download is
    // refused before any GET is sent.
    c.keepFreeBytes = std::uint64_t(1) << 60;
  };
  run();
  EXPECT_EQ(finishBody()["error"].asString().rfind("Cannot download a.bin: Not enough free space", 0), 0u);
  EXPECT_EQ(server.count("GET", api("/jobs/41/files/7")), 0u);
}

TEST_F(ExecutorTest, TaskPastItsMaximumRuntime) {
  program("echo begun\nexec sleep 30\n");
  // The runner's testing limit of 1 s ends the sleeping script quickly. The reported error still
  // names spec.maxRuntimeMin, which is 1.
  runner.timeLimitSecondsForTesting = 1;
  spec.maxRuntimeMin = 1;
  run();
  const Json::Value finish = finishBody();
  EXPECT_EQ(finish["status"].asString(), "failed");
  EXPECT_EQ(finish["exit_code"].asInt(), 1);
  EXPECT_EQ(finish["error"].asString(), "Stopped after the maximum runtime of 1 min.");
  EXPECT_TRUE(logged("stdout: begun"));
  EXPECT_TRUE(fs::exists(taskFolder()));  // policy "small" keeps the folder
}

TEST_F(ExecutorTest, AServerThatKeepsRefusingDoesNotHoldTheSlot) {
  struct Case {
    const char* name;
    Reply events;
    Reply finish;
    std::size_t finishAttempts;
    int finishWaits;  // seconds waited between finish attempts
  };
  // Expected finish attempts and total seconds waited between them. A 404 or 401 answer ends the
  // finish at once. "finish later" gets two 503s and then success: 3 attempts with waits of 2 and
  // 4 s.
  const std::vector<Case> cases = {
      {"500 everywhere", Reply::error(500, "oops"), Reply::error(500, "oops"), 30, 810},
      {"finish 404", Reply::json(emptyObject()), Reply::error(404, "unknown_task"), 1, 0},
      {"finish 401", Reply::error(401, "unauthorized"), Reply::error(401, "unauthorized"), 1, 0},
      {"finish later", Reply::json(emptyObject()), Reply::error(503, "busy"), 3, 2 + 4},
  };
  program("echo one\necho two >&2\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    executorWaits.clear();
    server.always("POST", events(), c.events);
    // Only the "finish later" case has 3 attempts. Its two 503 answers are queued ahead of the
    // standing success answer.
    if (c.finishAttempts == 3) {
      server.always("POST", finishPath(), Reply::json(emptyObject()));
      server.enqueue("POST", finishPath(), {c.finish, c.finish});
    } else {
      server.always("POST", finishPath(), c.finish);
    }
    run();
    EXPECT_EQ(server.count("POST", finishPath()), c.finishAttempts);
    // The drain gives up after a bounded number of failed sends; the rest is the finish.
    const int drainWaits = c.events.status >= 400 ? 1 + 2 + 4 + 8 * 6 : 0;
    // When events fail, the log drain's waits are 1, 2 and 4 s, then 8 s six times: 55 s before it
    // gives up. Added to the finish waits, this gives the total recorded in executorWaits, for
    // example 55 + 810 for "500 everywhere".
    EXPECT_EQ(std::accumulate(executorWaits.begin(), executorWaits.end(), 0), drainWaits + c.finishWaits);
  }
}

TEST_F(ExecutorTest, TasksThatCannotRunStillReportTheirEnd) {
  // The message a task folder gets when any part of its path below the data folder is a symbolic
  // link.
  const std::string throughALink = "its path passes through a symbolic link, which the worker never follows below its "
                                   "data folder " + dir.file("data") +
                                   ". To keep tasks on another disk, point the data folder itself there.";
  struct Case {
    const char* name;
    std::function<void(JobSpec&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown preset", [](JobSpec& s) { s.presetCode = "llm-train"; },
       "This worker version cannot run the preset \"llm-train\" yet."},
      {"block without Python", [](JobSpec& s) { parseJson(R"({"node": "resize", "title": "Resize"})", s.block); },
       "Python 3 is not installed on this machine (or not on the PATH). Install it from "
       "https://www.python.org/downloads/, then restart the Tarnix worker."},
      {"hostile input path",
       [](JobSpec& s) {
         TaskInput in;
         in.id = 5;
         in.path = "../../escape.txt";
         s.inputs.push_back(in);
       },
       "The input path \"../../escape.txt\" is not allowed: an input must stay inside the task folder."},
      {"hostile local folder",
       [](JobSpec& s) {
         TaskInput in;
         in.localFolder = "..";
         in.path = "x.csv";
         s.inputs.push_back(in);
       },
       "The input path \"../x.csv\" is not allowed: an input must stay inside the task folder."},
      {"dataset", [](JobSpec& s) {
         TaskInput in;
         in.isDataset = true;
         in.datasetDownload = true;
         in.datasetName = "Cats";
         s.inputs.push_back(in);
       },
       "The file list of the dataset \"Cats\" did not come with the block."},
      {"folder cannot be made", [this](JobSpec& s) {
         // The data root is a regular file, so creating jobs/41 beneath it fails with "Not a
         // directory".
         writeFile(dir.file("plain-file"), "x");
         s.dataRoot = dir.file("plain-file");
       },
       "Cannot create the task folder " + dir.file("plain-file") + "/jobs/41/task-01-1: Not a directory"},
      {"job folder swapped for a link by an earlier task", [this](JobSpec&) {
         fs::create_directories(dir.file("data/jobs"));
         fs::create_directories(dir.file("elsewhere"));
         fs::remove_all(dir.file("data/jobs/41"));
         // jobs/41 is left as a link to another folder, as an earlier task might have done.
         // Creating the task folder must not follow it.
         fs::create_directory_symlink(dir.file("elsewhere"), dir.file("data/jobs/41"));
       },
       "Cannot create the task folder " + dir.file("data") + "/jobs/41/task-01-1: " + throughALink},
      {"jobs folder pointed at another disk", [this](JobSpec& s) {
         fs::create_directories(dir.file("other-disk"));
         fs::create_directories(dir.file("data-linked"));
         fs::create_directory_symlink(dir.file("other-disk"), dir.file("data-linked/jobs"));
         s.dataRoot = dir.file("data-linked");
       },
       "Cannot create the task folder " + dir.file("data-linked") + "/jobs/41/task-01-1: its path passes through a "
       "symbolic link, which the worker never follows below its data folder " + dir.file("data-linked") +
       ". To keep tasks on another disk, point the data folder itself there."},
  };
  // Each case changes the spec, runs with the All policy and then restores the spec. Files made on
  // disk by earlier cases stay, so later checks see all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    JobSpec original = spec;
    c.change(spec);
    spec.upload = UploadPolicy::All;
    run();
    spec = original;
    const Json::Value finish = finishBody();
    EXPECT_EQ(finish["status"].asString(), "failed");
    EXPECT_EQ(finish["exit_code"].asInt(), -1);
    EXPECT_EQ(finish["error"].asString(), c.error);
    EXPECT_TRUE(finish["outputs"].isArray());
    EXPECT_EQ(finish["outputs"].size(), 0u);
    // Input 5 is the hostile one; it must never be downloaded.
    EXPECT_EQ(server.count("GET", api("/jobs/41/files/5")), 0u);
  }
  // Nothing was written outside the data folder or through either link, whatever order the cases
  // ran in.
  EXPECT_FALSE(fs::exists(dir.file("escape.txt")));
  EXPECT_FALSE(fs::exists(dir.file("data") + "/escape.txt"));
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
  EXPECT_TRUE(fs::is_empty(dir.file("other-disk")));
}

TEST_F(ExecutorTest, InputFilesAreDownloadedOrUsedInPlace) {
  server.on("GET", api("/jobs/41/files/7"), [](const fake::Request&) { return Reply::text(200, "AAA", "application/octet-stream"); });
  server.on("GET", api("/jobs/41/files/8"), [](const fake::Request&) { return Reply::text(200, "XX", "application/octet-stream"); });
  // A file that stands for the sibling task-01-1's output on this machine, for the input that
  // names that local folder.
  const std::string produced = dir.file("data") + "/jobs/41/task-01-1/outputs/y.csv";
  fs::create_directories(fs::path(produced).parent_path());
  writeFile(produced, "local");
  auto input = [](int id, const char* path, const char* port, const char* node, int part, const char* local) {
    TaskInput in;
    in.id = id;
    in.path = path;
    in.port = port;
    in.fromNode = node;
    in.part = part;
    in.localFolder = local;
    return in;
  };
  // Index 1 makes this task task-02-1, in the same job folder as the producing task-01-1.
  spec.index = 1;  // task-02-1, next to the producing task's folder
  // Where each input lands: a port plus node and part gives inputs/<port>/<node>/task-<part>. A
  // port with no node uses "in". No port keeps the path under inputs/. A local folder is used in
  // place without a download.
  spec.inputs = {input(7, "outputs/images/a.png", "images", "resize", 3, ""),
                 input(8, "outputs/x.csv", "", "", 0, ""), input(9, "outputs/y.csv", "", "", 0, "task-01-1"),
                 input(10, "outputs/b.png", "images", "", 0, "")};
  server.on("GET", api("/jobs/41/files/10"), [](const fake::Request&) { return Reply::text(200, "B", "image/png"); });
  program("find inputs -type f | sort\n");
  run();
  EXPECT_EQ(finishBody()["status"].asString(), "succeeded");
  // Three downloads, because input 9 is found in task-01-1 and never requested from the server.
  EXPECT_TRUE(logged("system: Downloading 3 input file(s) from Tarnix"));
  const std::string folder = taskFolder("task-02-1");
  EXPECT_EQ(readFile(folder + "/inputs/images/resize/task-03/a.png"), "AAA");
  EXPECT_EQ(readFile(folder + "/inputs/outputs/x.csv"), "XX");
  EXPECT_EQ(readFile(folder + "/inputs/images/in/b.png"), "B");
  EXPECT_TRUE(logged("stdout: inputs/images/resize/task-03/a.png"));
  EXPECT_EQ(server.count("GET", api("/jobs/41/files/9")), 0u);  // found on this machine
  // Inputs placed under inputs/ are never listed among the task's results.
  EXPECT_FALSE(finishBody()["outputs"].toStyledString().find("inputs/") != std::string::npos);

  // Resolved paths, as the inputs step leaves them.
  JobSpec s = spec;
  ApiClient client2(config);
  // A run context that discards logs and progress and is never cancelled, so bringInputs can be
  // called on its own, into another temporary folder.
  class Quiet : public RunContext {
   public:
    void log(const std::string&, const std::string&) override {}
    void progress(std::int32_t, const std::string&) override {}
    void running() override {}
    const platform::CancelFlag& cancelFlag() const override { return flag; }
    std::string taskFolder() const override { return ""; }
    std::string dataRoot() const override { return ""; }
    bool telemetry(const std::string&) override { return false; }
    platform::CancelFlag flag{false};
  } quiet;
  TempDir other;
  // An empty string means every input was brought in. The local input keeps the producer's file as
  // its resolved path instead of a copy.
  EXPECT_EQ(bringInputs(s, dir.file("data"), other.path(), quiet, client2), "");
  EXPECT_EQ(s.inputs[0].resolvedPath, other.path() + "/inputs/images/resize/task-03/a.png");
  EXPECT_EQ(s.inputs[1].resolvedPath, other.path() + "/inputs/outputs/x.csv");
  EXPECT_EQ(s.inputs[2].resolvedPath, produced);
}

// Input 8 is answered 404 with the server's message. The other input points to a local task folder
// that does not exist. Either way the script never runs.
TEST_F(ExecutorTest, InputErrors) {
  server.on("GET", api("/jobs/41/files/8"),
            [](const fake::Request&) { return Reply::error(404, "file_gone", "The file is gone."); });
  struct Case {
    TaskInput input;
    std::string error;
  };
  TaskInput missing;
  missing.path = "outputs/y.csv";
  missing.localFolder = "task-09-1";
  TaskInput gone;
  gone.id = 8;
  gone.path = "outputs/x.csv";
  const std::vector<Case> cases = {
      {missing, "The input outputs/y.csv stayed on the machine that produced it; run this block there (it was not "
                "found in " + dir.file("data") + "/jobs/41/task-09-1/outputs/y.csv)."},
      {gone, "Cannot download outputs/x.csv: The file is gone."},
  };
  program("echo never\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.clearRequests();
    spec.inputs = {c.input};
    run();
    EXPECT_EQ(finishBody()["error"].asString(), c.error);
    EXPECT_FALSE(logged("stdout: never"));
  }
  // The 404 download leaves no partial file behind.
  EXPECT_FALSE(fs::exists(taskFolder() + "/inputs/outputs/x.csv"));  // no half-written file
}

TEST_F(ExecutorTest, UploadPolicies) {
  // The script makes b.txt (4 bytes), a.png (1000), c.bin (3000), big.bin (2,000,000), big.csv
  // (6,000,000), x.docx (3) and 30 pictures of exactly 1 MiB: 36 files in all.
  program(
      "printf text > b.txt\nhead -c 1000 /dev/zero > a.png\nhead -c 3000 /dev/zero > c.bin\n"
      "head -c 2000000 /dev/zero > big.bin\nhead -c 6000000 /dev/zero > big.csv\nprintf doc > x.docx\n"
      "mkdir -p pics\nfor i in $(seq 10 39); do head -c 1048576 /dev/zero > pics/p$i.png; done\n");
  struct Case {
    UploadPolicy upload;
    std::uint64_t maxFile;
    std::vector<std::string> sent;  // in order
    std::string logLine;
    bool folderKept;
  };
  // The order in which All sends these files; uploadedPaths must match it exactly.
  std::vector<std::string> allFiles = {"b.txt", "big.csv", "a.png", "big.bin", "c.bin"};
  for (int i = 10; i < 40; ++i) allFiles.push_back("pics/p" + std::to_string(i) + ".png");
  allFiles.push_back("x.docx");
  // At most 25 MiB in all: 2,004,004 bytes of small files and 23 pictures of 1 MiB.
  std::vector<std::string> small = {"b.txt", "a.png", "big.bin", "c.bin"};
  // 25 MiB is 26,214,400 bytes. 2,004,004 + 23 × 1,048,576 = 26,121,252 fits, while a 24th picture
  // would bring the total to 27,169,828, which is over.
  for (int i = 10; i < 33; ++i) small.push_back("pics/p" + std::to_string(i) + ".png");
  // A 1 MiB maxFile excludes big.bin and big.csv from All. The folder is then kept, because not
  // every result reached the server.
  std::vector<std::string> allButBig = allFiles;
  allButBig.erase(std::find(allButBig.begin(), allButBig.end(), "big.bin"));
  allButBig.erase(std::find(allButBig.begin(), allButBig.end(), "big.csv"));
  const std::vector<Case> cases = {
      {UploadPolicy::All, 0, allFiles, "system: 36 result file(s) sent to Tarnix", false},
      {UploadPolicy::All, 1048576, allButBig,
       "system: big.bin is larger than Tarnix keeps (1 MB): it stays in " + taskFolder(), true},
      {UploadPolicy::Small, 0, small, "", true},
      {UploadPolicy::None, 0, {}, "system: 36 result file(s) stay on this machine (" + taskFolder() + "); Tarnix has their list",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(uploadPolicyName(c.upload)) + " " + std::to_string(c.maxFile));
    server.clearRequests();
    spec.upload = c.upload;
    spec.maxFile = c.maxFile;
    // 1 MiB chunks: each picture fits in one chunk, while big.bin and big.csv take several.
    // uploadedPaths still lists each file once.
    spec.chunk = 1 << 20;
    run();
    EXPECT_EQ(finishBody()["status"].asString(), "succeeded");
    EXPECT_EQ(uploadedPaths(), c.sent);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    EXPECT_EQ(fs::exists(taskFolder()), c.folderKept);
  }
  EXPECT_EQ(uploaded("b.txt"), "text");
}

// A result file the server refuses stays on this machine, and the task log the dashboard shows
// says so whatever the policy.
TEST_F(ExecutorTest, RefusedUploadsReachTheTaskLog) {
  // Every upload is refused with 403. Each policy logs the refusal in its own wording, and the
  // file stays in the task folder.
  program("printf text > r.txt\n");
  server.always("POST", api("/tasks/812/output"), Reply::error(403, "forbidden", "No room for results"));
  struct Case {
    UploadPolicy upload;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {UploadPolicy::All, "system: Could not send r.txt (No room for results); it stays in " + taskFolder()},
      {UploadPolicy::Small, "system: Could not upload r.txt (No room for results); it stays in " + taskFolder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(uploadPolicyName(c.upload));
    server.clearRequests();
    spec.upload = c.upload;
    run();
    EXPECT_EQ(finishBody()["status"].asString(), "succeeded");
    // The refused file is still tried once, and the run still counts as succeeded.
    EXPECT_EQ(uploadedPaths(), std::vector<std::string>{"r.txt"});
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    EXPECT_TRUE(fs::exists(taskFolder() + "/r.txt"));
  }
}

TEST_F(ExecutorTest, GarbageAndFloodingOutputLoseNothingSilently) {
  // Raw bytes that are not text, a long line, a flood and protocol lines that do not parse.
  program(
      "printf 'bad \\377\\376 bytes\\n'\n"
      "head -c 60000 /dev/zero | tr '\\000' 'z'; echo\n"
      "seq 1 30000\n"
      "echo '::telemetry {broken'\n"
      "echo '::progress x'\n");
  // The script prints invalid bytes, a 60,000-character line, 30,000 numbers, a telemetry line
  // that does not parse and a progress line without a number.
  run();
  EXPECT_EQ(finishBody()["status"].asString(), "succeeded");
  std::size_t received = 0;
  std::size_t dropped = 0;
  for (const std::string& line : loggedLines()) {
    if (line.rfind("stdout: ", 0) == 0) ++received;
    if (line.rfind("stdout: zzz", 0) == 0) {
      // A long line is cut to its first 4000 characters, not split into several lines or dropped.
      EXPECT_EQ(line, "stdout: " + std::string(4000, 'z'));
    }
    const std::size_t at = line.find(" log lines were dropped (too much output).");
    // "stdout: " and "system: " are both 8 characters, so the count always starts at index 8,
    // whichever stream carries the notice.
    if (at != std::string::npos) dropped += std::stoul(line.substr(8, at - 8));
  }
  // Every stdout line is sent or counted in a notice: the garbage line, the long line, 30,000
  // numbers and the progress line that is not one (the broken telemetry item is not a log line).
  EXPECT_EQ(received + dropped, 30003u) << "received " << received << " dropped " << dropped;
  // Each invalid byte becomes the UTF-8 replacement character (EF BF BD), so the line can still
  // travel in JSON.
  EXPECT_TRUE(logged("stdout: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));  // the first line is never dropped
}

}  // namespace
}  // namespace tarnix::test

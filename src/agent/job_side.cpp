/*
 * Each pass of the run loop calls acceptAndClaim and then tasksEnded. acceptAndClaim decides
 * whether the worker accepts tasks, asks the file limit first, and runs the claim cycle once
 * nextClaim_ comes due. The claim cycle fills free slots one at a time: it picks an idle executor,
 * builds a claim request from the settings, presets, Python and Docker state, reads the server's
 * answer into a JobSpec, adds this worker's own values and starts it. Between passes, nextClaim_
 * holds the time of the next claim, runningBefore_ the busy count, and claimAwaited_ whether only
 * time held back a claim.
 */
#include "agent/job_side.h"

#include <algorithm>
#include <thread>

#include "agent/job_file_limit.h"
#include "config/settings.h"
#include "jobs/job_document.h"
#include "log/log.h"
#include "net/api_client.h"
#include "net/worker_api.h"

namespace tarnix {

JobSide::JobSide(const WorkerConfig& config, bool takeJobs, int slotsOverride, std::int64_t start,
                 Collaborators with)
    : config_(config),
      takeJobs_(takeJobs),
      slotsOverride_(slotsOverride),
      nextClaim_(start + kFirstClaimDelayNs),
      client_(with.client),
      python_(std::move(with.python)),
      inventory_(with.inventory),
      fileLimit_(with.fileLimit) {
  // The GPU groups are already built from config_ by their member initializer; the inventory
  // arrives only with the collaborators, so it is passed on here.
  gpuGroups_.setInventory(inventory_);
}

// With empty collaborators there is no client, so claimCycle returns at once, and no file limit is
// checked.
JobSide::JobSide(const WorkerConfig& config, bool takeJobs, int slotsOverride, std::int64_t start)
    : JobSide(config, takeJobs, slotsOverride, start, Collaborators{}) {}

// Stops without a log line: every running task is ended first, then each executor is waited for.
JobSide::~JobSide() { stopTasks(false); }

int JobSide::effectiveSlots(int slotsOverride, const WorkerSettings& settings) {
  // For example, override 0 with settings.slots 4 gives 4, override 40 gives 40 and then 32 after
  // the cap, and both below 1 give 1.
  int slots = slotsOverride >= 1 ? slotsOverride : settings.slots >= 1 ? settings.slots : 1;
  return std::min(slots, kMaxSlots);
}

int JobSide::effectiveSlots() const { return effectiveSlots(slotsOverride_, config_.settings); }

std::vector<std::string> JobSide::offeredPresets(const Runner& runner, const WorkerSettings& settings) {
  std::vector<std::string> offered;
  for (const auto& code : runner.presets()) {
    if (std::find(settings.presets.begin(), settings.presets.end(), code) != settings.presets.end()) {
      offered.push_back(code);
    }
  }
  return offered;
}

std::string JobSide::announcement() const {
  if (!takeJobs_) return "Reporting only: no jobs will be taken (--no-jobs)";
  int slots = effectiveSlots();
  std::string presets;
  // Joins the offered codes with ", " in the runner's order.
  for (const auto& code : offeredPresets(runner_, config_.settings)) presets += (presets.empty() ? "" : ", ") + code;
  if (presets.empty()) presets = "none (no preset allowed in Worker settings)";
  std::string line = "Taking jobs (native runner, " + std::to_string(slots) + " slot" + (slots == 1 ? "" : "s") +
                     "): " + presets;
  if (config_.settings.paused) line += "; paused in the dashboard";
  return line;
}

void JobSide::announce() const { Log::info(announcement()); }

bool JobSide::decideAccepting(const LoopView& loop) const {
  // A pause command, the dashboard pause, being outside working hours and a waiting update each
  // turn accepting off.
  if (!takeJobs_ || loop.pausedByCommand) return false;
  if (config_.settings.paused) return false;
  if (!insideWorkingHours(config_.settings, loop.localTime)) return false;
  return !loop.updateWaiting;
}

void JobSide::acceptAndClaim(const LoopView& loop) {
  claimAwaited_ = false;
  accepting_ = decideAccepting(loop);
  if (!accepting_) return;
  if (fileLimit_) {
    fileLimit_->check(loop.now, false);
    // accepting_ stays true, but claimAwaited_ stays false, so awaitedClaim reports nothing while
    // the disk is full.
    if (fileLimit_->diskFull()) return;  // no claim, but still accepting
  }
  // After a failed heartbeat or in once mode, claims stop, and awaitedClaim gives nothing.
  if (loop.heartbeatFailures > 0 || loop.once) return;
  claimAwaited_ = true;
  // For example, with now at 9.5 s, claimAheadNs at 1 s and nextClaim_ at 10 s, 10.5 is not below
  // 10, so the cycle runs in this pass.
  if (loop.now + loop.claimAheadNs < nextClaim_) return;
  claimCycle(loop);
  // Counted from this pass, whatever the cycle achieved.
  nextClaim_ = loop.now + kClaimIntervalNs;
}

void JobSide::claimCycle(const LoopView& loop) {
  if (!client_) return;
  while (busyCount() < effectiveSlots()) {
    // The executor is chosen before the request; if no request or task follows, a newly created
    // executor stays idle in executors_ and is reused later.
    JobExecutor& executor = freeExecutor();
    const std::optional<net::ClaimRequest> request = claimRequest();
    if (!request) return;
    std::optional<JobSpec> spec = readAnswer(client_->claim(*request), loop);
    if (!spec) return;
    completeSpec(*spec, executor);
    executor.start(*spec);
    if (loop.nextHeartbeat) *loop.nextHeartbeat = loop.now;  // the server hears of the task at once
  }
}

JobExecutor& JobSide::freeExecutor() {
  for (auto& e : executors_) {
    if (!e->busy()) return *e;
  }
  // client_ is not null here, because claimCycle returned early without one.
  executors_.push_back(std::make_unique<JobExecutor>(config_, runner_, client_->workerStop()));
  return *executors_.back();
}

std::optional<net::ClaimRequest> JobSide::claimRequest() {
  const WorkerSettings& settings = config_.settings;
  const std::vector<std::string> offered = offeredPresets(runner_, settings);
  bool dockerRunning = false;
  if (inventory_ && inventory_->isObject()) {
    const Json::Value& docker = (*inventory_)["docker"];
    // Docker counts as running only when the inventory holds a boolean docker.running that is
    // true.
    dockerRunning = docker.isObject() && docker["running"].isBool() && docker["running"].asBool();
  }
  bool blocks = false;
  // No code allowed: only presets can be run. Docker blocks: block tasks only while Docker runs. A
  // detected Python: block tasks. Otherwise at least one preset is needed, or no request is sent.
  if (!settings.allow_code) {
    if (offered.empty()) return std::nullopt;
  } else if (settings.block_runner == "docker") {
    if (offered.empty() && !dockerRunning) return std::nullopt;
    blocks = dockerRunning;
  } else if (!python_.command.empty()) {
    blocks = true;
  } else if (offered.empty()) {
    return std::nullopt;
  }

  net::ClaimRequest request;
  request.blocks = blocks;
  if (!python_.command.empty()) request.python = python_.version;
  request.slots = effectiveSlots();
  request.presets = offered;
  request.gpu_groups_free = gpuGroups_.freeGroupSizes();
  return request;
}

std::optional<JobSpec> JobSide::readAnswer(const ApiResult& result, const LoopView& loop) const {
  // On a 401 no task is read; the heartbeat, brought forward to now, deals with the rejection.
  if (result.status == 401) {
    if (loop.nextHeartbeat) *loop.nextHeartbeat = loop.now;  // the heartbeat handles the rejection
    return std::nullopt;
  }
  if (!result.ok()) {
    Log::debug("No task (" + result.failureText() + ")");
    return std::nullopt;
  }
  const Json::Value& answer = result.body;
  if (answer.isObject() && answer["reason"].isString() && answer["reason"].asString() == "update_worker") {
    Log::warn(answer["message"].isString() ? answer["message"].asString() : std::string("Update the worker."));
    return std::nullopt;
  }
  // An answer without a task object means no task, and nothing is logged.
  if (!answer.isObject() || !answer["task"].isObject()) return std::nullopt;
  JobSpec spec;
  if (!parseJobSpec(answer, spec)) {
    Log::warn("The server sent a task this worker cannot read");
    return std::nullopt;
  }
  return spec;
}

void JobSide::completeSpec(JobSpec& spec, const JobExecutor& executor) {
  const WorkerSettings& settings = config_.settings;
  gpuGroups_.assign(spec, [&executor] { return executor.busy(); });
  spec.pythonCommand = python_.command;
  spec.dataRoot = config_.data_folder;
  spec.dataFolders = settings.data_folders;
  spec.blockRunner = settings.block_runner;
  spec.dockerImage = settings.docker_image;
  // The thread count is set only for tasks without a block object.
  if (!spec.block.isObject()) {
    spec.env["TARNIX_TASK_THREADS"] =
        std::to_string(builtinTaskThreads(static_cast<int>(std::thread::hardware_concurrency()), effectiveSlots()));
  }
}

int JobSide::builtinTaskThreads(int processors, int slots) {
  // For example, 16 processors and 3 slots give 5. A processor count of 0 is read as 1, so the
  // result is still at least 1.
  return std::max(1, std::max(processors, 1) / std::max(slots, 1));
}

void JobSide::tasksEnded(std::int64_t now) {
  int busy = busyCount();
  // Only a fall in the busy count since the last pass counts as a task ending; it forces a file
  // check and makes a claim due at once.
  if (busy < runningBefore_) {
    if (fileLimit_) fileLimit_->taskEnded(now);
    nextClaim_ = now;
  }
  runningBefore_ = busy;
}

void JobSide::stopTasks(bool withMessage) {
  int busy = busyCount();
  if (withMessage && busy > 0) Log::info("Stopping " + std::to_string(busy) + " running task(s)...");
  // End them all first so they end side by side, then wait for each.
  for (auto& e : executors_) {
    if (e->busy()) e->endTask();
  }
  // stop is called on idle executors too.
  for (auto& e : executors_) e->stop();
}

int JobSide::busyCount() const {
  int busy = 0;
  for (const auto& e : executors_) busy += e->busy() ? 1 : 0;
  return busy;
}

std::vector<std::int32_t> JobSide::busyJobIds() const {
  std::vector<std::int32_t> ids;
  for (const auto& e : executors_) {
    if (e->busy()) ids.push_back(e->jobId());
  }
  return ids;
}

}  // namespace tarnix

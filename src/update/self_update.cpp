/*
 * Drives one self-update from the run loop. handleOffer keeps a newer version offered in a
 * heartbeat answer. Each call to pass starts the update thread once no task runs, releases a
 * failure after kFailureHoldNs, or returns true once the new program is ready. The thread runs
 * performUpdate and reports through setStatus into status_, which addToHeartbeat reads under the
 * status mutex; the thread works on its own copy of the offer.
 */
#include "update/self_update.h"

#include <exception>

#include "config/config.h"
#include "log/log.h"
#include "net/api_client.h"
#include "net/worker_api.h"
#include "tarnix/build_constants.h"

namespace tarnix::update {

SelfUpdate::SelfUpdate(const WorkerConfig& config, const ApiClient& client, std::function<std::int64_t()> now,
                       UpdatePlace place)
    : config_(config),
      client_(client.endingWithWorker([this] { return stopped_.load(); })),
      now_(std::move(now)),
      place_(std::move(place)) {}

SelfUpdate::~SelfUpdate() { waitForThread(); }

void SelfUpdate::cleanUpAtStart() { cleanUpAfterUpdate(place_); }

void SelfUpdate::waitForThread() {
  if (thread_.joinable()) thread_.join();
}

bool SelfUpdate::pass(std::int64_t now, int busyCount) {
  if (status_.ready) {
    // The thread sets ready just before it ends, so this join is short, and afterwards the thread
    // no longer touches the object.
    waitForThread();
    Log::info("Worker " + offer_.version + " is in place: restarting into it");
    net::HeartbeatAnswer ignored;
    // The answer is discarded; the call only tells the server that the worker is restarting into
    // the new version.
    client_.heartbeat(restartingHeartbeat(offer_.version), ignored);
    return true;
  }
  expireFailure(now);
  startUpdate(busyCount);
  return false;
}

const char* updateStateName(UpdateState state) {
  switch (state) {
    case UpdateState::Working: return "working";
    case UpdateState::Ready: return "ready";
    case UpdateState::Failed: return "failed";
    case UpdateState::None: break;
  }
  return "";
}

Json::Value SelfUpdate::restartingHeartbeat(const std::string& version) {
  Json::Value body(Json::objectValue);
  body["state"] = "idle";
  body["version"] = build::kVersion;
  body["update"]["state"] = "restarting";
  body["update"]["version"] = version;
  body["update"]["message"] = "Restarting into " + version;
  return body;
}

void SelfUpdate::expireFailure(std::int64_t now) {
  // A failure is released only after its thread has ended and more than kFailureHoldNs (one hour)
  // has passed since failed_at. Until then the offer stays waiting, which keeps the worker from
  // taking tasks or new offers.
  if (!status_.failed || status_.running || now - status_.failed_at.load() <= kFailureHoldNs) return;
  status_.failed = false;
  {
    std::lock_guard<std::mutex> lock(status_.mutex);
    status_.state = UpdateState::None;
    status_.message.clear();
  }
  offer_ = UpdateOffer{};
}

void SelfUpdate::startUpdate(int busyCount) {
  // Starts only with a waiting offer, no running thread, no busy task and no held failure; with
  // busyCount 1 it just returns, and a later pass tries again.
  if (!offer_.waiting() || status_.running || busyCount != 0 || status_.failed) return;
  status_.running = true;
  {
    std::lock_guard<std::mutex> lock(status_.mutex);
    status_.version = offer_.version;
  }
  // A thread that has ended must still be joined before thread_ is assigned, because assigning to
  // a joinable std::thread calls std::terminate.
  waitForThread();  // an earlier attempt that has ended
  thread_ = std::thread(&SelfUpdate::threadBody, this, offer_);
}

void SelfUpdate::handleOffer(const Json::Value& update) {
  if (!update.isObject() || !config_.self_update || offer_.waiting() || status_.running || status_.failed) return;
  UpdateOffer offer;
  if (update["version"].isString()) offer.version = update["version"].asString();
  const Json::Value& binary = update["binary"];
  if (binary.isObject() && binary[place_.platformTag].isObject() &&
      binary[place_.platformTag]["sha256"].isString()) {
    offer.binary_sha256 = binary[place_.platformTag]["sha256"].asString();
  }
  std::string note;
  // The offer is kept only if it is strictly newer than the running build and the folder is
  // writable. With 1.4 running, 1.10 is accepted, since 4 < 10. An offer without a SHA-256 for
  // this platform is still kept, and performUpdate then fails it.
  if (offer.version.empty() || compareVersions(build::kVersion, offer.version) != -1 || !selfUpdatePossible(note)) {
    return;
  }
  offer_ = offer;
  Log::info("Tarnix offers worker " + offer_.version +
            ": it is installed once the running tasks end (no new task is taken meanwhile)");
}

void SelfUpdate::addToHeartbeat(Json::Value& body, int busyCount) const {
  std::string note;
  // The write check runs on every heartbeat, so the note follows changes to the folder's
  // permissions.
  body["self_update"] = config_.self_update && selfUpdatePossible(note);
  if (config_.self_update && !note.empty()) body["self_update_note"] = note;
  {
    std::lock_guard<std::mutex> lock(status_.mutex);
    // A thread's state takes precedence over the waiting offer; the offer is reported as "waiting"
    // only while the state is None.
    if (status_.state != UpdateState::None) {
      Json::Value& update = body["update"];
      update["state"] = updateStateName(status_.state);
      update["version"] = status_.version;
      update["message"] = status_.message;
      return;
    }
  }
  if (offer_.waiting()) {
    Json::Value& update = body["update"];
    update["state"] = "waiting";
    update["version"] = offer_.version;
    update["message"] = "Waiting for " + std::to_string(busyCount) + " running task(s) to end";
  }
}

bool SelfUpdate::selfUpdatePossible(std::string& note) const {
  return selfUpdateCheck(place_.programFolder, place_.serviceName, note);
}

void SelfUpdate::setStatus(UpdateState state, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(status_.mutex);
    status_.state = state;
    status_.message = message;
  }
  if (state == UpdateState::Failed) {
    // failed_at is stored before failed, so expireFailure, which tests failed first, reads the
    // time of this failure.
    status_.failed_at = now_();
    status_.failed = true;
    Log::warn("Update failed: " + message);
  } else {
    Log::info(message);
  }
}

void SelfUpdate::threadBody(UpdateOffer offer) {
  try {
    setStatus(UpdateState::Working, "Updating to worker " + offer.version);
    std::string error;  // when the folder cannot be written: the check's note
    // If the folder can no longer be written, the check's note becomes the error and nothing is
    // downloaded.
    if (selfUpdatePossible(error)) {
      error = performUpdate(client_, offer.version, offer.binary_sha256, place_,
                            [this](const std::string& text) { setStatus(UpdateState::Working, text); });
    }
    if (!error.empty()) {
      setStatus(UpdateState::Failed, error);
    } else {
      setStatus(UpdateState::Ready, "Worker " + offer.version + " built");
      // ready is set after the Ready status, so pass sees the finished status when it restarts.
      status_.ready = true;
    }
  } catch (const std::exception& e) {
    // Any exception becomes a failure, so running is still cleared below.
    setStatus(UpdateState::Failed, e.what());
  }
  // running is cleared last; until then startUpdate and expireFailure leave the attempt alone.
  status_.running = false;
}

}  // namespace tarnix::update

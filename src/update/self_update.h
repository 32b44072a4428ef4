#pragma once

// SelfUpdate: the run loop's side of replacing the program. It keeps the offer that came with a
// heartbeat answer, holds back claims while one waits, starts one update thread once no task
// runs, reports the update in the heartbeat and, when the new program is in place, sends the
// last heartbeat so that the loop can end with exit code 75.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "net/api_client.h"
#include "update/update.h"

namespace tarnix {
struct WorkerConfig;
}  // namespace tarnix

namespace tarnix::update {

// The offer the loop keeps; both members empty when none waits.
struct UpdateOffer {
  std::string version;
  std::string binary_sha256;

  bool waiting() const { return !version.empty(); }
};

// Where an update thread is: none since the last expired failure, working, the new program ready,
// or failed.
enum class UpdateState { None, Working, Ready, Failed };
// "working", "ready" or "failed" as the heartbeat names them ("" for None).
const char* updateStateName(UpdateState state);

// Shared by the run loop and the update thread.
struct UpdateStatus {
  std::mutex mutex;  // guards state, version and message
  UpdateState state = UpdateState::None;
  std::string version;
  std::string message;
  std::atomic<bool> running{false};  // an update thread works
  std::atomic<bool> ready{false};    // the new program is in place
  std::atomic<bool> failed{false};   // the last attempt failed
  std::atomic<std::int64_t> failed_at{0};  // monotonic ns; written before failed is set
};

class SelfUpdate {
 public:
  // A failed update keeps its offer, and so keeps the worker from taking tasks, this long.
  static constexpr std::int64_t kFailureHoldNs = 3600LL * 1'000'000'000;

  // now: the loop's monotonic clock in nanoseconds.
  SelfUpdate(const WorkerConfig& config, const ApiClient& client, std::function<std::int64_t()> now,
             UpdatePlace place = UpdatePlace::system());
  // Waits for the update thread.
  ~SelfUpdate();
  SelfUpdate(const SelfUpdate&) = delete;
  SelfUpdate& operator=(const SelfUpdate&) = delete;

  // Start-up: removes what an earlier update left in the program folder.
  void cleanUpAtStart();
  // The update steps of one pass: with the new program in place, waits for the thread, sends
  // the last heartbeat and answers true (the loop then returns 75). Otherwise lets a failed
  // update expire, and starts a waiting one when no task runs.
  bool pass(std::int64_t now, int busyCount);
  // A heartbeat answer's "update" object: an offer of a newer program.
  void handleOffer(const Json::Value& update);
  // "self_update", "self_update_note" and "update" of the heartbeat body.
  void addToHeartbeat(Json::Value& body, int busyCount) const;
  // An offer waits: no task is taken meanwhile.
  bool offerWaiting() const { return offer_.waiting(); }
  // Waits for an update thread that is still there.
  void waitForThread();
  // Ends the update's work as a stopping worker does (a worker the server refused): its download
  // at once, its requests after the grace. The thread still has to be waited for.
  void stop() { stopped_ = true; }

  // Tests: where and how long the update steps work.
  UpdatePlace& place() { return place_; }
  const UpdateStatus& status() const { return status_; }
  const UpdateOffer& offer() const { return offer_; }

  // The body of the last heartbeat before the restart.
  static Json::Value restartingHeartbeat(const std::string& version);

 private:
  bool selfUpdatePossible(std::string& note) const;
  void setStatus(UpdateState state, const std::string& message);
  void expireFailure(std::int64_t now);
  void startUpdate(int busyCount);
  void threadBody(UpdateOffer offer);

  const WorkerConfig& config_;
  std::atomic<bool> stopped_{false};
  // The loop's client, ending its requests at once when the worker stops (or stop() is called).
  ApiClient client_;
  std::function<std::int64_t()> now_;
  UpdatePlace place_;
  UpdateOffer offer_;
  mutable UpdateStatus status_;  // the heartbeat reads it under its mutex
  std::thread thread_;
};

}  // namespace tarnix::update

#pragma once

// ApiClient: every request of the worker to the platform's server.
//
// A client made from the configuration holds a reference to it and reads the server address,
// the token and the CA bundle from it when it builds each request (the configuration must then
// outlive the client, and change only on the thread that uses the client). A snapshot (and every
// client ending with the worker) works from its own copy of the three instead, taken once, so
// that a thread using it never reads the configuration while another thread changes it. A client
// keeps no connection and no other state, so copies may be used from any number of threads.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http.h"
#include "net/worker_api.h"

namespace tarnix {

struct WorkerConfig;
namespace platform {
class FileBeneath;
class FolderBeneath;
}

class ApiClient {
 public:
  static constexpr int kJsonTimeoutSeconds = 30;
  static constexpr int kBytesTimeoutSeconds = 120;
  static constexpr std::size_t kDefaultChunkSize = 8388608;
  static constexpr std::size_t kMinChunkSize = 65536;
  static constexpr std::size_t kMaxChunkSize = 67108864;
  static constexpr int kUploadAttempts = 4;

  // workerStop: the worker's stop, which the clients made by endingWithWorker end on.
  explicit ApiClient(const WorkerConfig& config, std::stop_token workerStop = {});

  // ---- Transport ----

  // A JSON request to base path + path; body written as compact JSON (POST only).
  ApiResult requestJson(const std::string& method, const std::string& path,
                        const std::optional<Json::Value>& body = std::nullopt,
                        bool withToken = true) const;
  // POST of raw bytes (application/octet-stream) with the token; its answer (an acknowledgement)
  // is read for its status, "ok" and "error" only (net::kStatusAnswer).
  ApiResult postBytes(const std::string& path, const std::string& bytes) const;
  // GET with the token, the answer streamed into destination. True on a success status.
  // `result`, when given, receives the classified answer (on failure: the first 4,096 bytes
  // of the error page). On failure no file is left at destination.
  // With maxBytes above 0 a longer answer ends the download (a failure).
  bool downloadFile(const std::string& path, const std::string& destination, int timeoutSeconds,
                    ApiResult* result = nullptr, std::uint64_t maxBytes = 0) const;
  // The same into a new file created exclusively at `relative` below `folder`, never through a
  // link; on failure the file is removed. keepFreeBytes guards the folder's volume.
  // With maxBytes, a longer answer ends the download at once (and sets *longer when given).
  bool downloadBeneath(const std::string& path, const platform::FolderBeneath& folder, const std::string& relative,
                       int timeoutSeconds, ApiResult* result = nullptr,
                       std::optional<std::uint64_t> maxBytes = std::nullopt, bool* longer = nullptr) const;
  // Sends a file in chunks, each with "offset=N" ("&final=1&size=S" on the last), retrying a
  // chunk on no answer, 429 and 5xx. chunkSize outside 64 KiB..64 MiB means 8 MiB.
  // Returns an error text; empty on success.
  [[nodiscard]] std::string uploadFile(const std::string& path, const std::string& localFile,
                         const std::function<bool()>& stop = {}, std::size_t chunkSize = 0) const;
  // The same for the file root/relative, read without following a link below root (a file
  // that another program may swap for a link while it is sent).
  [[nodiscard]] std::string uploadFileBeneath(const std::string& path, const std::string& root, const std::string& relative,
                                const std::function<bool()>& stop = {}, std::size_t chunkSize = 0) const;

  // The same for a file already open (the size sent is the one it had when it was opened).
  [[nodiscard]] std::string uploadOpenFile(const std::string& path, platform::FileBeneath& file, const std::string& name,
                             const std::function<bool()>& stop = {}, std::size_t chunkSize = 0) const;

  // ---- Worker API endpoints ----

  ApiResult ping() const;                                                  // no token
  ApiResult pair(const std::string& code, const Json::Value& details) const;  // no token
  ApiResult sendInventory(const Json::Value& inventory) const;
  ApiResult unpair() const;
  // Sent once: a claim whose connection gives nothing back is not sent again (the claim cycle's
  // next round is its retry), so that no task is assigned twice and run once.
  ApiResult claim(const net::ClaimRequest& request) const;
  // Fills `answer` when the status is in 200..299.
  ApiResult heartbeat(const Json::Value& body, net::HeartbeatAnswer& answer) const;
  ApiResult postEvents(std::int64_t taskId, const Json::Value& batch) const;
  // The same with the batch already written as JSON text.
  ApiResult postEventsText(std::int64_t taskId, const std::string& batchJson) const;
  ApiResult finishTask(std::int64_t taskId, const Json::Value& result) const;
  // A task's result file under its relative path, in one request (octet-stream body).
  ApiResult uploadOutput(std::int64_t taskId, const std::string& relativePath,
                         const std::string& bytes) const;
  // Generic calls with the token, for endpoints whose bodies other parts of the program build.
  ApiResult getJson(const std::string& path) const;
  ApiResult postJson(const std::string& path, const Json::Value& body) const;
  // A report whose answer is read for its status, "ok" and "error" only (net::kStatusAnswer).
  ApiResult postReport(const std::string& path, const Json::Value& body) const;

  // ---- Tuning ----

  // Waits between upload attempts (seconds). Defaults to sleeping; tests record instead.
  std::function<void(int)> sleep;
  // Connect time-out of every request.
  long connectTimeoutMs = net::kConnectTimeoutMs;
  // When above 0, no request may last longer than this (tests shorten the limits with it).
  long timeoutCapMs = 0;
  // When set and true, downloads and uploads of bytes (postBytes, uploadFile, downloadFile)
  // end at once (a cancelled task, a stopping worker); an upload between chunks ends "stopped".
  std::function<bool()> stopTransfers;
  // Downloads end (or do not start) when they would leave less free space than this on the
  // destination's volume; 0 means no check.
  std::uint64_t keepFreeBytes = 0;
  // When set and true, every request ends at once (a stopping worker's time budget), and an
  // upload gives up before its next chunk or attempt ("stopped").
  std::function<bool()> abortRequests;

  // A copy of this client for work that ends with the worker (the data service, the self-update):
  // once the worker stops (workerStop) or `ownStop` returns true, its downloads
  // and uploads and the waits between upload attempts end at once, and its JSON requests (the
  // work's last reports) end too once kStopGraceSeconds have passed since the stop was seen.
  // Every stop goes through the transfer's abort: the work checks nothing of its own.
  ApiClient endingWithWorker(std::function<bool()> ownStop = {}) const;
  // The time a stopping client's JSON requests still get.
  static constexpr int kStopGraceSeconds = 3;
  // The worker's stop this client was made with (copies keep it).
  const std::stop_token& workerStop() const { return workerStop_; }
  // True when this client's work is to end (stopTransfers says so).
  bool stopping() const { return stopTransfers && stopTransfers(); }

  std::string url(const std::string& path) const;

  // A copy working from the server, token and CA bundle as they are now, whatever later happens
  // to the configuration.
  ApiClient snapshot() const;

 private:
  net::HttpRequest makeRequest(const std::string& method, const std::string& path, bool withToken,
                               int timeoutSeconds, bool transfer = false) const;
  // A POST of JSON text (or a GET when method is "GET" and text is null).
  // With sendOnce the body is never sent a second time (net::HttpRequest::sendOnce); `answer`
  // bounds what is read of the answer.
  ApiResult requestJsonText(const std::string& method, const std::string& path, const std::string* text,
                            bool withToken, bool sendOnce = false, const net::AnswerLimits& answer = {}) const;
  // The chunk loop of the uploads: size bytes that readExactly hands over in order.
  [[nodiscard]] std::string uploadChunks(const std::string& path, const std::string& name, std::uint64_t size,
                           const std::function<bool(char*, std::size_t)>& readExactly,
                           const std::function<bool()>& stop, std::size_t chunkSize) const;

  // What a client needs of the configuration to reach the server.
  struct Access {
    std::string server;
    std::string token;
    std::string caBundle;
  };
  // The configuration's access now, or the snapshot's.
  Access access() const;

  const WorkerConfig* config_;
  std::stop_token workerStop_;
  std::shared_ptr<const Access> snapshot_;  // when set, config_ is not read
};

}  // namespace tarnix

/*
 * ApiClient turns each call into one net::HttpRequest, sends it with net::perform and reads the
 * answer with net::classify. makeRequest reads the server, token and CA bundle once per request,
 * from the configuration or from a shared snapshot. It also joins the client's stop predicates
 * into the request's abort. endingWithWorker layers stops onto a snapshot: stopTransfers ends byte
 * transfers and waits at once, and abortRequests ends every request once a StopGrace shared by the
 * client's copies has run out. Uploads go chunk by chunk through uploadChunks and postBytes, with
 * retries. downloadBeneath streams into a new file and checks the size bound and free space before
 * each write.
 */
#include "net/api_client.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "config/json.h"
#include "net/free_space.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tarnix {

namespace {

// A request to an address the worker may not talk to is not sent: the token, a pairing code or
// task data would travel in clear text or to another host.
ApiResult refusedAddress() {
  ApiResult result;
  result.error = "network";
  result.message =
      "The server address must start with https:// (http:// is only allowed for localhost during development).";
  return result;
}

}  // namespace

// The default sleep blocks for whole seconds and checks no stop; endingWithWorker replaces it with
// a polling wait.
ApiClient::ApiClient(const WorkerConfig& config, std::stop_token workerStop)
    : sleep([](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }),
      config_(&config),
      workerStop_(std::move(workerStop)) {}

namespace {

// The time the requests of a stopping client still get, counted from when the stop was first
// seen; shared by the copies of one client.
class StopGrace {
 public:
  // True once the stop has lasted longer than the grace.
  bool spent(bool stopped) {
    // The lock is needed because every copy of one client holds the same StopGrace and may call it
    // from its own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped) {
      deadline_.reset();  // a service started again after a stop gets a fresh grace
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // The grace starts at the first call that sees the stop, not when the stop happened. Example:
    // first seen at t, calls return false until t+3 s and true after it.
    if (!deadline_) deadline_ = now + std::chrono::seconds(ApiClient::kStopGraceSeconds);
    return now > *deadline_;
  }

 private:
  std::mutex mutex_;
  // Empty while no stop is seen, and cleared again when the stop goes away.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

ApiClient ApiClient::snapshot() const {
  ApiClient client(*this);
  // A client that already is a snapshot keeps its shared Access, so snapshots of snapshots never
  // read the configuration again.
  if (!client.snapshot_) client.snapshot_ = std::make_shared<const Access>(access());
  return client;
}

ApiClient::Access ApiClient::access() const {
  // A snapshot wins over the configuration, and config_ is then not read at all.
  if (snapshot_) return *snapshot_;
  return Access{config_->server, config_->token, config_->ca_bundle};
}

ApiClient ApiClient::endingWithWorker(std::function<bool()> ownStop) const {
  ApiClient client = snapshot();
  // The stop_token is captured by copy, so the predicate stays valid for as long as any copy of
  // the client lives.
  const std::function<bool()> stopped = [worker = workerStop_, own = std::move(ownStop)] {
    return worker.stop_requested() || (own && own());
  };
  // Any earlier stopTransfers is kept and OR-ed in, so a client derived twice ends on every stop
  // it was given.
  client.stopTransfers = [stopped, earlier = stopTransfers] { return stopped() || (earlier && earlier()); };
  // Each call makes a new StopGrace, shared by all copies of the returned client. spent() is
  // evaluated first on every check, so its deadline is set or cleared even when `earlier` would
  // already answer true.
  client.abortRequests = [stopped, grace = std::make_shared<StopGrace>(), earlier = abortRequests] {
    return grace->spent(stopped()) || (earlier && earlier());
  };
  // Every stop, the worker's among them, is seen within a tenth of a second.
  client.sleep = [stop = client.stopTransfers](int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto now = std::chrono::steady_clock::now(); !stop() && now < end; now = std::chrono::steady_clock::now()) {
      // The step is cut to the time left, so the wait never runs past `end`.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100), end - now));
    }
  };
  return client;
}

std::string ApiClient::url(const std::string& path) const {
  return net::normalizeServer(access().server) + net::kApiBasePath + path;
}

net::HttpRequest ApiClient::makeRequest(const std::string& method, const std::string& path,
                                        bool withToken, int timeoutSeconds, bool transfer) const {
  // One copy of the access, so the server and the token of a request come from the same reading.
  Access access = this->access();
  net::HttpRequest request;
  request.method = method;
  request.url = net::normalizeServer(access.server) + net::kApiBasePath + path;
  if (withToken) request.token = std::move(access.token);
  request.caBundle = std::move(access.caBundle);
  // The value is cast to long before the multiply. Example: 120 s gives 120000 ms, which a
  // timeoutCapMs of 5000 lowers to 5000. The cap can only shorten a request, never lengthen it.
  request.timeoutMs = static_cast<long>(timeoutSeconds) * 1000;
  if (timeoutCapMs > 0) request.timeoutMs = std::min(request.timeoutMs, timeoutCapMs);
  request.connectTimeoutMs = connectTimeoutMs;
  // Only transfers see stopTransfers. JSON requests end only through abortRequests, so a stopping
  // worker's last reports still get the grace.
  std::function<bool()> stop = transfer ? stopTransfers : std::function<bool()>();
  // Without either predicate the request gets no abort function at all.
  if (stop || abortRequests) {
    request.abort = [stop, abort = abortRequests] { return (stop && stop()) || (abort && abort()); };
  }
  return request;
}

ApiResult ApiClient::requestJson(const std::string& method, const std::string& path,
                                 const std::optional<Json::Value>& body, bool withToken) const {
  // A GET, or a POST without a body, passes an empty text; requestJsonText attaches a body only to
  // a POST.
  const std::string text = method == "POST" && body ? toCompactJson(*body) : std::string();
  return requestJsonText(method, path, &text, withToken);
}

ApiResult ApiClient::requestJsonText(const std::string& method, const std::string& path, const std::string* text,
                                     bool withToken, bool sendOnce, const net::AnswerLimits& answer) const {
  net::HttpRequest request = makeRequest(method, path, withToken, kJsonTimeoutSeconds);
  request.sendOnce = sendOnce;
  request.answer = answer;
  // The check runs on the URL as built from normalizeServer, and a refused address sends nothing.
  if (!net::isAllowedServer(request.url)) return refusedAddress();
  // A static empty string, so that a POST with a null text still has a body pointer that outlives
  // the request.
  static const std::string kNone;
  if (method == "POST") {
    request.contentType = "application/json";
    // The body is held by pointer, so the caller's string must live until perform returns; it
    // does, since it is a parameter of this call.
    request.body = text ? text : &kNone;
  }
  return net::classify(net::perform(request), answer.maxValues);
}

ApiResult ApiClient::postBytes(const std::string& path, const std::string& bytes) const {
  // transfer=true: stopTransfers can end this POST, and it gets the longer byte time-out unless
  // timeoutCapMs is lower.
  net::HttpRequest request = makeRequest("POST", path, true, kBytesTimeoutSeconds, true);
  if (!net::isAllowedServer(request.url)) return refusedAddress();
  request.contentType = "application/octet-stream";
  request.body = &bytes;
  request.answer = net::kStatusAnswer;
  return net::classify(net::perform(request), request.answer.maxValues);
}

bool ApiClient::downloadFile(const std::string& path, const std::string& destination,
                             int timeoutSeconds, ApiResult* result, std::uint64_t maxBytes) const {
  net::HttpRequest request = makeRequest("GET", path, true, timeoutSeconds, true);
  if (!net::isAllowedServer(request.url)) {
    if (result != nullptr) *result = refusedAddress();
    return false;
  }
  request.downloadFile = destination;
  request.maxBytes = maxBytes;
  request.keepFreeBytes = keepFreeBytes;
  const net::HttpResponse response = net::perform(request);
  // Only a status in 200..299 counts as success.
  const bool success = response.status >= 200 && response.status <= 299;
  if (result != nullptr) {
    if (success) {
      *result = ApiResult();
      result->status = response.status;
    } else {
      *result = net::classify(response);
    }
  }
  return success;
}

bool ApiClient::downloadBeneath(const std::string& path, const platform::FolderBeneath& folder,
                                const std::string& relative, int timeoutSeconds, ApiResult* result,
                                std::optional<std::uint64_t> maxBytes, bool* longer) const {
  const auto fail = [&](const std::string& message) {
    if (result != nullptr) {
      *result = ApiResult();
      result->error = "network";
      result->message = message;
    }
    return false;
  };
  // The flag is cleared first, so it is false on every early return.
  if (longer != nullptr) *longer = false;
  net::HttpRequest request = makeRequest("GET", path, true, timeoutSeconds, true);
  if (!net::isAllowedServer(request.url)) {
    if (result != nullptr) *result = refusedAddress();
    return false;
  }
  // The file is created before the space claim, which is why a failed claim removes it.
  platform::NewFileBeneath file(folder, relative);
  if (file.error()) return fail("cannot write " + folder.path() + "/" + relative + ": " + file.error().message());
  // The bound is kept here (an exact one: an announced 0 allows no byte), and so is the margin:
  // the whole announced size (else each next window of bytes) is claimed above it, with what
  // every other download still has to write, before anything comes.
  std::optional<net::SpaceClaim> claim;
  if (keepFreeBytes > 0) {
    // With no bound, maxBytes.value_or(0) hands the claim no announced size.
    claim.emplace(folder.path(), keepFreeBytes, maxBytes.value_or(0));
    if (!claim->error().empty()) {
      file.remove();
      return fail(claim->error());
    }
  }
  bool tooLong = false;
  bool noSpace = false;
  request.writeBody = [&](const char* data, std::size_t length) {
    // file.written() never exceeds *maxBytes, because a piece that would pass it is refused before
    // it is written, so the subtraction cannot wrap. Example: bound 100, 90 written, piece of 20
    // gives 20 > 10 and sets tooLong.
    if (maxBytes && length > *maxBytes - file.written()) {
      tooLong = true;
      return false;
    }
    if (claim && !claim->mayWrite(length)) {
      noSpace = true;
      return false;
    }
    // Returning false from writeBody ends the transfer at once, as the header describes.
    return file.write(data, length);
  };
  const net::HttpResponse response = net::perform(request);
  // tooLong forces a failure even when the server answered with a 2xx status.
  const bool success = !tooLong && response.status >= 200 && response.status <= 299;
  // The file is always closed before it may be removed, and a close error turns a successful
  // download into a failure.
  const std::error_code closed = file.close();
  if (!success || closed) file.remove();
  // The size overrun is reported before the space and write errors.
  if (tooLong) {
    if (longer != nullptr) *longer = true;
    return fail("The download is larger than announced (" + std::to_string(*maxBytes) + " bytes).");
  }
  // The space failure is reported with the claim's own error text.
  if (noSpace) return fail(claim->error());
  if (success && closed) return fail("cannot write " + folder.path() + "/" + relative + ": " + closed.message());
  if (result != nullptr) {
    if (success) {
      *result = ApiResult();
      result->status = response.status;
    } else {
      *result = net::classify(response);
    }
  }
  return success;
}

std::string ApiClient::uploadFile(const std::string& path, const std::string& localFile,
                                  const std::function<bool()>& stop, std::size_t chunkSize) const {
  std::ifstream in(platform::pathFromUtf8(localFile), std::ios::binary);
  if (!in) return "cannot read " + localFile;
  // The size is found by seeking to the end; tellg gives -1 when that fails.
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return "cannot read " + localFile;
  in.seekg(0, std::ios::beg);
  const auto readExactly = [&](char* buffer, std::size_t length) {
    in.read(buffer, static_cast<std::streamsize>(length));
    // A short read makes the chunk loop return "cannot read" followed by the file name.
    return static_cast<std::size_t>(in.gcount()) == length;
  };
  return uploadChunks(path, localFile, static_cast<std::uint64_t>(end), readExactly, stop, chunkSize);
}

std::string ApiClient::uploadFileBeneath(const std::string& path, const std::string& root, const std::string& relative,
                                         const std::function<bool()>& stop, std::size_t chunkSize) const {
  platform::FileBeneath file(root, relative);
  // The joined name is only used in error texts.
  const std::string name = platform::utf8FromPath(platform::pathFromUtf8(root) / platform::pathFromUtf8(relative));
  if (file.error()) return "cannot read " + name + ": " + file.error().message();
  return uploadOpenFile(path, file, name, stop, chunkSize);
}

std::string ApiClient::uploadOpenFile(const std::string& path, platform::FileBeneath& file, const std::string& name,
                                      const std::function<bool()>& stop, std::size_t chunkSize) const {
  const auto readExactly = [&](char* buffer, std::size_t length) {
    while (length > 0) {
      const long long n = file.read(buffer, length);
      // A zero or negative read before `length` bytes have arrived ends the upload; partial reads
      // are looped over.
      if (n <= 0) return false;
      buffer += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  };
  // The size taken when the file was opened is the one announced in the final chunk.
  return uploadChunks(path, name, file.size(), readExactly, stop, chunkSize);
}

std::string ApiClient::uploadChunks(const std::string& path, const std::string& name, std::uint64_t size,
                                    const std::function<bool(char*, std::size_t)>& readExactly,
                                    const std::function<bool()>& stop, std::size_t chunkSize) const {
  // A path that already has a query gets "&". Example: "/x?path=a" becomes "/x?path=a&offset=0".
  const std::string separator = path.find('?') != std::string::npos ? "&" : "?";
  // A chunkSize of 0, the default, falls outside the range and means 8 MiB.
  if (chunkSize < kMinChunkSize || chunkSize > kMaxChunkSize) chunkSize = kDefaultChunkSize;

  std::string chunk;  // the only copy of file data held at any time
  std::uint64_t offset = 0;
  const auto stopped = [&] {
    return (stop && stop()) || (stopTransfers && stopTransfers()) || (abortRequests && abortRequests());
  };
  // do-while, so an empty file still sends one empty chunk with offset=0&final=1&size=0.
  do {
    if (stopped()) return "stopped";
    // Example: 20 MiB in 8 MiB chunks sends 8, 8 and 4 MiB at offsets 0, 8 Mi and 16 Mi, and only
    // the last carries final=1.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size - offset));
    chunk.resize(length);
    if (length > 0 && !readExactly(chunk.data(), length)) return "cannot read " + name;
    std::string target = path + separator + "offset=" + std::to_string(offset);
    if (offset + length == size) target += "&final=1&size=" + std::to_string(size);

    ApiResult result;
    for (int attempt = 0;; ++attempt) {
      result = postBytes(target, chunk);
      if (result.ok()) break;
      // No answer (status 0), 429 and 5xx are retried; any other failure ends the upload at once.
      const bool temporary = result.status == 0 || result.status == 429 || result.status >= 500;
      if (!temporary) return result.failureText();
      if (stopped()) return "stopped";
      // Attempt n waits 2<<n seconds, so 2, 4, 8 and 16, and at most kUploadAttempts=4 posts go
      // out per chunk.
      sleep(2 << attempt);
      if (attempt + 1 >= kUploadAttempts) return result.failureText();
    }
    // A success status whose body is an object with "ok": false stops the upload; a missing "ok"
    // counts as accepted.
    const Json::Value& accepted = result.body["ok"];
    if (result.body.isObject() && accepted.isBool() && !accepted.asBool()) {
      return result.error.empty() ? "refused" : result.error;
    }
    // The offset moves on only after the server has accepted the chunk, so a retry resends the
    // same offset.
    offset += length;
  } while (offset < size);
  // An empty text means every chunk was accepted.
  return {};
}

// ---- Endpoints ----

ApiResult ApiClient::ping() const { return requestJson("GET", "/ping", std::nullopt, false); }

ApiResult ApiClient::pair(const std::string& code, const Json::Value& details) const {
  // No token: pairing is what obtains one.
  return requestJson("POST", "/pair", net::pairingBody(code, details), false);
}

ApiResult ApiClient::sendInventory(const Json::Value& inventory) const {
  return requestJson("POST", "/inventory", inventory, true);
}

ApiResult ApiClient::unpair() const {
  return requestJson("POST", "/unpair", Json::Value(Json::objectValue), true);
}

ApiResult ApiClient::claim(const net::ClaimRequest& request) const {
  const std::string text = toCompactJson(net::claimBody(request));
  // sendOnce=true: a claim whose connection fails is not resent within this call.
  return requestJsonText("POST", "/jobs/claim", &text, true, true);
}

ApiResult ApiClient::heartbeat(const Json::Value& body, net::HeartbeatAnswer& answer) const {
  ApiResult result = requestJson("POST", "/heartbeat", body, true);
  // answer is left untouched unless the status is 2xx.
  if (result.ok()) answer = net::readHeartbeatAnswer(result.body);
  return result;
}

ApiResult ApiClient::postEvents(std::int64_t taskId, const Json::Value& batch) const {
  return postEventsText(taskId, toCompactJson(batch));
}

ApiResult ApiClient::postEventsText(std::int64_t taskId, const std::string& batchJson) const {
  // kEventsAnswer bounds how much of the answer is read.
  return requestJsonText("POST", "/tasks/" + std::to_string(taskId) + "/events", &batchJson, true, false,
                         net::kEventsAnswer);
}

ApiResult ApiClient::finishTask(std::int64_t taskId, const Json::Value& result) const {
  return postReport("/tasks/" + std::to_string(taskId) + "/finish", result);
}

ApiResult ApiClient::uploadOutput(std::int64_t taskId, const std::string& relativePath,
                                  const std::string& bytes) const {
  // The relative path is percent-encoded so that characters such as & or ? in it stay inside the
  // path parameter.
  const std::string path =
      "/tasks/" + std::to_string(taskId) + "/output?path=" + net::percentEncode(relativePath);
  return postBytes(path, bytes);
}

ApiResult ApiClient::getJson(const std::string& path) const {
  return requestJson("GET", path, std::nullopt, true);
}

ApiResult ApiClient::postJson(const std::string& path, const Json::Value& body) const {
  return requestJson("POST", path, body, true);
}

ApiResult ApiClient::postReport(const std::string& path, const Json::Value& body) const {
  const std::string text = toCompactJson(body);
  // Unlike postJson, the answer is read only for its status, "ok" and "error" (kStatusAnswer).
  return requestJsonText("POST", path, &text, true, false, net::kStatusAnswer);
}

}  // namespace tarnix

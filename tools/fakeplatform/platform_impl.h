#pragma once

// The fake platform's inner state, shared by its files: the server and its request handling
// (fake_platform.cpp), requests and replies (request_reply.cpp), routes, scripted answers and
// the record of requests (routes.cpp), uploads (uploads.cpp) and the count and hang-up of
// connections (connections.cpp).

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakeplatform/fake_platform.h"

namespace tarnix::fake {

// Files are read and written in pieces of this size.
inline constexpr std::size_t kWriteBuffer = 1 << 20;
// The most of a request body kept in memory (uploads keep Options::recordBodyLimit).
inline constexpr std::size_t kMaxInMemoryBody = std::size_t(64) << 20;

inline bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Open TLS connections, found through the TLS library: a connection is registered when its
// handshake starts and forgotten when its TLS object is freed, which happens before its socket
// is closed, so a registered socket is always still the connection's own.
struct OpenConnections {
  std::mutex mutex;
  std::set<int> sockets;
};

// The upload a request is a chunk of, as opened before its body is read.
struct UploadChunk {
  bool isUpload = false;
  std::string key;
  std::string file;
  std::uint64_t offset = 0;
  bool badOffset = false;
};

struct FakePlatform::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string caFile;

  mutable std::mutex mutex;  // routes, queues, records and uploads
  std::map<std::string, Handler> exact;
  std::vector<std::tuple<std::string, std::string, Handler>> prefixes;
  std::map<std::string, std::deque<Reply>> queues;
  Handler fallback;
  std::vector<Request> records;
  std::map<std::string, Upload> uploads;
  int uploadCounter = 0;

  std::atomic<std::size_t> accepted{0};
  OpenConnections open;

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
  bool stopped = false;

  static std::string routeKey(const std::string& method, const std::string& path) {
    return method + " " + path;
  }

  // ---- one request (fake_platform.cpp) ----

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  static Request requestOf(const httplib::Request& req);
  void send(const Reply& reply, const httplib::Request& req, httplib::Response& res);
  bool isStopping() {
    std::lock_guard<std::mutex> lock(stopMutex);
    return stopping;
  }
  static void sendFile(const Reply& reply, bool truncate, httplib::Response& res);
  void wait(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopSignal.wait_for(lock, delay, [this] { return stopping; });
  }

  // ---- routes and scripted answers (routes.cpp) ----

  Reply choose(const Request& request, const Upload* upload, std::uint64_t offset, bool badOffset);
  void record(const Request& request);

  // ---- uploads (uploads.cpp) ----

  // The upload of an octet-stream POST, made when it is new; isUpload false for other requests.
  UploadChunk openUpload(const Request& request);
  // Reads the body: kept in the request up to its limit, and an upload's bytes into its file.
  void readBody(Request& request, UploadChunk& chunk, const httplib::ContentReader& reader);
  Upload uploadState(const std::string& key);
  // An accepted chunk moves the upload on; the last one settles its size.
  void settleUpload(const Request& request, const UploadChunk& chunk);

  // ---- connections (connections.cpp) ----

  // The server's thread pool, counting the connections it is given.
  httplib::TaskQueue* newTaskQueue();
  // Registers every TLS connection of the context in `open`.
  void watchConnections(SSL_CTX* context);
};

}  // namespace tarnix::fake

#pragma once

// FakePlatform: a stand-in for the platform's server, for tests and the development server.
//
// It listens on 127.0.0.1 on a port the system picks (or a given one), over HTTPS (default) or plain HTTP.
// For HTTPS it makes its own certificate authority and server certificate at start-up in the
// folder it is given (see certificates.h); point the worker at caFile() (--ca-bundle) to trust it.
//
//   tarnix::fake::FakePlatform server({.folder = temp.path()});
//   config.server = server.baseUrl();          // "https://127.0.0.1:PORT"
//   config.ca_bundle = server.caFile();
//
// Answers. For each request, in this order:
//   1. a scripted answer queued for the method and exact path (enqueue), consumed one per request;
//   2. the handler registered for the method and exact path (on);
//   3. the handler of the longest matching path prefix (onPrefix);
//   4. for uploads (POST with Content-Type application/octet-stream): {"ok": true};
//   5. the default handler: 404 {"error": "not_found", "message": ...} unless replaced (setDefault).
// Paths are the request path without the query, e.g. FakePlatform::api("/heartbeat") gives
// "/api/worker/v1/heartbeat". A Reply can also stall (delay), drop the connection without an
// answer, send a truncated body, or trickle a body slowly (a slow-but-successful answer is a
// reply after() a delay shorter than the client's limit); see Reply.
//
// Records. Every request is recorded (method, path, raw query, decoded parameters, headers and
// body) before it is answered; requests() returns a copy, safe to call from any thread.
//
// Uploads. Every POST with Content-Type application/octet-stream is stored, streamed to a file
// under the folder: with an "offset" parameter as one chunk of a chunked upload (written at that
// offset; "final=1&size=S" completes it), without one as a whole file. A chunk counts only when
// the answer sent for it has a 2xx status, so scripted failures and retries reassemble correctly.
// A chunk whose offset lies beyond the bytes received so far gets 400 {"ok": false, "error":
// "bad_offset"} unless a script or handler answers. Uploads are named by uploadKey(path,
// relative path): the request path plus "?path=" and the "path" parameter when it has one.
//
// Connections. The server keeps connections alive as a real one does (keepAliveSeconds idle,
// keepAliveRequests requests per connection) and counts the connections it accepted
// (acceptedConnections). closeConnections() hangs up every open connection, as a server does
// whose keep-alive time ran out or that restarted (HTTPS only; in plain mode it does nothing, and
// idle connections are kept for one second only).
//
// Thread safety: all public members may be called from any thread while the server runs.
// Handlers run on the server's threads, several at once; they must not call stop().

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnix::fake {

// One request as the server saw it.
struct Request {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw query text after "?", empty when none
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // at most Options::recordBodyLimit bytes of it
  std::size_t bodySize = 0;    // full length of the body

  // Header lookup ignores case; empty when absent. headerCount counts repeats.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  std::size_t headerCount(const std::string& name) const;
  std::string param(const std::string& name) const;
  bool hasParam(const std::string& name) const;
  // The body parsed as JSON; null when it is not JSON.
  Json::Value json() const;
};

// What the server does with one request.
struct Reply {
  enum class Action {
    Answer,    // send status, headers and body
    Drop,      // close the connection without answering (HTTPS: before any byte of an
               // answer; plain HTTP: after the headers, announcing a body that never comes)
    Truncate,  // announce the full body length but close after `truncateAt` bytes of it
    Trickle,   // send the body `trickleBytes` at a time, waiting `trickleEvery` before each piece
  };

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long first (a stall past the client's limit)
  Action action = Action::Answer;
  std::size_t truncateAt = 0;
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleEvery{0};
  std::string file;  // when set, the body is this file's content, streamed (body is ignored)

  static Reply json(const Json::Value& value, int status = 200);
  // {"error": code, "message": message} (message left out when empty).
  static Reply error(int status, const std::string& code, const std::string& message = "");
  static Reply html(int status, const std::string& page);
  static Reply text(int status, const std::string& body, const std::string& type = "text/plain");
  // A status with an empty body.
  static Reply empty(int status);
  // The content of a file (application/octet-stream), read while it is sent; with sentBytes,
  // the full length is announced but the connection closes after that many bytes.
  static Reply fileContent(const std::string& path, int status = 200);
  static Reply truncatedFile(const std::string& path, std::size_t sentBytes);
  static Reply drop();
  static Reply truncated(int status, const std::string& body, std::size_t sentBytes);
  // The whole body in the end, but `bytes` at a time with a wait before each piece: a slow
  // link, or (with a long wait) a server that stalls in the middle of an answer.
  static Reply trickled(int status, const std::string& body, std::size_t bytes, std::chrono::milliseconds every);
  // This reply, after a delay.
  Reply after(std::chrono::milliseconds wait) const;
};

using Handler = std::function<Reply(const Request&)>;

// State of one upload (see "Uploads" above).
struct Upload {
  std::string key;
  std::string file;             // where the bytes are, under the server's folder
  std::uint64_t received = 0;   // bytes accepted so far (end of the last accepted chunk)
  std::uint64_t declaredSize = 0;
  bool complete = false;        // the final chunk was accepted and the sizes agree
  std::size_t chunks = 0;       // accepted chunks
};

class FakePlatform {
 public:
  struct Options {
    std::string folder;  // certificates and upload files go here; must exist
    bool tls = true;
    std::size_t recordBodyLimit = 1 << 20;
    int port = 0;  // 0: a port the system picks
    int keepAliveSeconds = 120;
    std::size_t keepAliveRequests = 100000;
  };

  // Starts listening; throws std::runtime_error when it cannot.
  explicit FakePlatform(const Options& options);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Stops listening and ends stalls early. Called by the destructor.
  void stop();

  int port() const;
  // "https://127.0.0.1:PORT" (or "http://..." in plain mode).
  std::string baseUrl() const;
  // PEM file of the certificate authority that signed the server's certificate; empty in plain mode.
  std::string caFile() const;
  // "/api/worker/v1" + path.
  static std::string api(const std::string& path);

  // Routes (replace an earlier one for the same method and path).
  void on(const std::string& method, const std::string& path, Handler handler);
  void onPrefix(const std::string& method, const std::string& prefix, Handler handler);
  void setDefault(Handler handler);
  // Scripted answers for the method and exact path, used in order before the handlers.
  void enqueue(const std::string& method, const std::string& path, Reply reply);
  void enqueue(const std::string& method, const std::string& path, const std::vector<Reply>& replies);
  // The same answer for every request to method and path (a handler that returns a copy).
  void always(const std::string& method, const std::string& path, const Reply& reply);

  // Connections accepted since the start.
  std::size_t acceptedConnections() const;
  // Hangs up every open connection (HTTPS); the next request of a client needs a new one.
  void closeConnections();

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clearRequests();

  static std::string uploadKey(const std::string& path, const std::string& relativePath = "");
  std::optional<Upload> upload(const std::string& key) const;
  // The bytes received for an upload (reads its file); empty when there is none.
  std::string uploadedBytes(const std::string& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::fake

#include "fakeplatform/fake_platform.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "fakeplatform/certificates.h"

namespace tarnix::fake {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kMaxInMemoryBody = std::size_t(64) << 20;

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Writes a request body into an upload file at a given offset, in large pieces.
class FileWriter {
 public:
  FileWriter(const std::string& path, std::uint64_t offset) : offset_(offset) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    buffer_.reserve(kWriteBuffer);
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void write(const char* data, std::size_t length) {
    buffer_.append(data, length);
    if (buffer_.size() >= kWriteBuffer) flush();
  }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  void flush() {
    std::size_t done = 0;
    while (ok_ && done < buffer_.size()) {
      const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                 static_cast<off_t>(offset_ + done));
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    offset_ += buffer_.size();
    buffer_.clear();
  }

  int fd_ = -1;
  bool ok_ = true;
  std::uint64_t offset_;
  std::string buffer_;
};

// The server's task queue: a thread pool that counts the connections handed to it (one task
// per accepted connection).
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<std::size_t>& accepted)
      : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::size_t>& accepted_;
};

// Idle keep-alive connections each hold a server thread, so there are plenty.
constexpr std::size_t kServerThreads = 48;

// Open TLS connections, found through the TLS library: a connection is registered when its
// handshake starts and forgotten when its TLS object is freed, which happens before its socket
// is closed, so a registered socket is always still the connection's own.
struct OpenConnections {
  std::mutex mutex;
  std::set<int> sockets;
};

struct ConnectionMark {
  OpenConnections* owner;
  int socket;
};

void forgetConnection(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  auto* mark = static_cast<ConnectionMark*>(pointer);
  if (mark == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mark->owner->mutex);
    mark->owner->sockets.erase(mark->socket);
  }
  delete mark;
}

int connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forgetConnection);
  return index;
}

void noticeConnection(const SSL* constSsl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* ssl = const_cast<SSL*>(constSsl);
  if (SSL_get_ex_data(ssl, connectionIndex()) != nullptr) return;
  auto* owner = static_cast<OpenConnections*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (owner == nullptr) return;
  auto* mark = new ConnectionMark{owner, SSL_get_fd(ssl)};
  {
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->sockets.insert(mark->socket);
  }
  SSL_set_ex_data(ssl, connectionIndex(), mark);
}

}  // namespace

// ---- Request ----

std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameText(key, name)) return value;
  }
  return {};
}

bool Request::hasHeader(const std::string& name) const { return headerCount(name) > 0; }

std::size_t Request::headerCount(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                [&](const auto& h) { return sameText(h.first, name); }));
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::hasParam(const std::string& name) const { return params.count(name) > 0; }

Json::Value Request::json() const {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return value;
}

// ---- Reply ----

Reply Reply::json(const Json::Value& value, int status) {
  Reply reply;
  reply.status = status;
  reply.body = compactJson(value);
  return reply;
}

Reply Reply::error(int status, const std::string& code, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = code;
  if (!message.empty()) body["message"] = message;
  return json(body, status);
}

Reply Reply::html(int status, const std::string& page) { return text(status, page, "text/html"); }

Reply Reply::text(int status, const std::string& body, const std::string& type) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  reply.contentType = type;
  return reply;
}

Reply Reply::empty(int status) { return text(status, "", "text/plain"); }

Reply Reply::fileContent(const std::string& path, int status) {
  Reply reply = text(status, "", "application/octet-stream");
  reply.file = path;
  return reply;
}

Reply Reply::truncatedFile(const std::string& path, std::size_t sentBytes) {
  Reply reply = fileContent(path);
  reply.action = Action::Truncate;
  reply.truncateAt = sentBytes;
  return reply;
}

Reply Reply::drop() {
  Reply reply;
  reply.action = Action::Drop;
  return reply;
}

Reply Reply::truncated(int status, const std::string& body, std::size_t sentBytes) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  reply.action = Action::Truncate;
  reply.truncateAt = std::min(sentBytes, body.size());
  return reply;
}

Reply Reply::trickled(int status, const std::string& body, std::size_t bytes, std::chrono::milliseconds every) {
  Reply reply = text(status, body, "application/octet-stream");
  reply.action = Action::Trickle;
  reply.trickleBytes = std::max<std::size_t>(1, bytes);
  reply.trickleEvery = every;
  return reply;
}

Reply Reply::after(std::chrono::milliseconds wait) const {
  Reply reply = *this;
  reply.delay = wait;
  return reply;
}

// ---- FakePlatform ----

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

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  Reply choose(const Request& request, const Upload* upload, std::uint64_t offset, bool badOffset);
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
};

void FakePlatform::Impl::handle(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  const auto mark = req.target.find('?');
  if (mark != std::string::npos) request.query = req.target.substr(mark + 1);
  request.params.insert(req.params.begin(), req.params.end());
  request.headers.assign(req.headers.begin(), req.headers.end());

  const bool isUpload = req.method == "POST" &&
                        request.header("Content-Type").rfind("application/octet-stream", 0) == 0;
  std::string key;
  std::string file;
  std::uint64_t offset = 0;
  bool badOffset = false;
  if (isUpload) {
    key = uploadKey(request.path, request.param("path"));
    if (request.hasParam("offset")) {
      try {
        std::size_t used = 0;
        offset = std::stoull(request.param("offset"), &used);
        badOffset = used != request.param("offset").size();
      } catch (const std::exception&) {
        badOffset = true;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = uploads.find(key);
    if (it == uploads.end()) {
      Upload upload;
      upload.key = key;
      upload.file = options.folder + "/uploads/" + std::to_string(++uploadCounter) + ".bin";
      it = uploads.emplace(key, upload).first;
    }
    file = it->second.file;
    if (!badOffset && offset > it->second.received) badOffset = true;
  }

  if (reader != nullptr) {
    std::unique_ptr<FileWriter> writer;
    if (isUpload && !badOffset) writer = std::make_unique<FileWriter>(file, offset);
    const std::size_t keep = isUpload ? options.recordBodyLimit : kMaxInMemoryBody;
    (*reader)([&](const char* data, std::size_t length) {
      if (request.body.size() < keep) {
        request.body.append(data, std::min(length, keep - request.body.size()));
      }
      request.bodySize += length;
      if (writer) writer->write(data, length);
      return true;
    });
    if (writer && !writer->finish()) badOffset = true;
  }

  {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(request);
  }

  Upload* upload = nullptr;
  Upload snapshot;
  if (isUpload) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot = uploads[key];
    upload = &snapshot;
  }
  const Reply reply = choose(request, upload, offset, badOffset);

  if (isUpload && !badOffset && reply.action == Reply::Action::Answer && isSuccess(reply.status)) {
    std::lock_guard<std::mutex> lock(mutex);
    Upload& state = uploads[key];
    state.received = offset + request.bodySize;
    state.chunks += 1;
    const bool whole = !request.hasParam("offset");
    const bool last = whole || request.param("final") == "1";
    state.complete = false;
    if (last) {
      std::uint64_t size = state.received;
      if (!whole) {
        try {
          size = std::stoull(request.param("size"));
        } catch (const std::exception&) {
          size = ~std::uint64_t(0);
        }
      }
      state.declaredSize = size;
      state.complete = size == state.received;
      if (::truncate(state.file.c_str(), static_cast<off_t>(state.received)) != 0) {
        state.complete = false;
      }
    }
  }
  send(reply, req, res);
}

Reply FakePlatform::Impl::choose(const Request& request, const Upload* upload, std::uint64_t offset,
                                 bool badOffset) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = routeKey(request.method, request.path);
    auto queued = queues.find(key);
    if (queued != queues.end() && !queued->second.empty()) {
      Reply reply = queued->second.front();
      queued->second.pop_front();
      return reply;
    }
    auto route = exact.find(key);
    if (route != exact.end()) {
      handler = route->second;
    } else {
      std::size_t best = 0;
      for (const auto& [method, prefix, candidate] : prefixes) {
        if (method == request.method && request.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          handler = candidate;
        }
      }
    }
    if (!handler && !upload) handler = fallback;
  }
  if (handler) return handler(request);
  if (badOffset) {
    Json::Value body(Json::objectValue);
    body["ok"] = false;
    body["error"] = "bad_offset";
    body["message"] = "Expected offset " + std::to_string(upload->received) + ", got " +
                      std::to_string(offset) + ".";
    return Reply::json(body, 400);
  }
  Json::Value body(Json::objectValue);
  body["ok"] = true;
  return Reply::json(body);
}

void FakePlatform::Impl::send(const Reply& reply, const httplib::Request& req,
                              httplib::Response& res) {
  if (reply.delay.count() > 0) wait(reply.delay);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);

  Reply::Action action = reply.action;
  std::size_t cut = reply.truncateAt;
  auto body = std::make_shared<std::string>(reply.body);
  if (action == Reply::Action::Drop) {
    if (req.ssl != nullptr) {
      // Close the connection under the TLS layer: the client sees the peer go away.
      ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 500;
      return;
    }
    // Plain HTTP gives no access to the socket: announce a body and close instead.
    action = Reply::Action::Truncate;
    *body = std::string(64, 'x');
    cut = 0;
  }
  if (action == Reply::Action::Trickle) {
    const std::size_t step = reply.trickleBytes;
    const auto every = reply.trickleEvery;
    res.set_content_provider(body->size(), reply.contentType,
                             [this, body, step, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               wait(every);
                               if (isStopping()) return false;
                               sink.write(body->data() + offset, std::min(step, body->size() - offset));
                               return true;
                             });
    return;
  }
  if (!reply.file.empty()) {
    sendFile(reply, action == Reply::Action::Truncate, res);
    return;
  }
  if (action == Reply::Action::Truncate) {
    res.set_content_provider(body->size(), reply.contentType,
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // ends the connection
                               sink.write(body->data() + offset, cut - offset);
                               return true;
                             });
    return;
  }
  res.set_content(*body, reply.contentType);
}

// Streams a file in pieces of at most kWriteBuffer bytes; a truncated reply closes the
// connection after reply.truncateAt bytes of the announced length.
void FakePlatform::Impl::sendFile(const Reply& reply, bool truncate, httplib::Response& res) {
  auto in = std::make_shared<std::ifstream>(reply.file, std::ios::binary);
  std::error_code ec;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(reply.file, ec));
  if (!*in || ec) {
    res.status = 500;
    res.set_content("{\"error\":\"no_file\"}", "application/json");
    return;
  }
  const std::size_t cut = truncate ? std::min(reply.truncateAt, size) : size;
  res.set_content_provider(size, reply.contentType,
                           [in, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;  // ends the connection
                             std::string piece(std::min({length, cut - offset, kWriteBuffer}), '\0');
                             in->seekg(static_cast<std::streamoff>(offset));
                             if (!in->read(piece.data(), static_cast<std::streamsize>(piece.size()))) return false;
                             return sink.write(piece.data(), piece.size());
                           });
}

FakePlatform::FakePlatform(const Options& options) : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);  // clients that hang up must not end the process
  impl_->options = options;
  if (options.folder.empty()) throw std::runtime_error("FakePlatform needs a folder");
  std::filesystem::create_directories(options.folder + "/uploads");
  impl_->fallback = [](const Request& request) {
    return Reply::error(404, "not_found", "No route for " + request.method + " " + request.path + ".");
  };

  if (options.tls) {
    const CertificateFiles files = ensureCertificates(options.folder);
    impl_->caFile = files.caCert;
    impl_->server = std::make_unique<httplib::SSLServer>(files.serverCert.c_str(), files.serverKey.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("FakePlatform: server set-up failed");
  if (options.tls) {
    SSL_CTX* context = static_cast<httplib::SSLServer*>(impl_->server.get())->ssl_context();
    connectionIndex();
    SSL_CTX_set_app_data(context, &impl_->open);
    SSL_CTX_set_info_callback(context, noticeConnection);
  }
  // Plain connections cannot be hung up from here (closeConnections), so they are kept for a
  // second only: a stop never waits long for a client's idle connection.
  impl_->server->set_keep_alive_timeout(options.tls ? options.keepAliveSeconds : 1);
  impl_->server->set_keep_alive_max_count(std::max<std::size_t>(1, options.keepAliveRequests));

  // Answers go out in several writes; without this each one could wait for a delayed ACK.
  impl_->server->set_tcp_nodelay(true);
  Impl* impl = impl_.get();
  impl_->server->new_task_queue = [impl] { return new CountingPool(kServerThreads, impl->accepted); };
  impl_->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, nullptr);
  });
  impl_->server->Post(".*", [impl](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    impl->handle(req, res, &reader);
  });

  if (options.port > 0) {
    impl_->port = impl_->server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  } else {
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  }
  if (impl_->port <= 0) throw std::runtime_error("FakePlatform: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakePlatform::~FakePlatform() { stop(); }

void FakePlatform::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stopMutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  impl_->stopSignal.notify_all();
  impl_->server->stop();
  closeConnections();  // idle keep-alive connections would hold the server's threads
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakePlatform::port() const { return impl_->port; }

std::string FakePlatform::baseUrl() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakePlatform::caFile() const { return impl_->caFile; }

std::string FakePlatform::api(const std::string& path) { return "/api/worker/v1" + path; }

void FakePlatform::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->exact[Impl::routeKey(method, path)] = std::move(handler);
}

void FakePlatform::onPrefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& [m, p, h] : impl_->prefixes) {
    if (m == method && p == prefix) {
      h = std::move(handler);
      return;
    }
  }
  impl_->prefixes.emplace_back(method, prefix, std::move(handler));
}

void FakePlatform::setDefault(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakePlatform::enqueue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queues[Impl::routeKey(method, path)].push_back(std::move(reply));
}

void FakePlatform::enqueue(const std::string& method, const std::string& path,
                           const std::vector<Reply>& replies) {
  for (const auto& reply : replies) enqueue(method, path, reply);
}

void FakePlatform::always(const std::string& method, const std::string& path, const Reply& reply) {
  on(method, path, [reply](const Request&) { return reply; });
}

std::size_t FakePlatform::acceptedConnections() const { return impl_->accepted.load(); }

void FakePlatform::closeConnections() {
  std::lock_guard<std::mutex> lock(impl_->open.mutex);
  for (const int socket : impl_->open.sockets) ::shutdown(socket, SHUT_RDWR);
}

std::vector<Request> FakePlatform::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

std::vector<Request> FakePlatform::requests(const std::string& method, const std::string& path) const {
  std::vector<Request> out;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& r : impl_->records) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakePlatform::count(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [&](const Request& r) { return r.method == method && r.path == path; }));
}

void FakePlatform::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->records.clear();
}

std::string FakePlatform::uploadKey(const std::string& path, const std::string& relativePath) {
  return relativePath.empty() ? path : path + "?path=" + relativePath;
}

std::optional<Upload> FakePlatform::upload(const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->uploads.find(key);
  if (it == impl_->uploads.end()) return std::nullopt;
  return it->second;
}

std::string FakePlatform::uploadedBytes(const std::string& key) const {
  const std::optional<Upload> state = upload(key);
  if (!state) return {};
  std::ifstream in(state->file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > state->received) bytes.resize(static_cast<std::size_t>(state->received));
  return bytes;
}

}  // namespace tarnix::fake

#include "fakeplatform/fake_platform.h"

#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "fakeplatform/certificates.h"
#include "fakeplatform/platform_impl.h"

// The fake platform's server: its start and stop, and one request from its arrival to the
// reply sent. Requests and replies are in request_reply.cpp, routes and the record of requests
// in routes.cpp, uploads in uploads.cpp, connections in connections.cpp.

namespace tarnix::fake {

void FakePlatform::Impl::handle(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  Request request = requestOf(req);
  UploadChunk chunk = openUpload(request);
  if (reader != nullptr) readBody(request, chunk, *reader);
  record(request);

  Upload snapshot;
  const Upload* upload = nullptr;
  if (chunk.isUpload) {
    snapshot = uploadState(chunk.key);
    upload = &snapshot;
  }
  const Reply reply = choose(request, upload, chunk.offset, chunk.badOffset);
  if (chunk.isUpload && !chunk.badOffset && reply.action == Reply::Action::Answer && isSuccess(reply.status)) {
    settleUpload(request, chunk);
  }
  send(reply, req, res);
}

Request FakePlatform::Impl::requestOf(const httplib::Request& req) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  const auto mark = req.target.find('?');
  if (mark != std::string::npos) request.query = req.target.substr(mark + 1);
  request.params.insert(req.params.begin(), req.params.end());
  request.headers.assign(req.headers.begin(), req.headers.end());
  return request;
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
    impl_->watchConnections(static_cast<httplib::SSLServer*>(impl_->server.get())->ssl_context());
  }
  // Plain connections cannot be hung up from here (closeConnections), so they are kept for a
  // second only: a stop never waits long for a client's idle connection.
  impl_->server->set_keep_alive_timeout(options.tls ? options.keepAliveSeconds : 1);
  impl_->server->set_keep_alive_max_count(std::max<std::size_t>(1, options.keepAliveRequests));

  // Answers go out in several writes; without this each one could wait for a delayed ACK.
  impl_->server->set_tcp_nodelay(true);
  Impl* impl = impl_.get();
  impl_->server->new_task_queue = [impl] { return impl->newTaskQueue(); };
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

}  // namespace tarnix::fake

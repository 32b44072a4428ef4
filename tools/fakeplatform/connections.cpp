// The connections of the fake platform: counted as the server accepts them, and, over TLS,
// known by their sockets so that they can be hung up.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "fakeplatform/platform_impl.h"

namespace tarnix::fake {
namespace {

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

httplib::TaskQueue* FakePlatform::Impl::newTaskQueue() { return new CountingPool(kServerThreads, accepted); }

void FakePlatform::Impl::watchConnections(SSL_CTX* context) {
  connectionIndex();
  SSL_CTX_set_app_data(context, &open);
  SSL_CTX_set_info_callback(context, noticeConnection);
}

std::size_t FakePlatform::acceptedConnections() const { return impl_->accepted.load(); }

void FakePlatform::closeConnections() {
  std::lock_guard<std::mutex> lock(impl_->open.mutex);
  for (const int socket : impl_->open.sockets) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace tarnix::fake

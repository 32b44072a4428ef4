/*
 * Runs a minimal HTTP/1.1 server on a loopback port chosen by the kernel, for fuzz targets to
 * answer the worker's real requests. The constructor binds, listens and starts a detached thread
 * that loops in serve, handling one connection at a time. answerOne reads the request with
 * readRequest, splits out method, target and body, asks the current handler for an Answer under
 * mutex_, and writes a head and body with sendAll before the connection is closed. setHandler
 * swaps the handler under the same mutex, so a swap never lands in the middle of an answer. The
 * detached thread keeps using this object, so the object must outlive the process's use of it.
 */
#include "answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tarnix::fuzz {

namespace {

// The request's head and as much of its body as Content-Length names (at most 1 MiB).
std::string readRequest(int connection) {
  // Reads until the head plus the announced body length is in, or until recv reports end or error;
  // whatever arrived is returned.
  std::string request;
  char buffer[65536];
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || request.size() < wanted) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (wanted == std::string::npos && headEnd != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = request.find("Content-Length: ");
      // Only a header with exactly this spelling and case is read. A match after the head's end
      // belongs to the body and is ignored.
      if (at != std::string::npos && at < headEnd) length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      // For example, a head whose blank line starts at 96 with Content-Length 10 gives wanted = 96
      // + 4 + 10 = 110 bytes. Larger lengths are clamped to 1 MiB.
      wanted = headEnd + 4 + std::min<std::size_t>(length, 1 << 20);
    }
  }
  return request;
}

void sendAll(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE. On error
    // the rest of the bytes are dropped.
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

AnswerServer::AnswerServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 (left by the zeroing) lets the kernel pick a free port; getsockname below reads it
  // back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
  thread_.detach();
}

std::string AnswerServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AnswerServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void AnswerServer::serve() {
  for (;;) {
    const int connection = ::accept(listener_, nullptr, nullptr);
    // A failed accept is retried.
    if (connection < 0) continue;
    answerOne(connection);
    ::close(connection);
  }
}

void AnswerServer::answerOne(int connection) {
  const std::string request = readRequest(connection);
  const std::size_t space = request.find(' ');
  const std::size_t space2 = space == std::string::npos ? space : request.find(' ', space + 1);
  // A request line with fewer than two spaces gets no answer; the connection is just closed.
  if (space2 == std::string::npos) return;
  const std::string method = request.substr(0, space);
  const std::string target = request.substr(space + 1, space2 - space - 1);
  const std::size_t headEnd = request.find("\r\n\r\n");
  const std::string body = headEnd == std::string::npos ? std::string() : request.substr(headEnd + 4);
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no handler set, the default Answer is sent: status 200, an empty JSON body.
    if (handler_) answer = handler_(method, target, body);
  }
  const std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\nContent-Type: " +
                           answer.contentType + "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  sendAll(connection, head);
  sendAll(connection, answer.body);
}

}  // namespace tarnix::fuzz

#pragma once

// A small HTTP server on 127.0.0.1 for the fuzz targets that feed answers through the worker's
// real transport: one thread, one request per connection, every request answered by the handler
// set last. Made once per fuzz process and never destroyed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnix::fuzz {

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class AnswerServer {
 public:
  // Gets the request's method, target ("/api/worker/v1/...") and body.
  using Handler =
      std::function<Answer(const std::string& method, const std::string& target, const std::string& body)>;

  AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string address() const;
  void setHandler(Handler handler);

 private:
  void serve();
  void answerOne(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace tarnix::fuzz

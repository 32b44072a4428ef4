// Routes of the fake platform: handlers for exact paths and prefixes, scripted answers queued
// before them, the default, and the record of the requests it received.

#include <algorithm>

#include "fakeplatform/platform_impl.h"

namespace tarnix::fake {

// Tries, in order: the first queued reply for the exact method and path, the exact handler, the
// longest matching prefix handler, then the default handler for non-uploads only. The chosen
// handler runs after the lock is released, so it may call the platform's routing methods.
Reply FakePlatform::Impl::choose(const Request& request, const Upload* upload, std::uint64_t offset,
                                 bool badOffset) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = routeKey(request.method, request.path);
    auto queued = queues.find(key);
    // A queued reply is taken and popped under the lock, so concurrent requests each consume a
    // different one.
    if (queued != queues.end() && !queued->second.empty()) {
      Reply reply = queued->second.front();
      queued->second.pop_front();
      return reply;
    }
    auto route = exact.find(key);
    if (route != exact.end()) {
      handler = route->second;
    } else {
      // best starts at 0 and the test uses >=, so an empty prefix matches everything, and among
      // equal lengths the later list entry wins. For "/a/b/c", the prefix "/a/b" (length 4) beats
      // "/a" (length 2).
      std::size_t best = 0;
      for (const auto& [method, prefix, candidate] : prefixes) {
        if (method == request.method && request.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          handler = candidate;
        }
      }
    }
    // Uploads get no default handler: with no route, an upload falls through to the built-in
    // answers below.
    if (!handler && !upload) handler = fallback;
  }
  if (handler) return handler(request);
  // upload is dereferenced here, so a caller passing badOffset true must also pass the upload.
  // With received 100 and offset 150, the message reads "Expected offset 100, got 150."
  if (badOffset) {
    Json::Value body(Json::objectValue);
    body["ok"] = false;
    body["error"] = "bad_offset";
    body["message"] = "Expected offset " + std::to_string(upload->received) + ", got " +
                      std::to_string(offset) + ".";
    return Reply::json(body, 400);
  }
  // Otherwise the answer is 200 {"ok": true}, for instance for an upload chunk at a good offset.
  Json::Value body(Json::objectValue);
  body["ok"] = true;
  return Reply::json(body);
}

void FakePlatform::Impl::record(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex);
  records.push_back(request);
}

// A later on() for the same method and path replaces the earlier handler.
void FakePlatform::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->exact[Impl::routeKey(method, path)] = std::move(handler);
}

// Re-registering the same method and prefix replaces its handler in place. It keeps its list
// position, which decides ties between prefixes of equal length.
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

// Queued replies for one route are served first in, first out, each once, ahead of any handler.
void FakePlatform::enqueue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queues[Impl::routeKey(method, path)].push_back(std::move(reply));
}

void FakePlatform::enqueue(const std::string& method, const std::string& path,
                           const std::vector<Reply>& replies) {
  for (const auto& reply : replies) enqueue(method, path, reply);
}

// The reply is copied into the handler, so every request to this route gets the same reply.
void FakePlatform::always(const std::string& method, const std::string& path, const Reply& reply) {
  on(method, path, [reply](const Request&) { return reply; });
}

std::vector<Request> FakePlatform::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

// Returns copies of the matching records, taken under the lock.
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

}  // namespace tarnix::fake

// Requests as the fake platform hands them to handlers, and the replies handlers give.

#include <algorithm>
#include <cctype>

#include "fakeplatform/platform_impl.h"

namespace tarnix::fake {
namespace {

// Compares header names letter by letter, ignoring ASCII case. The cast to unsigned char keeps
// tolower defined for bytes above 127. Names of different lengths are unequal without any loop.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes the JSON on one line with no indentation. emitUTF8 writes non-ASCII characters as raw
// UTF-8 rather than as escapes.
std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

// ---- Request ----

std::string Request::header(const std::string& name) const {
  // Names match without regard to case, and the first matching header met in iteration wins. A
  // missing header gives an empty string, the same as a present empty one, so use hasHeader to
  // tell them apart.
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

// A missing parameter also yields an empty string; hasParam tells the two cases apart.
std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::hasParam(const std::string& name) const { return params.count(name) > 0; }

// A body that fails to parse, or that makes the parser throw, gives a null Json::Value. So an
// empty body and a malformed one both come back null.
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

// The message key is left out when message is empty. The result is {"error": code} with the given
// status.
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

// The body stays empty and the reply carries only the file's path, typed application/octet-stream.
Reply Reply::fileContent(const std::string& path, int status) {
  Reply reply = text(status, "", "application/octet-stream");
  reply.file = path;
  return reply;
}

// sentBytes is stored as given; the Truncate action cuts the file reply after that many bytes.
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

// truncateAt is clamped to the body length: a body of "hello" with sentBytes 10 gives 5.
Reply Reply::truncated(int status, const std::string& body, std::size_t sentBytes) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  reply.action = Action::Truncate;
  reply.truncateAt = std::min(sentBytes, body.size());
  return reply;
}

// A bytes value of 0 becomes 1, so each step sends at least one byte.
Reply Reply::trickled(int status, const std::string& body, std::size_t bytes, std::chrono::milliseconds every) {
  Reply reply = text(status, body, "application/octet-stream");
  reply.action = Action::Trickle;
  reply.trickleBytes = std::max<std::size_t>(1, bytes);
  reply.trickleEvery = every;
  return reply;
}

// Returns a copy with the delay set and leaves this reply unchanged, so one base reply can be
// reused with different delays.
Reply Reply::after(std::chrono::milliseconds wait) const {
  Reply reply = *this;
  reply.delay = wait;
  return reply;
}

}  // namespace tarnix::fake

#pragma once

// One HTTP request with libcurl, and the reading of its answer into an ApiResult.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/json.h"

namespace tarnix {

// What callers of the server see.
struct ApiResult {
  std::int32_t status = 0;  // HTTP status; 0 when no answer came
  Json::Value body;         // the answer when it is a JSON object, else null
  std::string error;        // short code: the answer's "error", "network", "bad_json", "http_NNN"
  std::string message;      // a sentence for the user

  bool ok() const { return status >= 200 && status <= 299; }
  // Message, else error code, else "HTTP " + status.
  std::string failureText() const;
};

namespace net {

inline constexpr std::size_t kMaxMemoryBody = 8388608;  // answers kept in memory
// Answers held in memory at the same moment by the whole process; an answer that would pass it
// ends as a failure (the caller's next round asks again).
inline constexpr std::size_t kAnswerMemoryBudget = std::size_t(40) << 20;
// What is kept of an answer read for its status, "ok" and "error" only.
inline constexpr std::size_t kStatusAnswerBytes = 65536;
inline constexpr std::size_t kErrorBodyPeek = 4096;     // error page read back from a download
inline constexpr long kConnectTimeoutMs = 10000;
// Free space every download leaves on its folder's volume (task inputs, datasets, puts into a
// shared folder, the self-update's program).
inline constexpr std::uint64_t kKeepFreeBytes = std::uint64_t(256) << 20;

// How much of an answer its reader takes in: the bytes kept in memory and the values of its
// JSON document (an answer with more is not built into a document).
struct AnswerLimits {
  std::size_t keepBytes = kMaxMemoryBody;
  // Past keepBytes: the start is kept, the rest read and dropped, and the answer is not read as
  // JSON (its status stands); otherwise a longer answer is a failure.
  bool dropRest = false;
  std::size_t maxValues = kMaxJsonValues;
};
// An answer read for its status, "ok" and "error" only (finish, delivered, chunk acknowledgements).
inline constexpr AnswerLimits kStatusAnswer{kStatusAnswerBytes, true, 1000};
// An events answer: the dashboard's messages and the cancel flag.
inline constexpr AnswerLimits kEventsAnswer{kMaxMemoryBody, false, 20000};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  const std::string* body = nullptr;  // POST body (not copied); none means empty
  std::string contentType;            // sent with POST only
  std::string token;                  // empty: no authorisation headers
  std::string caBundle;               // PEM file; empty: the system's store only
  long timeoutMs = 30000;             // whole transfer
  long connectTimeoutMs = kConnectTimeoutMs;
  std::string downloadFile;  // when set, the answer body goes to this file
  // When set (and no downloadFile), a success answer's body is handed to it in order; false
  // ends the download. An error answer's start is kept as the body instead.
  std::function<bool(const char*, std::size_t)> writeBody;
  std::string spaceFolder;          // with writeBody: the folder whose volume keepFreeBytes guards
  std::uint64_t maxBytes = 0;       // a download longer than this (when above 0) is ended
  std::uint64_t keepFreeBytes = 0;  // a download that would leave less free space is ended
  // Asked while the transfer runs (at least once a second, also while nothing moves); true
  // ends it at once with libcurl's "aborted by callback" error.
  std::function<bool()> abort;
  // The body, once sent, is never sent again: no second try on a new connection when a reused
  // one gives nothing back, neither here nor inside libcurl (a request whose repetition would
  // act twice, such as a claim of tasks). The caller's next round is its retry.
  bool sendOnce = false;
  AnswerLimits answer;  // of an answer kept in memory
};

struct HttpResponse {
  std::int32_t status = 0;  // 0 when no HTTP answer was received
  std::string body;         // at most kMaxMemoryBody bytes
  std::string error;        // transport error; empty when an answer came
  bool cut = false;         // the body is only the answer's start (AnswerLimits::dropRest)
  // The body's share of kAnswerMemoryBudget, given back when the last copy goes.
  std::shared_ptr<void> memoryShare;
};

// Why a download was refused for the free-space margin keepFree.
std::string notEnoughSpace(std::uint64_t keepFree);

// "tarnix-worker/VERSION (OS; ARCH)".
std::string userAgent();

// Runs one request on its own easy handle. Never throws for transport failures.
// With a download file the body is written to a temporary file beside it that is renamed
// into place on a success status; on any other outcome the destination is removed and up to
// the first kErrorBodyPeek bytes of the answer are returned as the body.
HttpResponse perform(const HttpRequest& request);

// Turns a raw answer into an ApiResult. The answer is read with parseJson (config/json.h): one
// with more than maxValues values is not built into a document but read as an answer that is
// not JSON. A cut answer is not read: its status stands, with no body.
ApiResult classify(const HttpResponse& response, std::size_t maxValues = kMaxJsonValues);

// Letters, digits and "-._~/" are kept; every other byte becomes %XX (upper-case hex).
std::string percentEncode(const std::string& text);

}  // namespace net
}  // namespace tarnix

#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/json.h"
#include "net/connections.h"
#include "net/free_space.h"
#include "platform/system.h"
#include "tarnix/build_constants.h"
#include "platform/utf8_path.h"

namespace tarnix {

std::string ApiResult::failureText() const {
  if (!message.empty()) return message;
  if (!error.empty()) return error;
  return "HTTP " + std::to_string(status);
}

namespace net {
namespace {

// Answer bytes that the whole process holds in memory, against kAnswerMemoryBudget.
std::atomic<std::size_t> answerBytesHeld{0};

// One answer's share of the budget, taken as its body grows and given back when it goes.
class AnswerMemory {
 public:
  AnswerMemory() = default;
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;
  ~AnswerMemory() { answerBytesHeld.fetch_sub(held_); }

  // False when the process's answers would pass the budget.
  bool grow(std::size_t length) {
    std::size_t now = answerBytesHeld.load();
    do {
      if (now + length > kAnswerMemoryBudget) return false;
    } while (!answerBytesHeld.compare_exchange_weak(now, now + length));
    held_ += length;
    return true;
  }

 private:
  std::size_t held_ = 0;
};

struct Sink {
  std::string* memory = nullptr;
  AnswerMemory* share = nullptr;     // of an answer kept in memory
  const AnswerLimits* limits = nullptr;
  bool cut = false;                  // the rest of the answer was dropped
  std::FILE* file = nullptr;
  const std::function<bool(const char*, std::size_t)>* writer = nullptr;
  CURL* curl = nullptr;
  long status = 0;  // of the answer whose body the writer receives, once known
  std::string folder;  // of the file, for the free-space check
  std::uint64_t maxBytes = 0;
  SpaceClaim* claim = nullptr;  // the free space the download may take, when it is bounded
  std::uint64_t written = 0;
  std::string refusal;  // why the download was ended, when it was
};


// False when the file may not grow by `length` bytes (announced size passed, or the volume
// would fall below the free-space margin).
bool mayGrow(Sink& sink, std::size_t length) {
  if (sink.maxBytes > 0 && sink.written + length > sink.maxBytes) {
    sink.refusal = "The download is larger than announced (" + std::to_string(sink.maxBytes) + " bytes).";
    return false;
  }
  if (sink.claim != nullptr && !sink.claim->mayWrite(length)) {
    sink.refusal = sink.claim->error();
    return false;
  }
  sink.written += length;
  return true;
}

// An answer for a writer: a success body goes to it, bounded like a file; the start of an
// error page is kept in memory.
size_t writeToWriter(Sink& sink, char* data, size_t length) {
  if (sink.status == 0) curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.status);
  if (sink.status < 200 || sink.status > 299) {
    if (sink.memory->size() < kErrorBodyPeek) sink.memory->append(data, std::min(length, kErrorBodyPeek - sink.memory->size()));
    return length;
  }
  if (!mayGrow(sink, length)) return 0;
  return (*sink.writer)(data, length) ? length : 0;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t length = size * count;
  if (sink->writer != nullptr) return writeToWriter(*sink, data, length);
  if (sink->file != nullptr) {
    if (!mayGrow(*sink, length)) return 0;
    return std::fwrite(data, 1, length, sink->file);
  }
  const std::size_t keep = std::min(sink->limits->keepBytes, kMaxMemoryBody);
  const std::size_t room = keep - std::min(keep, sink->memory->size());
  if (length > room) {
    if (!sink->limits->dropRest) return 0;  // libcurl ends the transfer with a write error
    sink->cut = true;
  }
  const std::size_t kept = std::min(length, room);
  if (kept == 0) return length;
  if (!sink->share->grow(kept)) {
    sink->refusal = "The answers the worker holds at once passed its memory limit (" +
                    std::to_string(kAnswerMemoryBudget >> 20) + " MB); the request is made again later.";
    return 0;
  }
  sink->memory->append(data, kept);
  return length;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(platform::pathFromUtf8(path), ignored);
}

std::string readPrefix(const std::string& path, size_t limit) {
  std::string text;
  std::FILE* file = platform::openFile(path, "rb");
  if (file == nullptr) return text;
  text.resize(limit);
  text.resize(std::fread(text.data(), 1, limit, file));
  std::fclose(file);
  return text;
}

// A member of an answer object as text; numbers and booleans are written out, and
// arrays or objects as compact JSON, so that no answer can make reading it fail.
std::string memberText(const Json::Value& object, const char* key) {
  const Json::Value& value = jsonMember(object, key);
  if (value.isNull()) return {};
  return scalarText(value).value_or(toCompactJson(value));
}

}  // namespace

std::string notEnoughSpace(std::uint64_t keepFree) {
  return "Not enough free space for the download: at least " + std::to_string(keepFree >> 20) +
         " MB must stay free on the data folder's volume.";
}

std::string userAgent() {
  // Made once: the system's name and architecture do not change while the program runs (asking
  // for them is a system call on every request otherwise).
  static const std::string agent = std::string("tarnix-worker/") + build::kVersion + " (" + platform::osName() +
                                   "; " + platform::architecture() + ")";
  return agent;
}

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr long kCaCacheSeconds = 3600;

HeaderList requestHeaders(const HttpRequest& request) {
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (request.method == "POST") {
    headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
  }
  // A body sent once goes out at once, without waiting for a "100 Continue".
  if (request.sendOnce) headers = curl_slist_append(headers, "Expect:");
  if (!request.token.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + request.token).c_str());
    headers = curl_slist_append(headers, ("X-Tarnix-Token: " + request.token).c_str());
  }
  return HeaderList(headers, curl_slist_free_all);
}

// A body libcurl reads through a callback and cannot rewind: libcurl's own resend of a request
// on a fresh connection (after a reused one gave nothing back) fails instead of sending the body
// a second time.
struct OnceBody {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t sent = 0;
};

size_t readOnceBody(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<OnceBody*>(user);
  const std::size_t length = std::min(size * count, body->size - body->sent);
  std::copy_n(body->data + body->sent, length, buffer);
  body->sent += length;
  return length;
}

int refuseSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

void setOnceBody(CURL* curl, OnceBody& body) {
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readOnceBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, refuseSeek);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &body);
}

int checkAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::function<bool()>*>(user);
  return (*abort)() ? 1 : 0;
}

void setOptions(CURL* curl, const HttpRequest& request, curl_slist* headers, const std::string& agent,
                Sink& sink, OnceBody& onceBody) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  if (!request.caBundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caBundle.c_str());
  }
  // The CA certificates loaded for one connection serve the share's next connections for an
  // hour; a configured bundle that changes gets new shares (connections.h) and is read at once.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
  if (request.abort) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkAbort);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.abort);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "POST") {
    static const char kEmpty[] = "";
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    onceBody.data = request.body ? request.body->data() : kEmpty;
    onceBody.size = request.body ? request.body->size() : 0;
    if (request.sendOnce) {
      setOnceBody(curl, onceBody);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, onceBody.data);
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(onceBody.size));
  }
}

// A failure that a connection taken from the cache shows when the server closed it while it
// was idle: the request could not be sent, or nothing at all came back.
bool failedOnStaleConnection(CURL* curl, CURLcode code) {
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
  long connects = 0;
  long headerBytes = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headerBytes);
  return connects == 0 && headerBytes == 0;
}

struct Attempt {
  HttpResponse response;
  bool stale = false;  // failed on a reused connection before any answer came
};

// What a failed certificate check adds where the system's TLS compares the certificate's names with
// the host name only (Schannel on Windows): a server given by its IP address fails there.
std::string certificateNameHint(const std::string& url) {
  if (platform::osName() != "windows") return {};
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::string host = url.substr(start, url.find_first_of("/:?#", start) - start);
  const bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  const bool ipv6 = start < url.size() && url[start] == '[';
  if (!ipv4 && !ipv6) return {};
  return " (Windows checks the server's certificate against the name in the address: give the server by the name its "
         "certificate was made for, not by its IP address)";
}

// One run of the request on a warm connection when one is idle (or always on a new one when
// `freshConnection`), on the easy handle lent with the share (else one of its own). The body
// goes to `sink`.
Attempt runOnce(const HttpRequest& request, Sink& sink, bool freshConnection) {
  Attempt attempt;
  // The TLS library's own reason, for the failures whose general text says nothing of it (it
  // outlives the request's use of the handle that writes into it: the lease, declared after it,
  // resets the handle first).
  char detail[CURL_ERROR_SIZE] = "";
  const ShareLease share = borrowShare(request.url, request.caBundle);
  EasyHandle own(share.easy() == nullptr ? curl_easy_init() : nullptr, curl_easy_cleanup);
  CURL* const curl = share.easy() != nullptr ? share.easy() : own.get();
  if (curl == nullptr) {
    attempt.response.error = "curl_easy_init failed";
    return attempt;
  }
  sink.curl = curl;
  const HeaderList headers = requestHeaders(request);
  const std::string agent = userAgent();
  OnceBody onceBody;
  setOptions(curl, request, headers.get(), agent, sink, onceBody);
  if (share.get() != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share.get());
  if (freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    attempt.response.error = curl_easy_strerror(code);
    const bool tls = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR;
    if (tls && detail[0] != '\0') attempt.response.error += std::string(" (") + detail + ")";
    if (code == CURLE_PEER_FAILED_VERIFICATION) attempt.response.error += certificateNameHint(request.url);
    attempt.stale = !freshConnection && failedOnStaleConnection(curl, code);
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    attempt.response.status = static_cast<std::int32_t>(status);
  }
  return attempt;
}

// Moves a finished download into place, or removes it and keeps the start of an error page.
void finishDownload(const HttpRequest& request, const std::string& partial, bool closed,
                    HttpResponse& response) {
  const bool success = response.status >= 200 && response.status <= 299;
  if (success && closed) {
    std::error_code failed;
    std::filesystem::rename(platform::pathFromUtf8(partial), platform::pathFromUtf8(request.downloadFile), failed);
    if (!failed) return;
    response.status = 0;
    response.error = "cannot write " + request.downloadFile;
  } else if (success) {
    response.status = 0;
    response.error = "cannot write " + request.downloadFile;
  } else if (response.status != 0) {
    response.body = readPrefix(partial, kErrorBodyPeek);
  }
  removeQuietly(partial);
  removeQuietly(request.downloadFile);
}

}  // namespace

HttpResponse perform(const HttpRequest& request) {
  const bool download = !request.downloadFile.empty();
  const std::string partial = request.downloadFile + ".part";
  HttpResponse response;
  for (int run = 0; run < 2; ++run) {
    response.body.clear();
    const auto memory = std::make_shared<AnswerMemory>();
    Sink sink;
    sink.memory = &response.body;
    sink.share = memory.get();
    sink.limits = &request.answer;
    sink.maxBytes = request.maxBytes;
    std::unique_ptr<SpaceClaim> claim;
    const auto claimSpace = [&] {
      if (request.keepFreeBytes == 0) return true;
      claim = std::make_unique<SpaceClaim>(sink.folder, request.keepFreeBytes, request.maxBytes);
      sink.claim = claim.get();
      response.error = claim->error();
      return response.error.empty();
    };
    const bool toWriter = !download && request.writeBody;
    if (toWriter) {
      sink.writer = &request.writeBody;
      sink.folder = request.spaceFolder.empty() ? std::string(".") : request.spaceFolder;
      if (!claimSpace()) return response;
    }
    if (download) {
      sink.folder = platform::utf8FromPath(platform::pathFromUtf8(partial).parent_path());
      if (sink.folder.empty()) sink.folder = ".";
      if (!claimSpace()) return response;
      sink.file = platform::openFile(partial, "wb");
      if (sink.file == nullptr) {
        response.error = "cannot write " + request.downloadFile;
        return response;
      }
    }
    // A connection the server closed while it lay idle gets one more try on a new connection
    // (not a body sent once).
    Attempt attempt = runOnce(request, sink, run > 0);
    if (request.sendOnce) attempt.stale = false;
    const bool closed = !download || std::fclose(sink.file) == 0;
    if (!sink.refusal.empty()) {
      attempt.response = HttpResponse();
      attempt.response.error = sink.refusal;
      attempt.stale = false;
    }
    attempt.response.body = std::move(response.body);
    response = std::move(attempt.response);
    response.cut = sink.cut;
    response.memoryShare = memory;
    if (response.status == 0) response.body.clear();
    if (attempt.stale && run == 0 && !(request.abort && request.abort())) continue;
    if (download) finishDownload(request, partial, closed, response);
    return response;
  }
  return response;
}

ApiResult classify(const HttpResponse& response, std::size_t maxValues) {
  ApiResult result;
  result.status = response.status;
  if (response.status != 0) {
    Json::Value parsed;
    const bool parsedObject = !response.cut && parseJson(response.body, parsed, nullptr, maxValues) && parsed.isObject();
    const bool success = response.status >= 200 && response.status <= 299;
    if (parsedObject) {
      result.error = memberText(parsed, "error");
      result.message = memberText(parsed, "message");
      result.body = std::move(parsed);
    } else if (success && response.cut) {
      // Read for its status only: a long answer is a success all the same.
    } else if (success) {
      result.status = 502;
      result.error = "bad_json";
      result.message = "The server answered, but not with JSON. Is the server address right?";
    } else {
      const std::string status = std::to_string(response.status);
      result.error = "http_" + status;
      result.message =
          "The server answered HTTP " + status + " without a JSON body. Is the server address right?";
    }
    return result;
  }
  result.error = "network";
  result.message = response.error.empty() ? "No answer from the server." : response.error;
  return result;
}

std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '/' ||
                      byte == '_' || byte == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace net
}  // namespace tarnix

#include "net/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/json.h"
#include "platform/system.h"
#include "tarnix/build_constants.h"

namespace tarnix {

std::string ApiResult::failureText() const {
  if (!message.empty()) return message;
  if (!error.empty()) return error;
  return "HTTP " + std::to_string(status);
}

namespace net {
namespace {

struct Sink {
  std::string* memory = nullptr;
  std::FILE* file = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t length = size * count;
  if (sink->file != nullptr) {
    return std::fwrite(data, 1, length, sink->file);
  }
  if (sink->memory->size() + length > kMaxMemoryBody) {
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->memory->append(data, length);
  return length;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string readPrefix(const std::string& path, size_t limit) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  text.resize(limit);
  text.resize(std::fread(text.data(), 1, limit, file));
  std::fclose(file);
  return text;
}

// A member of an answer object as text; numbers and booleans are written out, and
// arrays or objects as compact JSON, so that no answer can make reading it fail.
std::string memberText(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  if (value.isNull()) return {};
  if (value.isString()) return value.asString();
  if (value.isBool() || value.isNumeric()) return value.asString();
  return toCompactJson(value);
}

}  // namespace

std::string userAgent() {
  return std::string("tarnix-worker/") + build::kVersion + " (" + platform::osName() + "; " +
         platform::architecture() + ")";
}

HttpResponse perform(const HttpRequest& request) {
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error = "curl_easy_init failed";
    return response;
  }

  const bool post = request.method == "POST";
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (post) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
  }
  if (!request.token.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + request.token).c_str());
    headers = curl_slist_append(headers, ("X-Tarnix-Token: " + request.token).c_str());
  }

  Sink sink;
  sink.memory = &response.body;
  const bool download = !request.downloadFile.empty();
  const std::string partial = request.downloadFile + ".part";
  if (download) {
    sink.file = std::fopen(partial.c_str(), "wb");
    if (sink.file == nullptr) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      response.error = "cannot write " + request.downloadFile;
      return response;
    }
  }

  const std::string agent = userAgent();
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
  if (post) {
    static const char kEmpty[] = "";
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->data() : kEmpty);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body->size() : 0));
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    response.error = curl_easy_strerror(code);
    response.body.clear();
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::int32_t>(status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (download) {
    const bool closed = std::fclose(sink.file) == 0;
    const bool success = response.status >= 200 && response.status <= 299;
    if (success && closed) {
      std::error_code failed;
      std::filesystem::rename(partial, request.downloadFile, failed);
      if (!failed) return response;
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
  return response;
}

ApiResult classify(const HttpResponse& response) {
  ApiResult result;
  result.status = response.status;
  if (response.status != 0) {
    Json::Value parsed;
    const bool parsedObject = parseJson(response.body, parsed) && parsed.isObject();
    if (parsedObject) {
      result.error = memberText(parsed, "error");
      result.message = memberText(parsed, "message");
      result.body = std::move(parsed);
    } else if (response.status >= 200 && response.status <= 299) {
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

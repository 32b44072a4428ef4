/*
 * Turns the configured server address into request URLs, decides whether an address may be used at
 * all, normalises pairing codes, and converts the server's JSON answers into plain structs and the
 * claim and pairing requests into JSON bodies. normalizeServer strips any trailing base path so
 * that endpointUrl can append it exactly once. isAllowedServer parses the address with libcurl's
 * URL parser rather than by hand. Each reader starts from a default-filled struct and overwrites a
 * field only when the JSON has the expected type, so an answer that is not an object yields all
 * defaults.
 */
#include "net/worker_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "config/json.h"
#include "config/text.h"
#include "tarnix/build_constants.h"

namespace tarnix::net {
namespace {

void dropTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// When prefix is longer than text the comparison is against the shorter text and fails, so the
// result is false; an empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Json::Value stringArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const auto& item : items) array.append(item);
  return array;
}

// curl_url_get reports an absent part as an error code, and the returned text is freed whether or
// not it was present.
bool hasUrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  const bool present = curl_url_get(url, part, &text, 0) == CURLUE_OK;
  curl_free(text);
  return present;
}

// An absent part gives an empty string, which the callers treat as "no scheme" or "no host".
std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  std::string value;
  if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text != nullptr) value = text;
  curl_free(text);
  return value;
}

}  // namespace

std::string normalizeServer(const std::string& server) {
  std::string text = trimSpace(server);
  dropTrailingSlashes(text);
  const std::string base = kApiBasePath;
  if (text.size() >= base.size() && text.compare(text.size() - base.size(), base.size(), base) == 0) {
    text.erase(text.size() - base.size());
  }
  dropTrailingSlashes(text);
  return text;
}

std::string endpointUrl(const WorkerConfig& config, const std::string& path) {
  return normalizeServer(config.server) + kApiBasePath + path;
}

bool isAllowedServer(const std::string& server) {
  // Read the address exactly as the transport will, so that no form of it can name one host
  // here and another one to libcurl.
  CURLU* url = curl_url();
  // If the URL handle cannot be allocated, the address is refused.
  if (url == nullptr) return false;
  bool allowed = false;
  // An address libcurl cannot parse leaves allowed false.
  if (curl_url_set(url, CURLUPART_URL, server.c_str(), 0) == CURLUE_OK) {
    const std::string scheme = lower(urlPart(url, CURLUPART_SCHEME));
    const std::string host = lower(urlPart(url, CURLUPART_HOST));
    // A user name, password or login options would carry a second host name in the text.
    const bool credentials = hasUrlPart(url, CURLUPART_USER) || hasUrlPart(url, CURLUPART_PASSWORD) ||
                             hasUrlPart(url, CURLUPART_OPTIONS);
    if (!credentials && !host.empty()) {
      // Plain http is accepted only for these three loopback spellings, with the IPv6 one compared
      // in its bracketed form.
      allowed = scheme == "https" ||
                (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]"));
    }
  }
  // The handle is released on every path because the result is carried in allowed instead of being
  // returned early.
  curl_url_cleanup(url);
  return allowed;
}

// A worker token that carries the build's prefix is returned whole, keeping its case and dashes. A
// code is compacted instead: " ab-cd 12 " becomes "ABCD12".
std::string normalizePairingCode(const std::string& code) {
  const std::string text = trimSpace(code);
  if (startsWith(text, build::kTokenPrefix)) return text;
  std::string out;
  for (const char c : text) {
    if (isSpaceChar(c) || c == '-') continue;
    // The char goes through unsigned char because std::toupper is undefined for negative values
    // other than EOF.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

HeartbeatAnswer readHeartbeatAnswer(const Json::Value& answer) {
  HeartbeatAnswer out;
  if (!answer.isObject()) return out;
  const Json::Value& send = answer["send_inventory"];
  // Booleans and numbers are both accepted; any nonzero number counts as true, so 2 gives true and
  // 0 gives false.
  if (send.isBool() || send.isNumeric()) out.send_inventory = send.asDouble() != 0.0;
  const Json::Value& seconds = answer["heartbeat_seconds"];
  if (seconds.isNumeric()) {
    // Read as a double first so that no value can overflow on the way to the clamp.
    const double value = std::clamp(seconds.asDouble(), 10.0, 600.0);
    out.heartbeat_seconds = static_cast<std::int32_t>(value);
  }
  out.settings = answer.get("settings", Json::Value());
  out.update = answer.get("update", Json::Value());
  const Json::Value& commands = answer["commands"];
  if (commands.isArray()) {
    for (const auto& item : commands) {
      // Only kept commands count toward the cap, because items that are not objects are skipped
      // without being pushed.
      if (out.commands.size() >= kMaxCommands) break;
      if (!item.isObject()) continue;
      DashboardCommand command;
      command.type = jsonText(item, "type");
      command.reason = jsonText(item, "reason");
      const Json::Value& jobs = item["jobs"];
      if (jobs.isArray()) {
        for (const auto& job : jobs) {
          if (command.jobs.size() >= kMaxCommandJobs) break;
          // Entries that fail isInt, such as strings or values outside int range, are dropped and
          // do not count toward kMaxCommandJobs.
          if (job.isInt()) command.jobs.push_back(job.asInt());
        }
      }
      out.commands.push_back(std::move(command));
    }
  }
  return out;
}

PingAnswer readPingAnswer(const Json::Value& answer) {
  PingAnswer out;
  if (!answer.isObject()) return out;
  if (answer["platform"].isString()) out.platform = answer["platform"].asString();
  // A value that fails isInt64 leaves api at 0.
  if (answer["api"].isInt64()) out.api = answer["api"].asInt64();
  return out;
}

PairingAnswer readPairingAnswer(const Json::Value& answer) {
  PairingAnswer out;
  if (!answer.isObject()) return out;
  out.token = jsonText(answer, "token");
  const Json::Value& worker = answer["worker"];
  if (worker.isObject()) {
    // worker_id stays 0 unless the id is an int.
    if (worker["id"].isInt()) out.worker_id = worker["id"].asInt();
    out.worker_name = jsonText(worker, "name");
    out.organization = jsonText(worker, "organization");
  }
  // dashboard_url stays empty (nullopt) unless the answer holds a string.
  if (answer["dashboard_url"].isString()) out.dashboard_url = answer["dashboard_url"].asString();
  return out;
}

// capabilities is either ["blocks"] or an empty array, and runners is always ["native"].
// gpu_groups_free is left out when the optional is empty, but an engaged empty vector is sent as
// [].
Json::Value claimBody(const ClaimRequest& request) {
  Json::Value body(Json::objectValue);
  body["protocol"] = kClaimProtocol;
  body["capabilities"] = stringArray(request.blocks ? std::vector<std::string>{"blocks"}
                                                    : std::vector<std::string>{});
  if (!request.python.empty()) body["python"] = request.python;
  body["slots"] = request.slots;
  body["presets"] = stringArray(request.presets);
  body["runners"] = stringArray({"native"});
  if (request.gpu_groups_free) {
    Json::Value groups(Json::arrayValue);
    for (const auto group : *request.gpu_groups_free) groups.append(group);
    body["gpu_groups_free"] = groups;
  }
  return body;
}

Json::Value pairingBody(const std::string& code, const Json::Value& details) {
  // A details value that is not an object is replaced by an empty object, and any "code" the
  // caller put in details is overwritten.
  Json::Value body = details.isObject() ? details : Json::Value(Json::objectValue);
  body["code"] = normalizePairingCode(code);
  return body;
}

}  // namespace tarnix::net

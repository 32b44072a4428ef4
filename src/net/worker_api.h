#pragma once

// The worker API of the platform's server: addresses, URLs, pairing codes and the
// bodies and answers that this layer builds and reads.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

struct WorkerConfig;

namespace net {

inline constexpr const char* kApiBasePath = "/api/worker/v1";
inline constexpr int kClaimProtocol = 3;

// Trimmed, without trailing "/" and without a trailing base path.
std::string normalizeServer(const std::string& server);
// normalizeServer(config.server) + base path + path.
std::string endpointUrl(const WorkerConfig& config, const std::string& path);
// https:// with a host, or http:// on this machine only (localhost, 127.0.0.1, [::1]), read as
// libcurl reads it; an address with a user name or password is refused. Also checked on the
// full URL of every request before it is sent.
bool isAllowedServer(const std::string& server);
// A worker token is kept as given (trimmed); a code loses white space and "-" and is upper-cased.
std::string normalizePairingCode(const std::string& code);

struct DashboardCommand {
  std::string type;
  std::string reason;
  std::vector<std::int32_t> jobs;
};

// Commands read from one heartbeat answer, and job ids read from one command; the rest are
// left unread.
inline constexpr std::size_t kMaxCommands = 100;
inline constexpr std::size_t kMaxCommandJobs = 1000;

struct HeartbeatAnswer {
  bool send_inventory = false;
  std::int32_t heartbeat_seconds = 30;  // always within 10..600
  Json::Value settings;                 // null when absent
  Json::Value update;                   // null when absent
  std::vector<DashboardCommand> commands;
};
HeartbeatAnswer readHeartbeatAnswer(const Json::Value& answer);

struct PingAnswer {
  std::string platform = "?";
  std::int64_t api = 0;
};
PingAnswer readPingAnswer(const Json::Value& answer);

struct PairingAnswer {
  std::string token;  // empty fails the pairing
  std::int32_t worker_id = 0;
  std::string worker_name;
  std::string organization;
  std::optional<std::string> dashboard_url;
};
PairingAnswer readPairingAnswer(const Json::Value& answer);

// What the claim cycle offers when it asks for a task.
struct ClaimRequest {
  bool blocks = false;     // may run blueprint blocks
  std::string python;      // detected Python version; omitted when empty
  std::int32_t slots = 1;  // effective slot count
  std::vector<std::string> presets;
  std::optional<std::vector<std::int32_t>> gpu_groups_free;
};
Json::Value claimBody(const ClaimRequest& request);

// The pairing body: the caller's object with "code" set to the normalised code.
Json::Value pairingBody(const std::string& code, const Json::Value& details);

}  // namespace net
}  // namespace tarnix

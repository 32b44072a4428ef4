#pragma once

// DevServer: a small platform server for trying the worker on one machine and for
// end-to-end tests. It pairs workers with a pairing code, answers their heartbeats,
// hands out the tasks of the jobs it was started with (a split landing sweep with its
// combine step, an accelerator benchmark), keeps their events and uploaded files in
// its state folder and serves those files to the combine step. The layout of the
// state folder is described in README.md next to this file.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devserver/blocks.h"
#include "devserver/data.h"
#include "devserver/scans.h"

namespace tarnix::devserver {

struct SweepJob {
  int tasks = 4;            // the sweep is split into this many tasks, then combined
  std::int64_t scenarios = 400;
  std::int64_t seed = 1;
  double windMax = 12;
  std::int64_t trials = 100;
};

struct BenchmarkJob {
  int durationSeconds = 5;
  std::string precision = "fp32";
};

// A worker program offered to workers as an update (updates.h).
struct OfferedUpdate {
  std::string version;      // the version the program reports
  std::string programFile;  // the program file to hand out
  std::string platform;     // its platform tag; empty: this machine's
};

struct DevServerOptions {
  std::string stateFolder;        // created when missing
  int port = 0;                   // 0: any free port
  int keepAliveSeconds = 120;     // how long an idle connection is kept open
  std::optional<Json::Value> settings;  // the dashboard settings; a default set when absent
  std::optional<SweepJob> sweep;
  std::optional<BenchmarkJob> benchmark;
  std::optional<BlockJob> block;  // a blueprint block job (blocks.h)
  // Take up the jobs saved in the state folder where an earlier run left them (a task that was
  // running stays with its worker); the job options above start jobs only when there are none.
  bool resume = false;
  DataOptions data;               // dashboard data folders and queued transfers
  std::vector<ScanOrder> scans;   // dataset scans of those folders, ids 1, 2, ... in this order
  int heartbeatSeconds = 10;
  // A claimed task that has not been heard of for this long is handed out again.
  int taskTimeoutSeconds = 600;
  std::string pairingCode;        // fixed code; a random one when empty
  std::optional<OfferedUpdate> update;  // offered in every heartbeat answer
  // The dashboard cancels every task as soon as its worker reports it running.
  bool cancelRunning = false;
  // Where the server's messages go (one line each); standard output by default.
  std::function<void(const std::string&)> print;
};

class DevServer {
 public:
  // Prepares the state folder and starts listening. Throws std::runtime_error.
  explicit DevServer(DevServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  std::string address() const;      // "https://127.0.0.1:PORT"
  std::string caFile() const;
  std::string stateFolder() const;  // absolute
  // "worker VERSION (PLATFORM, SIZE bytes, SHA-256 ...)" of the offered update; empty without one.
  std::string offeredUpdate() const;
  std::string pairingCode() const;  // as shown: two groups of four joined by "-"
  // Connections accepted so far (connections are kept alive between requests).
  std::size_t acceptedConnections() const;

  // True once every job has ended and every queued transfer and scan has its finish report
  // (at once when there are none); `failed` when a task of them did not succeed.
  bool allJobsDone() const;
  bool anyTaskFailed() const;
  // Paths of the files that show the jobs' results ("summary.md", "results.json").
  std::vector<std::string> resultFiles() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "twk_" followed by 43 URL-safe characters of 32 random bytes.
std::string newToken();
// Eight characters from a set without look-alikes (no 0, O, 1, I).
std::string newPairingCode();
// Lowercase hexadecimal SHA-256 of the text.
std::string sha256Hex(const std::string& text);
// A whole decimal number without sign, of at most maxDigits digits; nothing else in the text.
std::optional<std::uint64_t> decimalNumber(const std::string& text, std::size_t maxDigits = 18);

// A request path PREFIX + "ID/ACTION" taken apart: the id (a number of at most six digits;
// nullopt when there is none) and the action (empty when there is none).
struct IdAndAction {
  std::optional<int> id;
  std::string action;
};
IdAndAction idAndAction(const std::string& path, const std::string& prefix);

// A relative path the server stores files under: "/"-separated, no empty, "." or ".."
// parts, no backslash, colon or control character, not absolute.
bool isSafeRelativePath(const std::string& path);

}  // namespace tarnix::devserver

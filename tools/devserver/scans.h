#pragma once

// The development server's dataset scans: scans of its data folders queued on its command line
// (--scan), handed to the worker with its data requests, and what arrived (files, bytes, kinds,
// previews) kept in the state folder and printed as a summary when the worker finishes.

#include <json/json.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnix::fake {
class FakePlatform;
struct Request;
}  // namespace tarnix::fake

namespace tarnix::devserver {

// One scan to ask of the worker.
struct ScanOrder {
  int folder = 1;       // data folder id (1 for the first --data-folder)
  std::string root;     // subfolder of the data folder; empty for all of it
  std::string pattern;  // comma-separated file-name patterns; empty for every file
};

// Reads --scan values ("ID", "ID:SUBFOLDER" or "ID:SUBFOLDER:PATTERNS") for `folders` data
// folders. False with a message for the user.
bool readScanOrders(const std::vector<std::string>& values, std::size_t folders, std::vector<ScanOrder>& out,
                    std::string& error);
// Start-up lines: one per queued scan.
std::vector<std::string> describeScans(const std::vector<ScanOrder>& orders);

// The routes under /data/scans/ of a running server.
class ScanArea {
 public:
  using Authorised = std::function<bool(const fake::Request&)>;
  using Say = std::function<void(const std::string&)>;

  // Adds its routes to the server. What arrives goes to STATE/data/scans/ID/.
  ScanArea(std::vector<ScanOrder> orders, std::filesystem::path state, fake::FakePlatform& server,
           Authorised authorised, Say say);
  ~ScanArea();
  ScanArea(const ScanArea&) = delete;
  ScanArea& operator=(const ScanArea&) = delete;

  // The scan requests not handed out yet (the "scans" of a data-requests answer); each is
  // handed out once.
  Json::Value handOut();
  // True when every queued scan has its finish report.
  bool allScansFinished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::devserver

#pragma once

// The development server's data endpoints: dashboard data folders in the Worker settings, and
// transfers queued on its command line (get a file from a shared folder into the state
// folder, put a file there, delete one), with what happened printed as the server sees it.

#include <json/json.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnix::fake {
class FakePlatform;
struct Request;
}  // namespace tarnix::fake

namespace tarnix::devserver {

// One transfer asked of the worker, on the first data folder.
struct DataTransferOrder {
  std::string op;      // "get", "put" or "delete"
  std::string path;    // relative to the data folder
  std::string source;  // "put": the file the server sends; empty: a short text of its own
};

struct DataOptions {
  std::vector<std::string> folders;           // absolute paths; ids 1, 2, ... in this order
  std::vector<DataTransferOrder> transfers;   // ids 1, 2, ... in this order
};

// Reads --data-folder and --transfer values ("get:PATH", "put:PATH", "put:PATH=FILE",
// "delete:PATH"). False with a message for the user.
bool readDataOptions(const std::vector<std::string>& folders, const std::vector<std::string>& transfers,
                     DataOptions& out, std::string& error);
// Start-up lines: one per data folder and per queued transfer.
std::vector<std::string> describeData(const DataOptions& options);
// With folders listed: "data_role" true and "data_folders" in the settings.
void addDataFolders(Json::Value& settings, const DataOptions& options);

// The routes under /data/ of a running server.
class DataArea {
 public:
  using Authorised = std::function<bool(const fake::Request&)>;
  using Say = std::function<void(const std::string&)>;

  // Adds its routes to the server. Received files go to STATE/data/transfers/ID/.
  DataArea(DataOptions options, std::filesystem::path state, fake::FakePlatform& server, Authorised authorised,
           Say say);
  ~DataArea();
  DataArea(const DataArea&) = delete;
  DataArea& operator=(const DataArea&) = delete;

  // True when every queued transfer has its finish report.
  bool allTransfersFinished() const;
  // Where the "scans" of a data-requests answer come from (none without one).
  void setScanSource(std::function<Json::Value()> source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::devserver

/*
 * Builds the storage folder and the share entries from the configuration, and turns them and the
 * dashboard's data folders into JSON arrays for the heartbeat. Each report entry checks its path
 * with a file-status query at the moment of reporting. A folder that exists also gets its free
 * space from the platform. A machine folder further gets the size cached in FolderSizes, read
 * without starting a walk.
 */
#include "data/folders.h"

#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "config/paths.h"
#include "data/folder_size.h"
#include "log/log.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix::data {

namespace {

constexpr std::uint64_t kBytesPerGb = 1'000'000'000;

// Whether the path is a folder; when the query itself failed (for another reason than a
// missing path), `error` gets the system's text.
bool isFolder(const std::string& path, std::string& error) {
  error.clear();
  std::error_code ec;
  const fs::file_status status = fs::status(platform::pathFromUtf8(path), ec);
  // A missing path is not treated as a query failure, so it gives only the plain "Not found" text;
  // other failures, such as a denied permission, add the system's message.
  if (ec && status.type() != fs::file_type::not_found) error = ec.message();
  return fs::is_directory(status);
}

void addFreeBytes(Json::Value& entry, const std::string& path) {
  // free_bytes is left out when the platform reports no disk space.
  if (const auto space = platform::diskSpace(path)) entry["free_bytes"] = Json::UInt64(space->available);
}

}  // namespace

std::vector<MachineFolder> machineFolders(const WorkerConfig& config) {
  std::vector<MachineFolder> folders;
  if (config.storage_on) {
    MachineFolder storage;
    storage.key = "storage";
    storage.name = "Storage";
    storage.path = WorkerPaths::storageFolder(config);
    storage.writable = true;
    // Below 1 GB the limit becomes 0, meaning no limit; 5 gives 5,000,000,000 bytes, since a GB
    // here is decimal.
    storage.max_bytes = config.storage_max_gb >= 1 ? static_cast<std::uint64_t>(config.storage_max_gb) * kBytesPerGb : 0;
    std::error_code ec;
    if (config.storage_path.empty()) {
      // Only without a configured storage path is the data folder made first, and a failure there
      // skips creating the storage folder.
      ec = WorkerPaths::makeDataFolder(DataLayout::dataFolder(config.data_folder));
    }
    if (!ec) fs::create_directories(platform::pathFromUtf8(storage.path), ec);
    // The folder is still listed after a failure, and the report then shows it as not found.
    if (ec) Log::warn("Cannot create the storage folder " + storage.path + ": " + ec.message());
    folders.push_back(storage);
  }
  for (const auto& share : config.shares) {
    MachineFolder folder;
    folder.key = "share:" + share.name;
    folder.name = share.name;
    folder.path = share.path;
    folder.writable = share.writable;
    folders.push_back(folder);
  }
  return folders;
}

std::string sharesLine(const MachineFolder& folder) {
  std::string line = "Shares " + folder.name + ": " + folder.path + (folder.writable ? " (writable" : " (read-only");
  if (folder.max_bytes > 0) line += ", up to " + std::to_string(folder.max_bytes / kBytesPerGb) + " GB";
  return line + ")";
}

Json::Value machineFoldersReport(const std::vector<MachineFolder>& folders, const FolderSizes& sizes) {
  Json::Value report(Json::arrayValue);
  for (const auto& folder : folders) {
    Json::Value entry(Json::objectValue);
    entry["key"] = folder.key;
    entry["name"] = folder.name;
    entry["path"] = folder.path;
    entry["writable"] = folder.writable;
    entry["max_bytes"] = Json::UInt64(folder.max_bytes);
    std::string error;
    if (isFolder(folder.path, error)) {
      entry["ok"] = true;
      addFreeBytes(entry, folder.path);
      // used_bytes appears only after a size has been measured into the cache.
      if (const auto used = sizes.cached(folder.path)) entry["used_bytes"] = Json::UInt64(*used);
    } else {
      entry["ok"] = false;
      // The system's text is appended in parentheses only when the status query failed for another
      // reason than a missing path.
      entry["error"] = "Not found on this machine: " + folder.path + (error.empty() ? "" : " (" + error + ")");
    }
    report.append(entry);
  }
  return report;
}

Json::Value dataFoldersReport(const std::vector<DataFolder>& folders) {
  Json::Value report(Json::arrayValue);
  for (const auto& folder : folders) {
    Json::Value entry(Json::objectValue);
    entry["id"] = folder.id;
    std::string error;
    if (isFolder(folder.path, error)) {
      entry["ok"] = true;
      addFreeBytes(entry, folder.path);
    } else {
      entry["ok"] = false;
      // Unlike machine folders, this error never carries the system's text.
      entry["error"] = "Not found on this machine: " + folder.path;
    }
    report.append(entry);
  }
  return report;
}

}  // namespace tarnix::data

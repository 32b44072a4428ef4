#pragma once

// The machine's folders as the heartbeat reports them: the storage folder and the shares set
// on this machine, and the data folders listed in the dashboard.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnix {
struct WorkerConfig;
}

namespace tarnix::data {

class FolderSizes;

// The storage folder or one share.
struct MachineFolder {
  std::string key;   // "storage", or "share:" + the share's name
  std::string name;  // "Storage", or the share's name
  std::string path;
  bool writable = false;
  std::uint64_t max_bytes = 0;  // 0: no limit
};

// The storage folder first (when storage is on; created with its parents, a failure logged as
// a warning), then one entry per share in configuration order.
std::vector<MachineFolder> machineFolders(const WorkerConfig& config);

// "Shares NAME: PATH (writable, up to N GB)" as the worker announces each folder at start.
std::string sharesLine(const MachineFolder& folder);

// One object per folder: key, name, path, writable, max_bytes and either ok true with the free
// space and the cached size (each left out when unknown) or ok false with an error text.
Json::Value machineFoldersReport(const std::vector<MachineFolder>& folders, const FolderSizes& sizes);

// One object per dashboard folder: id and either ok true with the free space or ok false.
Json::Value dataFoldersReport(const std::vector<DataFolder>& folders);

}  // namespace tarnix::data

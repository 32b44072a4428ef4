#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnix {

struct ShareEntry {
  std::string name;
  std::string path;
  bool writable = false;
};

// Everything a worker instance remembers between runs.
struct WorkerConfig {
  std::string server;
  std::string token;
  std::int32_t worker_id = 0;
  std::string worker_name;
  std::string organization;
  std::string data_folder;
  std::string ca_bundle;
  bool storage_on = true;
  std::string storage_path;
  std::int64_t storage_max_gb = 0;
  std::vector<ShareEntry> shares;
  WorkerSettings settings;
  std::string settings_error;
  bool self_update = true;

  WorkerConfig();
};

// Reads the configuration file; a missing file gives the defaults.
// Throws std::runtime_error with a message for the user.
WorkerConfig readConfig(const std::string& path);

// Writes the whole record to path + ".tmp", then renames it over path.
// The file is created readable by its owner only (it holds the token).
void writeConfig(const WorkerConfig& config, const std::string& path);

}  // namespace tarnix

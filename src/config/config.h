#pragma once

#include <cstdint>
#include <functional>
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
  // The --ca-bundle of this run (not read from nor written to the file as such): a save of the
  // configuration stores it as ca_bundle (keepCaBundleOption).
  std::string ca_bundle_option;
  bool storage_on = true;
  std::string storage_path;
  std::int64_t storage_max_gb = 0;
  std::vector<ShareEntry> shares;
  WorkerSettings settings;
  std::string settings_error;
  bool self_update = true;

  WorkerConfig();
};

// Stores the running configuration's --ca-bundle, when one was given, in a record to be saved.
void keepCaBundleOption(const WorkerConfig& running, WorkerConfig& saved);

// Reads the configuration file; a missing file gives the defaults.
// Throws std::runtime_error with a message for the user.
WorkerConfig readConfig(const std::string& path);

// Writes the whole record in place of the file at path, holding the lock on path + ".lock":
// through a new temporary file beside it (readable by its owner only from its creation, as the
// file holds the token), flushed to disk and renamed over path. The replaced file's owner and
// group are kept. Missing folders are created readable by their owner only.
// Throws std::runtime_error with a message for the user.
void writeConfig(const WorkerConfig& config, const std::string& path);

// The way for a writer that owns only some members: under the lock, reads the file anew, lets
// edit change the members it owns and writes the record back when edit returns true. Members
// that other writers changed meanwhile are kept. Returns the record as read and edited.
// Throws like readConfig and writeConfig (and whatever edit throws, with nothing written).
WorkerConfig updateConfig(const std::string& path, const std::function<bool(WorkerConfig&)>& edit);

}  // namespace tarnix

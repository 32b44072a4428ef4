#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnix {

// A folder the dashboard asks this machine to serve.
struct DataFolder {
  int id = 0;
  std::string name;
  std::string path;
  bool writable = false;
  std::uint64_t max_bytes = 0;  // 0: no cap
};

// The "Worker settings" of the dashboard.
struct WorkerSettings {
  int version = 0;
  int slots = 1;
  std::vector<int> gpus;
  std::string gpu_mode = "shared";
  std::vector<std::vector<int>> gpu_groups;
  int max_disk_gb = 0;
  std::string disk_full = "wait";
  std::vector<std::string> presets;
  std::string hours_mode = "always";
  std::string hours_from = "20:00";
  std::string hours_to = "07:00";
  bool paused = false;
  std::string keep_awake = "always";
  bool allow_code = true;
  std::string block_runner = "python";
  std::string docker_image = "python:3.12-slim";
  bool data_role = false;
  std::vector<DataFolder> data_folders;
};

}  // namespace tarnix

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnix::platform {
class FolderBeneath;
}

namespace tarnix {

// A folder the dashboard asks this machine to serve.
struct DataFolder {
  int id = 0;
  std::string name;
  std::string path;
  bool writable = false;
  std::uint64_t max_bytes = 0;  // 0: no cap
  // The folder the path led to when the list was read (identifyDataFolders); not identified
  // when nothing was there then. Every use checks that the path still leads to that folder.
  bool identified = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Records which folder each path leads to now (following a link at the path itself).
void identifyDataFolders(std::vector<DataFolder>& folders);

// Why the opened root of a shared folder may not be used: the folder that its path leads to now
// is not the one that was there when the folder was listed (a folder or a link put in its
// place). Empty when it is that folder, when nothing was there to record, or when the root did
// not open (the caller says what is missing).
[[nodiscard]] std::string sharedRootChanged(const DataFolder& folder, const platform::FolderBeneath& root);

// Bounds of the dashboard's accelerator groups and job-file limit.
inline constexpr std::size_t kMaxGpuGroups = 64;
inline constexpr int kMaxGpuIndex = 255;
inline constexpr int kMaxDiskGb = 1000000;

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

#include <ctime>

namespace Json {
class Value;
}

namespace tarnix {

struct WorkerConfig;

// Reads the dashboard's settings object into a fresh WorkerSettings and the
// requested data folder (trimmed, empty when not given). False, with nothing
// changed, when the value is not an object.
bool parseSettings(const Json::Value& value, WorkerSettings& settings, std::string& dataFolder);

// Applies the dashboard's settings to the configuration and saves it to
// configPath. Returns the summary line, or "" when the value is not an object.
std::string applySettings(WorkerConfig& config, const std::string& configPath, const Json::Value& value);

// The one-line description of the settings in force.
std::string settingsSummary(const WorkerConfig& config, const std::string& errorText);

// Whether the given local time lies inside the working hours.
bool insideWorkingHours(const WorkerSettings& settings, const std::tm& localTime);

}  // namespace tarnix

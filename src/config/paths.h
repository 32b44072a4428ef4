#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarnix {

struct WorkerConfig;

// Process-wide names chosen on the command line before any path is computed.
extern std::string instanceName;  // empty: the default instance

bool isValidInstanceName(const std::string& name);

// Every file and folder a worker instance owns.
struct WorkerPaths {
  static std::string selfExecutable();
  static std::string programFolder();
  // Whether configuration and data live next to the program (decided once).
  static bool usesProgramFolderLayout();
  // The decision itself, for a given folder (creates and removes a test file).
  static bool decideProgramFolderLayout(const std::string& folder);

  static std::string instanceSuffix();
  static std::string userConfigFolder();
  static std::string defaultConfigPath();
  static std::string defaultDataFolder();
  static std::string serviceRoot();
  static std::string serviceConfigPath();
  static std::string serviceLogPath();
  static std::string serviceDataFolder();
  static std::string storageFolder(const WorkerConfig& config);

  // Empty when the folder is usable, else a message for the user. A leading
  // "~" in path is replaced by the user's profile folder.
  [[nodiscard]] static std::string checkDataFolder(std::string& path);

  // Creates a missing data folder: its missing ancestors as any folder, the data folder itself
  // for the worker's account only (0700), as it holds task inputs, outputs and block code. An
  // existing folder is left as it is.
  [[nodiscard]] static std::error_code makeDataFolder(const std::string& path);

  // Tests: act as if the program lived in folder (the layout is decided anew).
  static void setProgramFolderForTesting(const std::string& folder);
};

// The data folder's layout: the configured folder or the default one, and beneath it the task
// folders, jobs/<job id>/<task folder>.
struct DataLayout {
  // The configured data folder, or the default one when none is configured (empty).
  static std::string dataFolder(const std::string& configured);
  // dataFolder / "jobs": the folders of every job.
  static std::filesystem::path jobsFolder(const std::filesystem::path& dataFolder);
  // dataFolder / "jobs" / job id: the task folders of one job.
  static std::filesystem::path jobFolder(const std::filesystem::path& dataFolder, std::int64_t jobId);
  // "jobs/" + job id: the job's folder below the data folder, "/" separators.
  static std::string jobRelative(std::int64_t jobId);
};

}  // namespace tarnix

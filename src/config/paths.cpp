/*
 * Works out where a worker instance keeps its configuration, log and data, and prepares data
 * folders. Every path depends on the instance suffix and on one layout decision, made once per
 * process under a mutex: either everything lives beside the executable, in config and data
 * folders, or in the user's profile and the platform's application-data folders. DataLayout builds
 * the jobs/<id> folders below a data folder, and checkDataFolder validates a chosen folder by
 * expanding a leading ~, creating it, writing a test file and checking free space.
 */
#include "config/paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/config.h"
#include "config/text.h"
#include "platform/common/service_plan.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix {

std::string instanceName;

namespace {

fs::path utf8Path(const std::string& text) { return platform::pathFromUtf8(text); }

std::string utf8Text(const fs::path& path) { return platform::utf8FromPath(path); }

std::string join(const std::string& folder, const std::string& name) {
  // An empty folder yields name alone, so a missing profile or app-data folder gives a relative
  // path.
  if (folder.empty()) return name;
  return utf8Text(utf8Path(folder) / utf8Path(name));
}

bool writeTestFile(const fs::path& folder) {
  fs::path test = folder / ".tarnix-write-test";
  {
    std::ofstream out(test, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "ok";
    out.close();
    // close can fail while flushing, a full disk for example, so the stream is checked after it;
    // the test file is removed in both outcomes, errors ignored.
    if (!out) {
      std::error_code ec;
      fs::remove(test, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::remove(test, ec);
  return true;
}

}  // namespace

bool isValidInstanceName(const std::string& name) { return name.empty() || platform::isInstanceName(name); }

namespace {
// layoutLock guards the three values below: the cached decision and the test override of the
// program folder.
std::mutex layoutLock;
bool layoutDecided = false;
bool layoutAnswer = false;
std::string programFolderOverride;
}  // namespace

std::string WorkerPaths::selfExecutable() { return platform::executablePath(); }

void WorkerPaths::setProgramFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> guard(layoutLock);
  programFolderOverride = folder;
  // Clearing layoutDecided makes the next usesProgramFolderLayout decide again for the new folder.
  layoutDecided = false;
}

std::string WorkerPaths::programFolder() {
  {
    std::lock_guard<std::mutex> guard(layoutLock);
    if (!programFolderOverride.empty()) return programFolderOverride;
  }
  fs::path self = utf8Path(selfExecutable());
  // Falls back to the current folder when the executable path has no parent; if that also fails
  // the result is empty.
  if (self.has_parent_path()) return utf8Text(self.parent_path());
  std::error_code ec;
  return utf8Text(fs::current_path(ec));
}

bool WorkerPaths::decideProgramFolderLayout(const std::string& folder) {
  // Matching is on the lowercased generic form: "/opt/tarnix" starts with "/opt/" and counts as a
  // system location, as does any path containing "/program files".
  const std::u8string generic = utf8Path(folder).generic_u8string();
  const std::string lowered = lower(std::string(generic.begin(), generic.end()));
  if (lowered.find("/program files") != std::string::npos) return false;
  for (const char* prefix : {"/usr/", "/opt/", "/bin", "/sbin", "/applications/", "/library/"}) {
    // rfind at position 0 tests only whether lowered starts with prefix.
    if (lowered.rfind(prefix, 0) == 0) return false;
  }
  std::error_code ec;
  const fs::path path = utf8Path(folder);
  if (!fs::is_directory(path, ec)) return false;
  // An existing config or data subfolder settles it; otherwise the folder must accept a test file,
  // so a read-only install uses the user layout.
  if (fs::exists(path / "config", ec) || fs::exists(path / "data", ec)) return true;
  return writeTestFile(path);
}

bool WorkerPaths::usesProgramFolderLayout() {
  // programFolder takes layoutLock itself, so it is called before the guard; locking the
  // non-recursive mutex twice would deadlock.
  std::string folder = programFolder();
  std::lock_guard<std::mutex> guard(layoutLock);
  if (!layoutDecided) {
    layoutAnswer = decideProgramFolderLayout(folder);
    layoutDecided = true;
  }
  return layoutAnswer;
}

std::string WorkerPaths::instanceSuffix() {
  // For instance "gpu2" gives "-gpu2", so the config file becomes worker-gpu2.json and the default
  // data folder data-gpu2 or Tarnix-gpu2.
  return instanceName.empty() ? std::string() : "-" + instanceName;
}

std::string WorkerPaths::userConfigFolder() {
  if (usesProgramFolderLayout()) return join(programFolder(), "config");
  std::string root = platform::appDataFolder();
  if (root.empty()) root = platform::userProfileFolder();
  return join(root, "Tarnix");
}

std::string WorkerPaths::defaultConfigPath() {
  return join(userConfigFolder(), "worker" + instanceSuffix() + ".json");
}

std::string WorkerPaths::defaultDataFolder() {
  if (usesProgramFolderLayout()) return join(programFolder(), "data" + instanceSuffix());
  return join(platform::userProfileFolder(), "Tarnix" + instanceSuffix());
}

std::string WorkerPaths::serviceRoot() { return join(platform::programDataFolder(), "Tarnix"); }

std::string WorkerPaths::serviceConfigPath() {
  // In the program-folder layout the service uses the same config file, log folder and data folder
  // as a user run, rather than those under serviceRoot.
  if (usesProgramFolderLayout()) return defaultConfigPath();
  return join(serviceRoot(), "worker" + instanceSuffix() + ".json");
}

std::string WorkerPaths::serviceLogPath() {
  if (usesProgramFolderLayout()) return join(userConfigFolder(), "worker" + instanceSuffix() + ".log");
  return join(serviceRoot(), "worker" + instanceSuffix() + ".log");
}

std::string WorkerPaths::serviceDataFolder() {
  if (usesProgramFolderLayout()) return defaultDataFolder();
  return join(serviceRoot(), "data" + instanceSuffix());
}

std::string WorkerPaths::storageFolder(const WorkerConfig& config) {
  // A configured storage_path wins; otherwise storage sits in the data folder, itself the default
  // one when data_folder is empty.
  if (!config.storage_path.empty()) return config.storage_path;
  return join(DataLayout::dataFolder(config.data_folder), "storage");
}

std::string DataLayout::dataFolder(const std::string& configured) {
  return configured.empty() ? WorkerPaths::defaultDataFolder() : configured;
}

fs::path DataLayout::jobsFolder(const fs::path& dataFolder) { return dataFolder / "jobs"; }

fs::path DataLayout::jobFolder(const fs::path& dataFolder, std::int64_t jobId) {
  return jobsFolder(dataFolder) / std::to_string(jobId);
}

std::string DataLayout::jobRelative(std::int64_t jobId) { return "jobs/" + std::to_string(jobId); }

std::error_code WorkerPaths::makeDataFolder(const std::string& path) {
  fs::path folder = utf8Path(path).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name, so "/srv/data/" is trimmed
  // to "/srv/data" before the checks.
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // Ancestors get default permissions and only the last folder is made private; one that appears
  // between the check and the creation is accepted when it is a directory.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  ec = platform::makePrivateFolder(utf8Text(folder));
  return ec == std::errc::file_exists && fs::is_directory(folder) ? std::error_code() : ec;
}

std::string WorkerPaths::checkDataFolder(std::string& path) {
  if (path.empty()) return {};
  // Only a leading ~ is replaced, and path is rewritten in place so the caller keeps the expanded
  // form: "~/work" becomes the profile folder followed by "/work". With no known profile the ~
  // stays and the full-path check rejects it.
  if (path[0] == '~') {
    std::string profile = platform::userProfileFolder();
    if (!profile.empty()) path = profile + path.substr(1);
  }
  if (!platform::isAbsolutePath(path)) {
    return "The data folder must be a full path on this machine: " + path;
  }
  const std::error_code ec = makeDataFolder(path);
  if (ec) return "Cannot create the data folder " + path + ": " + ec.message();
  if (!writeTestFile(utf8Path(path))) {
    return "The worker cannot write to " + path + ". Give its account write access, or pick another folder.";
  }
  auto space = platform::diskSpace(path);
  // 1073741823 is one byte under 1 GiB, so exactly 1 GiB free passes; when diskSpace gives nothing
  // the check is skipped.
  if (space && space->available <= 1073741823ULL) return "Less than 1 GB free in " + path + ".";
  return {};
}

}  // namespace tarnix

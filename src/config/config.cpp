/*
 * Reads and writes the worker's JSON configuration file as a WorkerConfig record. readConfig
 * starts from defaults, parses the file through parseJson and fills the members key by key;
 * readSettings and readLimits force the dashboard settings into allowed ranges and choices.
 * configToJson and settingsToJson turn the record back into the same keys. writeConfig and
 * updateConfig both hold the lock file beside the configuration while writing, and updateConfig
 * also reads under that lock, so its read, edit and write are not interleaved with another holder
 * of the same lock.
 */
#include "config/config.h"

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/json.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/utf8_path.h"
#include "tarnix/build_constants.h"

namespace fs = std::filesystem;

namespace tarnix {

// Only server gets a build-time default here; the other members keep the struct's defaults, and
// readConfig adds the default data folder.
WorkerConfig::WorkerConfig() : server(build::kDefaultServer) {}

namespace {

// These readers fall back to def only when the key is absent. A present member is converted by the
// jsoncpp accessor, which throws Json::Exception when it cannot convert (an object read as a
// string, for example); readConfig turns that into std::runtime_error. The json.h readers instead
// fall back on a wrong type.
std::string text(const Json::Value& obj, const char* key, const std::string& def) {
  return obj.isMember(key) ? obj[key].asString() : def;
}
std::int64_t int64(const Json::Value& obj, const char* key, std::int64_t def) {
  return obj.isMember(key) ? obj[key].asInt64() : def;
}
int int32(const Json::Value& obj, const char* key, int def) {
  return obj.isMember(key) ? obj[key].asInt() : def;
}
bool boolean(const Json::Value& obj, const char* key, bool def) {
  return obj.isMember(key) ? obj[key].asBool() : def;
}

// The accelerator sharing and the job-file limit, by the rules the dashboard's values follow;
// a file written before they were kept has none of them and reads the defaults.
void readLimits(const Json::Value& s, WorkerSettings& w) {
  const std::string gpuMode = text(s, "gpu_mode", w.gpu_mode);
  // Unknown modes read as "shared", so the stored mode is always one of the three.
  w.gpu_mode = (gpuMode == "each" || gpuMode == "groups") ? gpuMode : "shared";
  const Json::Value& groups = s["gpu_groups"];
  if (groups.isArray()) {
    for (const auto& group : groups) {
      // At most kMaxGpuGroups groups are kept, counting any already in w, and non-array entries
      // are skipped. Inside a group only whole numbers from 0 to kMaxGpuIndex survive, so [0, -1,
      // "x", 2] keeps {0, 2}, and a group left empty is dropped.
      if (w.gpu_groups.size() >= kMaxGpuGroups) break;
      if (!group.isArray()) continue;
      std::vector<int> members;
      for (const auto& m : group) {
        if (m.isInt() && m.asInt() >= 0 && m.asInt() <= kMaxGpuIndex) members.push_back(m.asInt());
      }
      if (!members.empty()) w.gpu_groups.push_back(std::move(members));
    }
  }
  // Read as 64-bit before clamping, so a huge stored number becomes kMaxDiskGb instead of
  // overflowing int; negatives become 0.
  w.max_disk_gb = static_cast<int>(std::clamp<std::int64_t>(int64(s, "max_disk_gb", w.max_disk_gb), 0, kMaxDiskGb));
  // Only "clean" is kept; every other value stores "wait".
  w.disk_full = text(s, "disk_full", w.disk_full) == "clean" ? "clean" : "wait";
}

void readSettings(const Json::Value& s, WorkerConfig& config) {
  WorkerSettings& w = config.settings;
  w.version = int32(s, "version", w.version);
  // Clamped to 1..32, so 0 reads as 1 and 100 as 32.
  w.slots = std::clamp(int32(s, "slots", w.slots), 1, 32);
  const Json::Value& gpus = s["gpus"];
  if (gpus.isArray()) {
    for (const auto& g : gpus) {
      // Non-integer entries are skipped; the list is appended to w.gpus as it stands.
      if (g.isInt()) w.gpus.push_back(g.asInt());
    }
  }
  const Json::Value& presets = s["presets"];
  if (presets.isArray()) {
    for (const auto& p : presets) {
      if (p.isString()) w.presets.push_back(p.asString());
    }
  }
  readLimits(s, w);
  w.hours_mode = text(s, "hours_mode", w.hours_mode);
  w.hours_from = text(s, "hours_from", w.hours_from);
  w.hours_to = text(s, "hours_to", w.hours_to);
  w.paused = boolean(s, "paused", w.paused);
  w.allow_code = boolean(s, "allow_code", w.allow_code);
  std::string keepAwake = text(s, "keep_awake", w.keep_awake);
  // Unrecognized values fall back to "always"; block_runner likewise stores "python" unless the
  // value is exactly "docker".
  w.keep_awake = (keepAwake == "busy" || keepAwake == "never") ? keepAwake : "always";
  w.block_runner = text(s, "block_runner", w.block_runner) == "docker" ? "docker" : "python";
  w.docker_image = text(s, "docker_image", w.docker_image);
  w.data_role = boolean(s, "data_role", w.data_role);
  const Json::Value& folders = s["data_folders"];
  if (folders.isArray()) {
    for (const auto& f : folders) {
      // Each object entry is read with fallbacks; a negative max_bytes is stored as 0, which
      // settingsToJson leaves out of the file. Entries without a positive id or with an empty path
      // are dropped.
      if (!f.isObject()) continue;
      DataFolder d;
      d.id = int32(f, "id", 0);
      d.name = text(f, "name", "");
      d.path = text(f, "path", "");
      d.writable = boolean(f, "writable", false);
      std::int64_t maxBytes = int64(f, "max_bytes", 0);
      d.max_bytes = maxBytes > 0 ? static_cast<std::uint64_t>(maxBytes) : 0;
      if (d.id <= 0 || d.path.empty()) continue;
      w.data_folders.push_back(std::move(d));
    }
  }
  identifyDataFolders(w.data_folders);
  // The settings' "error" text lives on the config rather than in WorkerSettings, and is written
  // back only when non-empty.
  config.settings_error = text(s, "error", "");
}

// Writes every key readSettings reads, so a record read and then written keeps its settings; each
// list is rebuilt from scratch.
Json::Value settingsToJson(const WorkerConfig& config) {
  const WorkerSettings& w = config.settings;
  Json::Value s(Json::objectValue);
  s["version"] = w.version;
  s["slots"] = w.slots;
  s["gpus"] = Json::Value(Json::arrayValue);
  for (int g : w.gpus) s["gpus"].append(g);
  s["presets"] = Json::Value(Json::arrayValue);
  for (const auto& p : w.presets) s["presets"].append(p);
  s["gpu_mode"] = w.gpu_mode;
  s["gpu_groups"] = Json::Value(Json::arrayValue);
  for (const auto& group : w.gpu_groups) {
    Json::Value members(Json::arrayValue);
    for (int index : group) members.append(index);
    s["gpu_groups"].append(std::move(members));
  }
  s["max_disk_gb"] = w.max_disk_gb;
  s["disk_full"] = w.disk_full;
  s["hours_mode"] = w.hours_mode;
  s["hours_from"] = w.hours_from;
  s["hours_to"] = w.hours_to;
  s["paused"] = w.paused;
  s["allow_code"] = w.allow_code;
  s["keep_awake"] = w.keep_awake;
  s["block_runner"] = w.block_runner;
  s["docker_image"] = w.docker_image;
  s["data_role"] = w.data_role;
  s["data_folders"] = Json::Value(Json::arrayValue);
  for (const auto& d : w.data_folders) {
    Json::Value f(Json::objectValue);
    f["id"] = d.id;
    f["name"] = d.name;
    f["path"] = d.path;
    f["writable"] = d.writable;
    // A zero max_bytes is left out; readSettings reads a missing one back as 0.
    if (d.max_bytes != 0) f["max_bytes"] = Json::UInt64(d.max_bytes);
    s["data_folders"].append(f);
  }
  if (!config.settings_error.empty()) s["error"] = config.settings_error;
  return s;
}

// ca_bundle_option is never written; a --ca-bundle reaches the file only after keepCaBundleOption
// copies it into ca_bundle.
Json::Value configToJson(const WorkerConfig& config) {
  Json::Value root(Json::objectValue);
  root["server"] = config.server;
  root["token"] = config.token;
  root["worker_id"] = config.worker_id;
  root["worker_name"] = config.worker_name;
  root["organization"] = config.organization;
  root["data_folder"] = config.data_folder;
  if (!config.ca_bundle.empty()) root["ca_bundle"] = config.ca_bundle;
  // self_update is written only when false, as readConfig reads a missing key as true; ca_bundle
  // likewise appears only when set.
  if (!config.self_update) root["self_update"] = false;
  Json::Value storage(Json::objectValue);
  storage["on"] = config.storage_on;
  storage["path"] = config.storage_path;
  storage["max_gb"] = Json::Int64(config.storage_max_gb);
  root["storage"] = storage;
  root["shares"] = Json::Value(Json::arrayValue);
  for (const auto& s : config.shares) {
    Json::Value e(Json::objectValue);
    e["name"] = s.name;
    e["path"] = s.path;
    e["writable"] = s.writable;
    root["shares"].append(e);
  }
  root["settings"] = settingsToJson(config);

  return root;
}

// Creates the missing ancestors of a folder, each readable by its owner only.
void createPrivateFolders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::exists(folder, ec)) return;
  createPrivateFolders(folder.parent_path());
  if (fs::create_directory(folder, ec)) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

// Callers must already hold the lock on path + ".lock"; the line feed is added because
// toPrettyJson ends without one.
void writeLocked(const WorkerConfig& config, const std::string& path) {
  platform::replaceFile(path, toPrettyJson(configToJson(config)) + "\n");
}

}  // namespace

// An empty option leaves saved.ca_bundle untouched, so a run without --ca-bundle never clears a
// stored bundle.
void keepCaBundleOption(const WorkerConfig& running, WorkerConfig& saved) {
  if (!running.ca_bundle_option.empty()) saved.ca_bundle = running.ca_bundle_option;
}

WorkerConfig readConfig(const std::string& path) {
  WorkerConfig config;
  // Set before reading so that a file without "data_folder", or no file at all, still gives a data
  // folder.
  config.data_folder = WorkerPaths::defaultDataFolder();

  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    // When the open fails, status tells a missing file from an unreadable one: not_found, or any
    // status error other than permission denied, gives the defaults; permission denied, or a file
    // that exists but would not open, throws the administrator message.
    fs::file_status st = fs::status(platform::pathFromUtf8(path), ec);
    bool missing = (ec && ec != std::errc::permission_denied) || st.type() == fs::file_type::not_found;
    if (missing) return config;
    throw std::runtime_error("Cannot read " + path +
                             ": it belongs to the worker's service. Run this as an administrator "
                             "(Windows) or with sudo.");
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  Json::Value root;
  // in.bad() catches a read that failed midway; parseJson applies the value cap and the parse
  // budget; a top-level array or number is refused like invalid text.
  if (in.bad() || !parseJson(buffer.str(), root) || !root.isObject()) {
    throw std::runtime_error("The configuration file is not valid JSON: " + path);
  }

  // Type mismatches inside the document throw from the accessors; they are rethrown as
  // std::runtime_error, so callers see one exception type.
  try {
    config.server = text(root, "server", config.server);
    config.token = text(root, "token", "");
    config.worker_id = int32(root, "worker_id", 0);
    config.worker_name = text(root, "worker_name", "");
    config.organization = text(root, "organization", "");
    config.data_folder = text(root, "data_folder", config.data_folder);
    config.ca_bundle = text(root, "ca_bundle", "");
    config.self_update = boolean(root, "self_update", true);

    const Json::Value& storage = root["storage"];
    // Without a storage object the struct defaults stay; with one, a missing "on" reads as true
    // and a negative max_gb is raised to 0.
    if (storage.isObject()) {
      config.storage_on = boolean(storage, "on", true);
      config.storage_path = text(storage, "path", "");
      config.storage_max_gb = std::max<std::int64_t>(0, int64(storage, "max_gb", 0));
    }

    const Json::Value& shares = root["shares"];
    if (shares.isArray()) {
      for (const auto& s : shares) {
        if (!s.isObject()) continue;
        ShareEntry e;
        e.name = text(s, "name", "");
        e.path = text(s, "path", "");
        e.writable = boolean(s, "writable", false);
        // Shares without a name or a path are dropped rather than stored half-filled.
        if (e.name.empty() || e.path.empty()) continue;
        config.shares.push_back(std::move(e));
      }
    }

    const Json::Value& settings = root["settings"];
    // Settings that are absent or not an object leave WorkerSettings at its defaults and
    // settings_error empty.
    if (settings.isObject()) readSettings(settings, config);
  } catch (const Json::Exception& e) {
    throw std::runtime_error(e.what());
  }
  return config;
}

void writeConfig(const WorkerConfig& config, const std::string& path) {
  // The folder is created before locking because the lock file lives in it.
  createPrivateFolders(platform::pathFromUtf8(path).parent_path());
  platform::FileLock lock(path + ".lock");
  writeLocked(config, path);
}

WorkerConfig updateConfig(const std::string& path, const std::function<bool(WorkerConfig&)>& edit) {
  createPrivateFolders(platform::pathFromUtf8(path).parent_path());
  platform::FileLock lock(path + ".lock");
  // Reading inside the lock means edit sees the latest file; when edit returns false nothing is
  // written, but the record as read is still returned.
  WorkerConfig config = readConfig(path);
  if (edit(config)) writeLocked(config, path);
  return config;
}

}  // namespace tarnix

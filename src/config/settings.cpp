/*
 * Turns the dashboard's settings JSON into WorkerSettings, applies it to the running configuration
 * and the saved file, and describes it in one line. parseSettings reads into a fresh object. Each
 * choice falls back to a known value and each number is clamped to a range. The caller's settings
 * are replaced only at the end. applySettings calls it, checks the requested data folder, updates
 * the live config, saves only the dashboard's members through updateConfig, and returns
 * settingsSummary's line. Shared folders get their device and inode recorded while they are read,
 * so sharedRootChanged can later tell that a path leads elsewhere. insideWorkingHours reads the
 * "HH:MM" window with minutesOf and handles windows that run past midnight.
 */
#include "config/settings.h"

#include <json/json.h>

#include <algorithm>
#include <exception>

#include "config/config.h"
#include "config/paths.h"
#include "config/json.h"
#include "config/text.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tarnix {
namespace {

// An integer member clamped to lo..hi (a value beyond 64 bits clamps too); def when the
// member is missing or not an integer.
int clampedIntOr(const Json::Value& obj, const char* key, int def, Json::Int64 lo, Json::Int64 hi) {
  const Json::Value& v = obj[key];
  // The value is clamped as a 64-bit integer before it is narrowed, so the cast never sees
  // anything outside lo..hi: with lo 1 and hi 32, 100 gives 32 and -3 gives 1.
  if (v.isInt64()) return static_cast<int>(std::clamp<Json::Int64>(v.asInt64(), lo, hi));
  // Only an unsigned value too large for Int64 reaches this line, and it is above any hi, so it
  // clamps to hi; anything else, such as a string, falls through to def.
  if (v.isUInt64()) return static_cast<int>(hi);
  return def;
}

// Only a leading tilde is replaced, by the user profile folder, and the rest is appended as it is:
// "~/data" with profile "/home/u" becomes "/home/u/data". When no profile folder is known, the
// path stays unchanged.
std::string expandHome(const std::string& path) {
  if (!path.empty() && path[0] == '~') {
    std::string profile = platform::userProfileFolder();
    if (!profile.empty()) return profile + path.substr(1);
  }
  return path;
}

// Minutes after midnight of "HH:MM"; fallback when the text is not a valid time.
int minutesOf(const std::string& text, int fallback) {
  size_t colon = text.find(':');
  // Exactly one colon is required; "8" and "1:2:3" both give the fallback.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return fallback;
  // Reads one side: an optional minus, then digits. What follows the digits is not looked at, so
  // "08:30 pm" still reads as 8 and 30.
  auto readPart = [](const std::string& part, int& out) {
    std::string t = trimSpace(part);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && t[i] == '-') {
      negative = true;
      ++i;
    }
    size_t start = i;
    long long value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      value = value * 10 + (t[i] - '0');
      // Stops before the value can grow large; any part above 100000 is out of range for an hour
      // or a minute anyway.
      if (value > 100000) return false;
      ++i;
    }
    // A side with no digit, whether empty or a lone "-", rejects the whole text.
    if (i == start) return false;
    out = static_cast<int>(negative ? -value : value);
    return true;
  };
  int hour = 0, minute = 0;
  if (!readPart(text.substr(0, colon), hour) || !readPart(text.substr(colon + 1), minute)) return fallback;
  // A negative part passes readPart and is refused only here; "-0" reads as 0 and is accepted.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return fallback;
  // For example, "08:30" gives 8 * 60 + 30 = 510.
  return hour * 60 + minute;
}

}  // namespace

void identifyDataFolders(std::vector<DataFolder>& folders) {
  for (DataFolder& folder : folders) {
    const platform::FolderBeneath open(folder.path);
    platform::FileIdentity identity;
    // identity() gives a false value on success, so identified means the path opened and its
    // identity was read. Device and inode are copied either way and count only when identified is
    // set.
    folder.identified = !open.identity(identity);
    folder.device = identity.device;
    folder.inode = identity.inode;
  }
}

std::string sharedRootChanged(const DataFolder& folder, const platform::FolderBeneath& root) {
  // An unidentified folder has nothing to compare against, and a root that did not open is
  // reported by the caller, so both give an empty result.
  if (!folder.identified || root.error()) return {};
  platform::FileIdentity now;
  // Empty only when the identity could be read and equals the recorded device and inode; a failed
  // read counts as a change.
  if (!root.identity(now) && now == platform::FileIdentity{folder.device, folder.inode}) return {};
  return "The shared folder \"" + folder.name + "\" changed since it was shared: " + folder.path +
         " leads to another folder now. Nothing is read or written there; if the change is meant, share the folder "
         "again in its Worker settings or restart the worker.";
}

bool parseSettings(const Json::Value& value, WorkerSettings& settings, std::string& dataFolder) {
  if (!value.isObject()) return false;
  // Starting from defaults rather than from the current settings means that a member the dashboard
  // leaves out returns to its default.
  WorkerSettings s;
  if (value["version"].isInt()) s.version = value["version"].asInt();
  s.slots = clampedIntOr(value, "slots", s.slots, 1, 32);
  if (value["gpus"].isArray()) {
    for (const auto& g : value["gpus"]) {
      // Entries that are not integers are skipped; unlike group members, these indices are not
      // range-checked.
      if (g.isInt()) s.gpus.push_back(g.asInt());
    }
  }
  std::string gpuMode = jsonText(value, "gpu_mode", "shared");
  // An unknown text falls back to the default, here and in the similar choices below (disk_full,
  // hours mode, keep_awake, block_runner), so only known values are stored.
  s.gpu_mode = (gpuMode == "each" || gpuMode == "groups") ? gpuMode : "shared";
  if (value["gpu_groups"].isArray()) {
    for (const auto& group : value["gpu_groups"]) {
      // At most kMaxGpuGroups groups are kept. Members must be integers in 0..kMaxGpuIndex, and
      // groups left empty are dropped: [[0,1],[],"x",[300]] gives [[0,1]].
      if (s.gpu_groups.size() >= kMaxGpuGroups) break;
      if (!group.isArray()) continue;
      std::vector<int> members;
      for (const auto& m : group) {
        if (m.isInt() && m.asInt() >= 0 && m.asInt() <= kMaxGpuIndex) members.push_back(m.asInt());
      }
      if (!members.empty()) s.gpu_groups.push_back(std::move(members));
    }
  }
  // A limit of 0 is the default, and the summary then leaves the limit out.
  s.max_disk_gb = clampedIntOr(value, "max_disk_gb", s.max_disk_gb, 0, kMaxDiskGb);
  s.disk_full = jsonText(value, "disk_full", "wait") == "clean" ? "clean" : "wait";
  if (value["presets"].isArray()) {
    for (const auto& p : value["presets"]) {
      if (p.isString()) s.presets.push_back(p.asString());
    }
  }
  const Json::Value& hours = value["hours"];
  if (hours.isObject()) {
    s.hours_mode = jsonText(hours, "mode", "always") == "window" ? "window" : "always";
    // From and to are stored as given; minutesOf checks them only when working hours are tested,
    // using its own fallbacks.
    s.hours_from = jsonText(hours, "from", s.hours_from);
    s.hours_to = jsonText(hours, "to", s.hours_to);
  }
  s.paused = jsonBool(value, "paused", false);
  std::string keepAwake = jsonText(value, "keep_awake", "always");
  s.keep_awake = (keepAwake == "busy" || keepAwake == "never") ? keepAwake : "always";
  s.allow_code = jsonBool(value, "allow_code", true);
  s.block_runner = jsonText(value, "block_runner", "python") == "docker" ? "docker" : "python";
  s.docker_image = jsonText(value, "docker_image", s.docker_image);
  s.data_role = jsonBool(value, "data_role", false);
  if (value["data_folders"].isArray()) {
    for (const auto& f : value["data_folders"]) {
      // An entry needs an integer id and a string path, or it is skipped. Duplicate ids are kept,
      // and lookups by id take the last one.
      if (!f.isObject() || !f["id"].isInt() || !f["path"].isString()) continue;
      DataFolder d;
      d.id = f["id"].asInt();
      d.name = jsonText(f, "name", "");
      // The path is trimmed before the tilde is expanded, so " ~/x" still expands.
      d.path = expandHome(trimSpace(f["path"].asString()));
      d.writable = jsonBool(f, "writable", false);
      // A max_bytes that is not a non-negative integer gives 0, which means no cap.
      d.max_bytes = f["max_bytes"].isUInt64() ? f["max_bytes"].asUInt64() : 0;
      s.data_folders.push_back(std::move(d));
    }
  }
  // Identities are taken now, as the list is read, and become what sharedRootChanged compares
  // against later.
  identifyDataFolders(s.data_folders);
  // The caller's settings are replaced only here, after every member has been read.
  settings = std::move(s);
  dataFolder = trimSpace(jsonText(value, "data_folder", ""));
  return true;
}

std::string settingsSummary(const WorkerConfig& config, const std::string& errorText) {
  const WorkerSettings& s = config.settings;
  // With version 3, slots 2 and gpus [0, 1], the line starts "Settings v3 from the dashboard: 2
  // task(s) at a time, accelerators #0 #1".
  std::string out = "Settings v" + std::to_string(s.version) + " from the dashboard: " + std::to_string(s.slots) +
                    " task(s) at a time";
  if (!s.gpus.empty()) {
    out += ", accelerators";
    for (int g : s.gpus) out += " #" + std::to_string(g);
  }
  if (s.gpu_mode == "each") {
    out += ", one accelerator per task";
  } else if (s.gpu_mode == "groups") {
    out += ", accelerator groups";
    for (const auto& group : s.gpu_groups) {
      out += " [";
      // Members are separated by spaces inside brackets: the group [0, 1] adds " [#0 #1]".
      for (size_t i = 0; i < group.size(); ++i) out += (i ? " #" : "#") + std::to_string(group[i]);
      out += "]";
    }
  }
  if (s.max_disk_gb > 0) {
    out += ", job files up to " + std::to_string(s.max_disk_gb) + " GB (" +
           (s.disk_full == "clean" ? "oldest deleted" : "then wait") + ")";
  }
  if (!s.presets.empty()) out += ", " + std::to_string(s.presets.size()) + " preset(s)";
  // The window is shown as stored, even when minutesOf would reject its text.
  if (s.hours_mode == "window") out += ", working " + s.hours_from + "-" + s.hours_to;
  if (s.paused) out += ", paused";
  if (s.keep_awake == "never") {
    out += ", may sleep";
  } else if (s.keep_awake == "busy") {
    out += ", kept awake while it runs tasks";
  } else {
    out += ", kept awake";
  }
  if (s.block_runner == "docker") out += ", blocks in Docker (" + s.docker_image + ")";
  if (s.data_role) out += ", sharing " + std::to_string(s.data_folders.size()) + " folder(s)";
  // The folder named is the one in force, which a rejected request leaves unchanged.
  out += ", data folder " + DataLayout::dataFolder(config.data_folder);
  // errorText is the data-folder check's message; the other settings were still applied.
  if (!errorText.empty()) out += ". NOT applied: " + errorText;
  return out;
}

std::string applySettings(WorkerConfig& config, const std::string& configPath, const Json::Value& value) {
  WorkerSettings parsed;
  std::string dataFolder;
  // A non-object value returns "" and leaves config as it was.
  if (!parseSettings(value, parsed, dataFolder)) return {};
  std::string error = WorkerPaths::checkDataFolder(dataFolder);
  // The requested folder replaces the current one only when it passes the check and is not empty.
  // A rejected folder keeps the current one and records the error, and the rest of the settings
  // apply either way.
  if (error.empty() && !dataFolder.empty()) config.data_folder = dataFolder;
  config.settings_error = error;
  config.settings = std::move(parsed);
  // The in-memory config is updated before the save, so a failed save only logs a warning and the
  // new settings stay in force.
  try {
    // Only the members the dashboard owns are written; a change made on the machine meanwhile stays.
    updateConfig(configPath, [&](WorkerConfig& saved) {
      // Applies the same folder rule to the configuration as freshly read from the file.
      if (error.empty() && !dataFolder.empty()) saved.data_folder = dataFolder;
      saved.settings_error = config.settings_error;
      saved.settings = config.settings;
      keepCaBundleOption(config, saved);
      return true;
    });
  } catch (const std::exception& e) {
    Log::warn(std::string("Cannot save the settings: ") + e.what());
  }
  return settingsSummary(config, error);
}

bool insideWorkingHours(const WorkerSettings& settings, const std::tm& localTime) {
  // Any mode other than "window" means working at all hours.
  if (settings.hours_mode != "window") return true;
  // The fallbacks 1200 and 420 are the defaults "20:00" and "07:00" in minutes.
  int from = minutesOf(settings.hours_from, 1200);
  int to = minutesOf(settings.hours_to, 420);
  // Equal ends mean the whole day.
  if (from == to) return true;
  int now = localTime.tm_hour * 60 + localTime.tm_min;
  // A window within one day includes its start and excludes its end: for 09:00-17:00 (540-1020),
  // 16:59 is inside and 17:00 is not.
  if (from < to) return from <= now && now < to;
  // A window past midnight, such as 20:00-07:00 (1200-420), is two ranges: 23:30 (1410) and 06:59
  // (419) are inside, and 07:00 (420) is not.
  return now >= from || now < to;
}

}  // namespace tarnix

/*
 * Implements the storage and share commands. Each change goes through saveWithHint, which edits
 * the configuration file through updateConfig, carries a given "--ca-bundle" into the saved record
 * and turns a write failure into a hint about administrator rights. The record written becomes the
 * configuration in memory, which printStorageReport and the success messages then read. Usage
 * errors exit with 2 and write or lookup failures with 1. Every change ends with restartHint,
 * because the worker reads these settings when it starts.
 */
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>

#include "cli/pair_commands.h"
#include "config/paths.h"
#include "config/text.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace tarnix::cli {
namespace {

// Pads each name to 13 characters so the report values line up; longer names are left as they are.
std::string label(const std::string& name) { return name + std::string(name.size() < 13 ? 13 - name.size() : 0, ' '); }

// Characters of a UTF-8 text (continuation bytes not counted).
size_t characterCount(const std::string& text) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", which takes two
  // bytes, counts as 1.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string access(bool writable) { return writable ? " (writable)" : " (read-only)"; }

// Changes the members edit owns in the configuration file (read anew under its lock); the record
// in memory becomes the one written. On failure tells the user how to get the rights. False on failure.
bool saveWithHint(const CommandLine& cl, WorkerConfig& config, const std::string& configPath,
                  const std::function<bool(WorkerConfig&)>& edit) {
  try {
    // When edit declines, updateConfig gets false and the CA bundle is not added. saveWithHint
    // still reports success, because only an exception makes it return false.
    config = updateConfig(configPath, [&](WorkerConfig& saved) {
      if (!edit(saved)) return false;
      keepCaBundleOption(cl, saved);
      return true;
    });
    return true;
  } catch (const std::exception& e) {
    std::cerr << "Cannot write " << configPath << ": " << e.what() << "\n"
              << "The worker of a service keeps its configuration in a system folder: run this as an administrator "
                 "(Windows) or with sudo.\n";
    return false;
  }
}

void printStorageReport(const WorkerConfig& config) {
  if (!config.storage_on) {
    std::cout << label("Storage") << "off (this machine shares no storage of its own)\n";
  } else {
    std::string folder = WorkerPaths::storageFolder(config);
    std::cout << label("Storage") << folder << "\n";
    std::cout << label("Size")
              << (config.storage_max_gb == 0 ? std::string("no cap but the disk")
                                             : "up to " + std::to_string(config.storage_max_gb) + " GB");
    std::error_code ec;
    const std::filesystem::path path = platform::pathFromUtf8(folder);
    // A folder that does not exist yet is measured on its parent, where it would be made.
    std::string probe = std::filesystem::exists(path, ec) ? folder : platform::utf8FromPath(path.parent_path());
    if (auto space = platform::diskSpace(probe)) {
      // Free space is shown in decimal gigabytes, rounded down. Nothing is printed when the disk
      // space cannot be read.
      std::cout << " \xC2\xB7 " << space->available / 1000000000ull << " GB free on the disk";
    }
    std::cout << "\n";
  }
  for (const auto& share : config.shares) {
    std::cout << label("Share") << share.name << ": " << share.path << access(share.writable) << "\n";
  }
}

int shareAdd(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool serviceMode) {
  // args[0] is "add", so the name and path are args[1] and args[2].
  if (cl.args.size() < 3) {
    std::cerr << "Use: " << platform::commandName() << " share add NAME PATH [--writable]\n";
    return 2;
  }
  std::string name = trimSpace(cl.args[1]);
  std::string path = trimSpace(cl.args[2]);
  size_t length = characterCount(name);
  // After trimming, the name must be 1 to 60 characters and hold no slash, backslash or colon.
  if (length < 1 || length > 60 || name.find_first_of("/\\:") != std::string::npos) {
    std::cerr << "Give the folder a short name (no / \\ or :).\n";
    return 2;
  }
  // Any "..", even inside a name like "a..b", rejects the path.
  if (!platform::isAbsolutePath(path) || path.find("..") != std::string::npos) {
    std::cerr << "Give the folder as a full path without \"..\".\n";
    return 2;
  }
  std::error_code ec;
  // This is only a note: a folder that is missing or hidden from this account is still saved.
  if (!std::filesystem::is_directory(platform::pathFromUtf8(path), ec) || ec) {
    std::cout << "Note: " << path
              << " does not exist yet (or this account cannot see it). The dashboard will show it as not found until "
                 "it does.\n";
  }
  bool writable = cl.hasFlag("--writable");
  bool found = false;
  bool saved = saveWithHint(cl, config, configPath, [&](WorkerConfig& c) {
    // found is reset at the start of each call, so the message below reflects the edit that was
    // last applied.
    found = false;
    // Every entry with this name is updated, so duplicates all take the new path and access.
    for (auto& share : c.shares) {
      if (share.name != name) continue;
      share.path = path;
      share.writable = writable;
      found = true;
    }
    if (!found) c.shares.push_back(ShareEntry{name, path, writable});
    return true;
  });
  if (!saved) return 1;
  std::cout << (found ? "Changed " : "Sharing ") << name << ": " << path << access(writable) << "\n"
            << restartHint(serviceMode);
  return 0;
}

int shareRemove(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool serviceMode) {
  if (cl.args.size() < 2) {
    std::cerr << "Use: " << platform::commandName() << " share remove NAME\n";
    return 2;
  }
  // The name is compared exactly as given, without the trimming that add applies.
  const std::string& name = cl.args[1];
  bool removed = false;
  bool saved = saveWithHint(cl, config, configPath, [&](WorkerConfig& c) {
    // When no entry matches, the edit returns false, and the command then reports the missing name
    // and exits with 1.
    removed = std::erase_if(c.shares, [&](const ShareEntry& share) { return share.name == name; }) > 0;
    return removed;
  });
  if (!saved) return 1;
  if (!removed) {
    std::cerr << "No shared folder is named " << name << ".\n";
    return 1;
  }
  std::cout << "No longer sharing " << name
            << ". Datasets in it stay listed in the dashboard (as not found) until you delete them.\n"
            << restartHint(serviceMode);
  return 0;
}

}  // namespace

std::string restartHint(bool serviceMode) {
  const std::string command = platform::commandName();
  return std::string("The worker applies this when it starts: ") +
         (serviceMode ? "restart the service (" + command + " service stop, then " + command + " service start)."
                      : "stop " + command + " run and start it again.") +
         "\n";
}

int storageCommand(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool serviceMode) {
  std::optional<std::string> path;
  if (cl.hasOption("--path")) {
    path = trimSpace(cl.option("--path"));
    // An empty path is accepted as given; any other path must be absolute.
    if (!path->empty() && !platform::isAbsolutePath(*path)) {
      std::cerr << "Give the storage folder as a full path, like D:\\Tarnix\\storage or /data/tarnix.\n";
      return 2;
    }
  }
  std::optional<std::int64_t> maxGb;
  if (cl.hasOption("--max-gb")) {
    maxGb = readInteger(cl.option("--max-gb"));
    // Unreadable text and negative numbers are both usage errors here, while pairing turns them
    // into 0.
    if (!maxGb || *maxGb < 0) {
      std::cerr << "--max-gb takes a whole number of GB (0 = no cap but the disk).\n";
      return 2;
    }
  }
  const bool changed = path || maxGb || cl.hasFlag("--off") || cl.hasFlag("--on");
  if (changed) {
    bool saved = saveWithHint(cl, config, configPath, [&](WorkerConfig& c) {
      if (path) c.storage_path = *path;
      if (maxGb) c.storage_max_gb = *maxGb;
      // When both --off and --on are given, --on wins because it is applied last.
      if (cl.hasFlag("--off")) c.storage_on = false;
      if (cl.hasFlag("--on")) c.storage_on = true;
      return true;
    });
    if (!saved) return 1;
  }
  // The report is printed with or without a change, from the record just saved.
  printStorageReport(config);
  if (changed) std::cout << restartHint(serviceMode);
  return 0;
}

int shareCommand(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool serviceMode) {
  std::string sub = cl.args.empty() ? "list" : cl.args[0];
  if (sub == "list") {
    if (config.shares.empty()) {
      std::cout << "No folder is shared besides the storage ("
                << (config.storage_on ? WorkerPaths::storageFolder(config) : std::string("off")) << ").\n";
    }
    for (const auto& share : config.shares) {
      std::cout << share.name << "\t" << share.path << "\t" << (share.writable ? "writable" : "read-only") << "\n";
    }
    return 0;
  }
  if (sub == "add") return shareAdd(cl, config, configPath, serviceMode);
  if (sub == "remove") return shareRemove(cl, config, configPath, serviceMode);
  std::cerr << "Use: " << platform::commandName() << " share list | add NAME PATH [--writable] | remove NAME\n";
  return 2;
}

}  // namespace tarnix::cli

#pragma once

// What the fuzz targets share: the input as text, an HTTP status chosen by one byte, a scratch
// folder of the process's own, and a quiet log.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "platform/files.h"

namespace tarnix::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Mostly successes, with every kind of failure the worker tells apart.
inline int statusOf(std::uint8_t byte) {
  static constexpr int kStatuses[16] = {200, 200, 200, 200, 200, 200, 201, 204,
                                        400, 401, 403, 404, 413, 429, 500, 503};
  return kStatuses[byte % 16];
}

// The scratch folders made so far, removed when the process exits.
inline std::vector<std::string>& scratchFolders() {
  static std::vector<std::string>* folders = [] {
    std::atexit([] {
      for (const std::string& folder : scratchFolders()) (void)platform::removeFolderTree(folder);
    });
    return new std::vector<std::string>;
  }();
  return *folders;
}

// An empty folder of this process ("/dev/shm" when there is one, so that the many small writes
// stay in memory), made anew at each call.
inline std::string scratchFolder(const std::string& name) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string path = (base / ("tarnix-fuzz-" + name + "-" + std::to_string(::getpid()))).string();
  (void)platform::removeFolderTree(path);
  std::filesystem::create_directories(path);
  std::vector<std::string>& folders = scratchFolders();
  if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  return path;
}

// Warnings about bad input are what most inputs cause: only errors are written.
inline void quietLog() { Log::setThreshold(Log::ERROR); }

}  // namespace tarnix::fuzz

#pragma once

// Sizes of folders: the platform's folder walk, counting links to files, and a cache of walked
// sizes that the heartbeat reads without ever waiting for a walk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnix::data {

// The bytes of every regular file under path, and of every symbolic link that leads to a
// regular file; links to folders are not entered (the path itself may be one). Folders that
// cannot be opened are skipped, and so are folders nested more than 512 deep. A missing folder
// gives 0. With a stop flag, the walk ends early when it is set and gives nullopt.
std::optional<std::uint64_t> walkFolderBytes(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Walked sizes by folder path, each with the time it was measured. The mutex is held only to
// look up or store an entry, never during a walk, so two measurements of one folder may run
// at once (the later store wins).
class FolderSizes {
 public:
  using Clock = std::chrono::steady_clock;

  // The size of the folder, walked again when the cached one is older than maxAgeSeconds (or
  // missing). A walk that a stop ends stores nothing and gives what the cache had (or 0).
  std::uint64_t size(const std::string& path, int maxAgeSeconds, const std::atomic<bool>* stop = nullptr);
  // The cached size; nullopt when the folder was never measured.
  std::optional<std::uint64_t> cached(const std::string& path) const;
  // Adds bytes to the cached size of the folder when it has one.
  void add(const std::string& path, std::uint64_t bytes);

  // The monotonic clock of the ages (tests move it by hand).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Entry {
    std::uint64_t bytes = 0;
    Clock::time_point measured;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarnix::data

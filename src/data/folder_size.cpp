/*
 * Measures folder sizes with the platform's folder walk and keeps the results per path with the
 * time each was measured. size looks up the cache under the mutex, lets it go for the walk, then
 * locks again to store the result; cached and add only touch the map and never walk.
 */
#include "data/folder_size.h"

#include "platform/folder_usage.h"

namespace tarnix::data {

std::optional<std::uint64_t> walkFolderBytes(const std::string& path, const std::atomic<bool>* stop) {
  // countFileLinks counts links to regular files, and followPathLink lets the path itself be a
  // link.
  const std::optional<platform::FolderUsage> usage =
      platform::folderUsage(path, {.countFileLinks = true, .followPathLink = true, .stop = stop});
  if (!usage) return std::nullopt;
  return usage->bytes;
}

std::uint64_t FolderSizes::size(const std::string& path, int maxAgeSeconds, const std::atomic<bool>* stop) {
  std::optional<std::uint64_t> before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      before = it->second.bytes;
      // With maxAgeSeconds 0 the age is never below the limit, so the folder is always walked
      // again; measured 30 s ago with a limit of 60, the cached size is returned.
      if (now() - it->second.measured < std::chrono::seconds(maxAgeSeconds)) return it->second.bytes;
    }
  }
  const std::optional<std::uint64_t> walked = walkFolderBytes(path, stop);
  // A stopped walk stores nothing and returns the earlier size, or 0 when there is none.
  if (!walked) return before.value_or(0);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[path] = Entry{*walked, now()};
  return *walked;
}

std::optional<std::uint64_t> FolderSizes::cached(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second.bytes;
}

void FolderSizes::add(const std::string& path, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  // A folder never measured gets no entry, so cached stays nullopt until a real walk.
  if (it != entries_.end()) it->second.bytes += bytes;
}

}  // namespace tarnix::data

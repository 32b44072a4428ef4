#include "data/folder_size.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tarnix::data {

namespace {

// The size an entry adds: its own for a regular file, the target's for a link to one.
std::uint64_t entryBytes(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec)) {
    const fs::file_status target = fs::status(entry.path(), ec);
    if (ec || !fs::is_regular_file(target)) return 0;
    const std::uintmax_t bytes = fs::file_size(entry.path(), ec);
    return ec ? 0 : bytes;
  }
  if (!entry.is_regular_file(ec) || ec) return 0;
  const std::uintmax_t bytes = entry.file_size(ec);
  return ec ? 0 : bytes;
}

}  // namespace

std::optional<std::uint64_t> walkFolderBytes(const std::string& path, const std::atomic<bool>* stop) {
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (stop != nullptr && (count++ & 1023) == 0 && stop->load()) return std::nullopt;
    total += entryBytes(*it);
  }
  return total;
}

std::uint64_t FolderSizes::size(const std::string& path, int maxAgeSeconds, const std::atomic<bool>* stop) {
  std::optional<std::uint64_t> before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      before = it->second.bytes;
      if (now() - it->second.measured < std::chrono::seconds(maxAgeSeconds)) return it->second.bytes;
    }
  }
  const std::optional<std::uint64_t> walked = walkFolderBytes(path, stop);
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
  if (it != entries_.end()) it->second.bytes += bytes;
}

}  // namespace tarnix::data

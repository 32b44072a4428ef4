// Folder walks on Windows with the standard file system library: links and junctions are
// neither counted nor entered.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/folder_usage.h"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 512;

void noteTime(FolderUsage& usage, fs::file_time_type t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(t).time_since_epoch())
                           .count();
  if (!usage.newestKnown || seconds > usage.newestSeconds) {
    usage.newestSeconds = static_cast<std::int64_t>(seconds);
    usage.newestKnown = true;
  }
}

}  // namespace

FolderUsage folderUsage(const std::string& path) {
  FolderUsage usage;
  std::error_code ec;
  const fs::path root = fs::u8path(path);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return usage;
  auto rootTime = fs::last_write_time(root, ec);
  if (!ec) noteTime(usage, rootTime);
  std::vector<std::pair<fs::path, int>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) continue;
      if (type == fs::file_type::directory) {
        if (depth < kMaxDepth) pending.emplace_back(it->path(), depth + 1);
      } else if (type == fs::file_type::regular) {
        const auto size = it->file_size(ec);
        if (!ec) usage.bytes += size;
      } else {
        continue;
      }
      const auto t = it->last_write_time(ec);
      if (!ec) noteTime(usage, t);
    }
  }
  return usage;
}

}  // namespace tarnix::platform

// Folder walks on Windows with the standard file system library: links and junctions are
// never entered, and counted only by a walk that counts the links to files.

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

// The size of the regular file a link leads to; 0 for a link to anything else.
std::uintmax_t linkedFileBytes(const fs::path& link) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(link, ec))) return 0;
  const auto size = fs::file_size(link, ec);
  return ec ? 0 : size;
}

}  // namespace

std::optional<FolderUsage> folderUsage(const std::string& path, const FolderWalk& rules) {
  FolderUsage usage;
  std::error_code ec;
  const fs::path root = fs::u8path(path);
  if (!fs::is_directory(rules.followPathLink ? fs::status(root, ec) : fs::symlink_status(root, ec))) return usage;
  auto rootTime = fs::last_write_time(root, ec);
  if (!ec) noteTime(usage, rootTime);
  std::uint64_t entries = 0;
  std::vector<std::pair<fs::path, int>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (rules.stop != nullptr && (entries++ & 1023) == 0 && rules.stop->load()) return std::nullopt;
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) continue;
      if (type == fs::file_type::directory) {
        if (depth < kMaxDepth) pending.emplace_back(it->path(), depth + 1);
      } else if (type == fs::file_type::regular) {
        const auto size = it->file_size(ec);
        if (!ec) usage.bytes += size;
      } else {
        if (type == fs::file_type::symlink && rules.countFileLinks) usage.bytes += linkedFileBytes(it->path());
        continue;
      }
      const auto t = it->last_write_time(ec);
      if (!ec) noteTime(usage, t);
    }
  }
  return usage;
}

}  // namespace tarnix::platform

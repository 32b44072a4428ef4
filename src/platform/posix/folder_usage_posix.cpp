// Folder walks with descriptors: every folder is opened relative to its parent with
// O_NOFOLLOW, and every entry is looked at with fstatat(AT_SYMLINK_NOFOLLOW), so no link is
// ever followed and no path is resolved twice.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/folder_usage.h"

namespace tarnix::platform {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders nested deeper than this are not entered: one descriptor and one stack frame per level.
constexpr int kMaxDepth = 512;

void noteTime(FolderUsage& usage, const struct stat& st) {
  const std::int64_t t = static_cast<std::int64_t>(st.st_mtime);
  if (!usage.newestKnown || t > usage.newestSeconds) {
    usage.newestSeconds = t;
    usage.newestKnown = true;
  }
}

bool isDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Adds everything below the open folder fd (which it closes).
void walk(int fd, int depth, FolderUsage& usage) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  const int dirFd = dirfd(dir);
  std::vector<std::string> folders;
  while (dirent* e = readdir(dir)) {
    if (isDots(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      usage.bytes += static_cast<std::uint64_t>(st.st_size);
      noteTime(usage, st);
    } else if (S_ISDIR(st.st_mode)) {
      noteTime(usage, st);
      folders.emplace_back(e->d_name);
    }
  }
  // Subfolders after the listing, so only one stream per level is open at a time.
  for (const auto& name : folders) {
    if (depth >= kMaxDepth) break;
    const int child = openat(dirFd, name.c_str(), kOpenFolder);
    if (child >= 0) walk(child, depth + 1, usage);
  }
  closedir(dir);
}

}  // namespace

FolderUsage folderUsage(const std::string& path) {
  FolderUsage usage;
  const int fd = open(path.c_str(), kOpenFolder);
  if (fd < 0) return usage;
  struct stat st {};
  if (fstat(fd, &st) == 0) noteTime(usage, st);
  walk(fd, 1, usage);
  return usage;
}

}  // namespace tarnix::platform

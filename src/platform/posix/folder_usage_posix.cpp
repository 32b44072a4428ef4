// Folder walks with descriptors: every folder is opened relative to its parent with
// O_NOFOLLOW, and every entry is looked at with fstatat(AT_SYMLINK_NOFOLLOW), so no folder
// link is ever entered and no path is resolved twice. Only a walk that counts the links to
// files looks through a link, at the one file it names.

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

bool isDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

class Walker {
 public:
  explicit Walker(const FolderWalk& rules) : rules_(rules) {}

  FolderUsage usage;
  bool stopped = false;

  void noteTime(const struct stat& st) {
    const std::int64_t t = static_cast<std::int64_t>(st.st_mtime);
    if (!usage.newestKnown || t > usage.newestSeconds) {
      usage.newestSeconds = t;
      usage.newestKnown = true;
    }
  }

  // Adds everything below the open folder fd (which it closes).
  void walk(int fd, int depth) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      return;
    }
    const int dirFd = dirfd(dir);
    std::vector<std::string> folders;
    while (dirent* e = readdir(dir)) {
      if (isDots(e->d_name)) continue;
      if (stopAsked()) break;
      struct stat st {};
      if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        usage.bytes += static_cast<std::uint64_t>(st.st_size);
        noteTime(st);
      } else if (S_ISDIR(st.st_mode)) {
        noteTime(st);
        folders.emplace_back(e->d_name);
      } else if (S_ISLNK(st.st_mode) && rules_.countFileLinks) {
        addLinkedFile(dirFd, e->d_name);
      }
    }
    // Subfolders after the listing, so only one stream per level is open at a time.
    for (const auto& name : folders) {
      if (depth >= kMaxDepth || stopped) break;
      const int child = openat(dirFd, name.c_str(), kOpenFolder);
      if (child >= 0) walk(child, depth + 1);
    }
    closedir(dir);
  }

 private:
  // True once the stop flag is seen set; it is looked at every 1,024 entries.
  bool stopAsked() {
    if (!stopped && rules_.stop != nullptr && (entries_++ & 1023) == 0 && rules_.stop->load()) stopped = true;
    return stopped;
  }

  void addLinkedFile(int dirFd, const char* name) {
    struct stat target {};
    if (fstatat(dirFd, name, &target, 0) == 0 && S_ISREG(target.st_mode)) {
      usage.bytes += static_cast<std::uint64_t>(target.st_size);
    }
  }

  const FolderWalk& rules_;
  std::uint64_t entries_ = 0;
};

}  // namespace

std::optional<FolderUsage> folderUsage(const std::string& path, const FolderWalk& rules) {
  const int fd = open(path.c_str(), rules.followPathLink ? kOpenFolder & ~O_NOFOLLOW : kOpenFolder);
  if (fd < 0) return FolderUsage{};
  Walker walker(rules);
  struct stat st {};
  if (fstat(fd, &st) == 0) walker.noteTime(st);
  walker.walk(fd, 1);
  if (walker.stopped) return std::nullopt;
  return walker.usage;
}

}  // namespace tarnix::platform

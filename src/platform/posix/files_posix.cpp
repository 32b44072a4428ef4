#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace tarnix::platform {
namespace {

std::string systemMessage(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string folderOf(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the file open as fd the owner and group of the file at path, when that exists and differs.
// False when that was needed and refused to an administrator.
bool keepOwnerOf(const std::string& path, int fd) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  if (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) return true;
  return ::fchown(fd, st.st_uid, st.st_gid) == 0 || ::geteuid() != 0;
}

}  // namespace

FileLock::FileLock(const std::string& lockPath) : path_(lockPath) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot lock " + path_ + ": " + systemMessage(errno));
  struct stat file, folder;
  if (::fstat(fd, &file) == 0 && file.st_uid == ::geteuid() && ::geteuid() == 0 &&
      ::stat(folderOf(path_).c_str(), &folder) == 0 && (folder.st_uid != file.st_uid || folder.st_gid != file.st_gid)) {
    [[maybe_unused]] int ignored = ::fchown(fd, folder.st_uid, folder.st_gid);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    throw std::runtime_error("Cannot lock " + path_ + ": " + systemMessage(error));
  }
  handle_ = fd;
}

FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

void replaceFile(const std::string& path, const std::string& content, const ReplaceOptions& options) {
  const std::string tmpName = path + ".tmp";
  std::string tmp = tmpName + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created exclusively, mode 0600
  if (fd < 0) throw std::runtime_error("Cannot write " + tmpName);
  bool ok = ::fchmod(fd, static_cast<mode_t>(options.mode)) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  if (ok && options.keepOwner) ok = keepOwnerOf(path, fd);
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot write " + tmpName);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(systemMessage(error));
  }
  syncFolder(folderOf(path));
}

}  // namespace tarnix::platform

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace tarnix::platform {
namespace {

std::string systemMessage(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string folderOf(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

bool writeAll(int fd, std::string_view text) {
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

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// A descriptor closed when the holder goes.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// The parts of a relative path; empty, "." and ".." parts make it unusable.
bool relativeParts(const std::string& relative, std::vector<std::string>& parts) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::error_code copyBytes(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {};
    errno = 0;
    if (!writeAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return errno != 0 ? lastError() : std::make_error_code(std::errc::io_error);
    }
  }
}

}  // namespace

std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination) {
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  auto folder = std::make_unique<Descriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder->fd < 0) return lastError();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = std::make_unique<Descriptor>(
        ::openat(folder->fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->fd < 0) return lastError();
    folder = std::move(next);
  }
  // Not blocking on a pipe put there in place of the file.
  Descriptor source(::openat(folder->fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.fd < 0) return lastError();
  struct stat st;
  if (::fstat(source.fd, &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  ::fcntl(source.fd, F_SETFL, ::fcntl(source.fd, F_GETFL) & ~O_NONBLOCK);
  Descriptor target(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (target.fd < 0) return lastError();
  std::error_code error = copyBytes(source.fd, target.fd);
  const int closed = ::close(target.fd);
  target.fd = -1;
  if (!error && closed != 0) error = lastError();
  if (error) ::unlink(destination.c_str());
  return error;
}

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

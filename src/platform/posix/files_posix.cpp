/*
 * Implements file operations confined below an opened folder. Each relative path is split into
 * plain parts and opened without following links. That is done either by the kernel's openat2 with
 * beneath resolution or part by part with openat and O_NOFOLLOW, and the choice is kept
 * process-wide in kernelResolution: tried once, then remembered. FolderBeneath holds the open root
 * descriptor and any error from opening it; FileBeneath, NewFileBeneath, appendFileBeneath and
 * copyFileBeneath open their files through that descriptor, and most methods hand back the stored
 * error before doing anything. FileLock and replaceFile work on plain paths instead: an exclusive
 * flock held for the object's life, and a write to a temporary file followed by a rename.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/posix/unique_fd.h"

#if defined(__linux__) && defined(SYS_openat2)
#include <linux/openat2.h>
#endif

namespace fs = std::filesystem;

namespace tarnix::platform {
namespace {

std::string systemMessage(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string folderOf(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  // A bare name has an empty parent, so "." stands in: "lock" gives ".", while "a/lock" gives "a".
  return parent.empty() ? "." : parent;
}

// Writes the whole text, looping over short writes and retrying EINTR. A zero-byte write also
// returns false without setting errno, which is why callers clear errno first to tell the two
// cases apart.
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
  // Flushes the folder's own entries so that a rename into it lasts; a folder that cannot be
  // opened is skipped silently.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the file open as fd the owner and group of the file at path, when that exists and differs.
// False when that was needed and refused to an administrator.
bool keepOwnerOf(const std::string& path, int fd) {
  struct stat st;
  // No file at path means there is no owner to keep.
  if (::stat(path.c_str(), &st) != 0) return true;
  if (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) return true;
  // A refused fchown counts as failure only for an administrator (effective uid 0); any other user
  // cannot give files away, so the refusal is accepted.
  return ::fchown(fd, st.st_uid, st.st_gid) == 0 || ::geteuid() != 0;
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
std::error_code codeOf(int error) { return std::error_code(error, std::generic_category()); }

// ---- Resolution beneath a folder ----

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder passed on the way needs to be searched, not read (as in the kernel's own walk).
#ifdef O_PATH
constexpr int kPassFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// Without O_PATH, passed folders are opened for reading, so they need read permission as well as
// search permission.
constexpr int kPassFolder = kOpenFolder;
#endif

// -1 forced off or missing, 0 not tried yet, 1 works.
std::atomic<int> kernelResolution{0};

// A folder to work in: the caller's own (borrowed) or one opened here (closed with this).
class FolderFd {
 public:
  explicit FolderFd(int borrowed) : fd_(borrowed) {}
  // owned_ is declared before fd_, so it is already moved in when fd_ reads owned_.get(); swapping
  // the two fields would leave fd_ holding a stale value.
  explicit FolderFd(posix::unique_fd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  int get() const { return fd_; }

 private:
  posix::unique_fd owned_;
  int fd_ = -1;
};

// The parts of a relative path; empty, "." and ".." parts make it unusable. "" has no parts.
bool relativeParts(const std::string& relative, std::vector<std::string>& parts) {
  // For example, "a/b" gives {"a","b"}, while "/a", "a/" and "a//b" each contain an empty part and
  // are refused, so absolute paths never pass.
  parts.clear();
  if (relative.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string joinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  // Joins the first count parts: {"a","b","c"} with count 2 gives "a/b".
  for (std::size_t i = 0; i < count; ++i) path += (i > 0 ? "/" : "") + parts[i];
  return path;
}

// ELOOP when name in folder is a link (an open with O_DIRECTORY | O_NOFOLLOW may say ENOTDIR).
int linkOr(int folder, const char* name, int error) {
  struct stat st;
  // Only ENOTDIR is rechecked, and it becomes ELOOP only when an lstat-style look at the name
  // shows a link.
  if (error == ENOTDIR && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

// Requires at least one part. Each folder part is opened in turn beneath the previous one without
// following links; the last part is opened with the caller's flags plus O_NOFOLLOW.
int openPartByPart(int folder, const std::vector<std::string>& parts, int flags, mode_t mode) {
  FolderFd current(folder);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(current.get(), parts[i].c_str(), kPassFolder);
    if (next < 0) {
      errno = linkOr(current.get(), parts[i].c_str(), errno);
      return -1;
    }
    current = FolderFd(posix::unique_fd(next));
  }
  const int fd = ::openat(current.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  // Without O_DIRECTORY, O_NOFOLLOW on a link already fails with ELOOP, so only the O_DIRECTORY
  // case needs the recheck.
  if (fd < 0 && (flags & O_DIRECTORY)) errno = linkOr(current.get(), parts.back().c_str(), errno);
  return fd;
}

#if defined(__linux__) && defined(SYS_openat2)
// -1 with errno ENOSYS when the kernel has no openat2.
int openKernelBeneath(int folder, const std::string& relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless a file may be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Refuses any path that leaves the folder or passes through any link, including /proc-style
  // magic links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EAGAIN) continue;  // a rename elsewhere raced the lookup
    return static_cast<int>(fd);
  }
}
#else
int openKernelBeneath(int, const std::string&, int, mode_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// Opens relative (at least one part) below the open folder with flags, never through a link.
int openBeneath(int folder, const std::string& relative, const std::vector<std::string>& parts, int flags,
                mode_t mode = 0) {
  // A single part gains nothing from the kernel, since openat with O_NOFOLLOW in the folder is
  // already confined. The kernel is tried unless it has been marked missing or forced off (-1).
  if (parts.size() > 1 && kernelResolution.load(std::memory_order_relaxed) >= 0) {
    const int fd = openKernelBeneath(folder, relative, flags, mode);
    // Success, or any error other than these two, is a real answer from openat2, so the call is
    // known to work.
    if (fd >= 0 || (errno != ENOSYS && errno != ENOTDIR)) {
      kernelResolution.store(1, std::memory_order_relaxed);
      return fd;
    }
    // ENOTDIR may stand for a link met where a folder was asked for: the walk below says which.
    if (errno == ENOTDIR) return openPartByPart(folder, parts, flags, mode);
    // ENOSYS: the call is missing, so every later open goes part by part.
    kernelResolution.store(-1, std::memory_order_relaxed);
  }
  return openPartByPart(folder, parts, flags, mode);
}

// The folder that holds the last part of relative (borrowed when that is `folder` itself).
FolderFd openParentOf(int folder, const std::vector<std::string>& parts) {
  // A single part lives directly in folder, which is lent and not closed.
  if (parts.size() <= 1) return FolderFd(folder);
  std::vector<std::string> folderParts(parts.begin(), parts.end() - 1);
  // On failure this holds -1; callers test get() < 0 and read errno.
  const int fd = openBeneath(folder, joinParts(parts, parts.size() - 1), folderParts, kOpenFolder);
  return FolderFd(posix::unique_fd(fd));
}

EntryInfo infoOf(const struct stat& st) {
  EntryInfo info;
  info.kind = S_ISREG(st.st_mode)   ? EntryKind::File
              : S_ISDIR(st.st_mode) ? EntryKind::Folder
              : S_ISLNK(st.st_mode) ? EntryKind::Link
                                    : EntryKind::Other;
  // Size is kept only for regular files; folders, links and others report 0.
  info.size = info.kind == EntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modifiedSeconds = static_cast<std::int64_t>(st.st_mtime);
#if defined(__APPLE__)
  info.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtimespec.tv_nsec);
#else
  info.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
#endif
  // Keeps the rwx bits plus setuid, setgid and sticky, and drops the type bits.
  info.permissions = static_cast<unsigned>(st.st_mode & 07777);
  return info;
}

bool isDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// The names in the open folder (not "." and ".."); false when it cannot be listed.
bool listNames(int folder, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh descriptor
  // for the same folder is used and the caller's stays open.
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (!isDots(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

// Bounds recursion: each level holds one descriptor and one stack frame.
constexpr int kMaxRemoveDepth = 512;

// Removes everything inside the open folder; the first error, if any.
int removeContents(int folder, int depth) {
  std::vector<std::string> names;
  // Keeps going after an error and reports the first one. An entry that vanished (ENOENT) is not
  // an error, since gone is the goal. A folder nested deeper than kMaxRemoveDepth gets ELOOP and
  // is left in place.
  if (!listNames(folder, names)) return errno;
  int firstError = 0;
  for (const std::string& name : names) {
    int error = 0;
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) error = errno;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: a folder swapped for a link after fstatat is not entered.
      const int child = ::openat(folder, name.c_str(), kOpenFolder);
      if (child >= 0) {
        error = depth < kMaxRemoveDepth ? removeContents(child, depth + 1) : ELOOP;
        ::close(child);
        if (error == 0 && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) error = errno;
      } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;  // swapped for a link or a file meanwhile: that is removed itself
      }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      error = errno;
    }
    if (firstError == 0) firstError = error;
  }
  return firstError;
}

}  // namespace

void setBeneathResolution(BeneathResolution resolution) {
  // PartByPart forces -1; any other choice resets to 0, so the next multi-part open tries the
  // kernel again.
  kernelResolution.store(resolution == BeneathResolution::PartByPart ? -1 : 0);
}

bool kernelBeneathResolution() {
#if defined(__linux__) && defined(SYS_openat2)
  if (kernelResolution.load() == 0) {
    // A lookup that must succeed where the call exists.
    const int fd = openKernelBeneath(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) ::close(fd);
    // Any error other than ENOSYS still shows that the call exists.
    kernelResolution.store(fd >= 0 || errno != ENOSYS ? 1 : -1);
  }
  return kernelResolution.load() > 0;
#else
  return false;
#endif
}

// The empty string has no parts and counts as beneath.
bool isBeneathPath(const std::string& relative) {
  std::vector<std::string> parts;
  return relativeParts(relative, parts);
}

// ---- FolderBeneath ----

FolderBeneath::FolderBeneath(const std::string& root, bool rootMayBeLink) : path_(root) {
  // rootMayBeLink lets only the root itself be a link; everything opened beneath it is still
  // refused when it is a link.
  const int fd = ::open(root.c_str(), rootMayBeLink ? kOpenFolder & ~O_NOFOLLOW : kOpenFolder);
  if (fd < 0) {
    // A refused root is stored in error_, and every method that checks error_ then returns it.
    error_ = codeOf(linkOr(AT_FDCWD, root.c_str(), errno));
    return;
  }
  handle_ = fd;
}

FolderBeneath::FolderBeneath(const FolderBeneath& parent, const std::string& relative)
    : path_(relative.empty() ? parent.path_ : parent.path_ + "/" + relative) {
  std::vector<std::string> parts;
  if (parent.error_) {
    error_ = parent.error_;
    return;
  }
  if (!relativeParts(relative, parts)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // An empty relative opens the parent folder again as an independent descriptor.
  const int fd = parts.empty() ? ::openat(static_cast<int>(parent.handle_), ".", kOpenFolder)
                               : openBeneath(static_cast<int>(parent.handle_), relative, parts, kOpenFolder);
  if (fd < 0) {
    error_ = lastError();
    return;
  }
  handle_ = fd;
}

FolderBeneath::FolderBeneath(FolderBeneath&& other) noexcept
    : error_(other.error_), path_(std::move(other.path_)), handle_(other.handle_) {
  // The moved-from object gets -1, so only one destructor closes the descriptor.
  other.handle_ = -1;
}

FolderBeneath& FolderBeneath::operator=(FolderBeneath&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    error_ = other.error_;
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FolderBeneath::~FolderBeneath() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Device and inode together identify the opened folder, even after it is renamed.
std::error_code FolderBeneath::identity(FileIdentity& out) const {
  out = FileIdentity{};
  if (error_) return error_;
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return lastError();
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

// A missing entry, or a missing folder on the way to it, is not an error: info stays EntryInfo{}
// and an empty code is returned. Links are described as links, not followed.
std::error_code FolderBeneath::describe(const std::string& relative, EntryInfo& info) const {
  info = EntryInfo{};
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  struct stat st;
  if (parts.empty()) {
    if (::fstat(static_cast<int>(handle_), &st) != 0) return lastError();
    info = infoOf(st);
    return {};
  }
  const FolderFd parent = openParentOf(static_cast<int>(handle_), parts);
  if (parent.get() < 0) return errno == ENOENT ? std::error_code() : lastError();
  if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::error_code() : lastError();
  }
  info = infoOf(st);
  return {};
}

// An existing entry (EEXIST) is accepted but then opened with O_NOFOLLOW, so a file or link
// standing where a folder should be fails with ENOTDIR or ELOOP. The mode 0777 is reduced by the
// umask.
std::error_code FolderBeneath::makeFolders(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  FolderFd current(static_cast<int>(handle_));
  for (const std::string& part : parts) {
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return lastError();
    const int next = ::openat(current.get(), part.c_str(), kOpenFolder);
    if (next < 0) return codeOf(linkOr(current.get(), part.c_str(), errno));
    current = FolderFd(posix::unique_fd(next));
  }
  return {};
}

std::error_code FolderBeneath::rename(const std::string& from, const std::string& to) const {
  return rename(from, *this, to);
}

// Each side's parent is resolved beneath its own folder. As renameat does, an existing target
// entry may be replaced.
std::error_code FolderBeneath::rename(const std::string& from, const FolderBeneath& target, const std::string& to) const {
  if (error_) return error_;
  if (target.error_) return target.error_;
  std::vector<std::string> fromParts, toParts;
  if (!relativeParts(from, fromParts) || !relativeParts(to, toParts) || fromParts.empty() || toParts.empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const FolderFd fromFolder = openParentOf(static_cast<int>(handle_), fromParts);
  if (fromFolder.get() < 0) return lastError();
  const FolderFd toFolder = openParentOf(static_cast<int>(target.handle_), toParts);
  if (toFolder.get() < 0) return lastError();
  if (::renameat(fromFolder.get(), fromParts.back().c_str(), toFolder.get(), toParts.back().c_str()) != 0) {
    return lastError();
  }
  return {};
}

std::error_code FolderBeneath::removeFile(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) return std::make_error_code(std::errc::invalid_argument);
  const FolderFd parent = openParentOf(static_cast<int>(handle_), parts);
  if (parent.get() < 0) return lastError();
  struct stat st;
  // Folders are refused with is_a_directory. A link to a folder is not followed and is removed as
  // a link.
  if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  if (::unlinkat(parent.get(), parts.back().c_str(), 0) != 0) return lastError();
  return {};
}

// Follows only the last part when it is a link (fstatat flags 0); the folders on the way are still
// resolved without links. It returns 0 for any error or non-regular file, which cannot be told
// apart from an empty file.
std::uint64_t FolderBeneath::linkedFileSize(const std::string& relative) const {
  std::vector<std::string> parts;
  if (error_ || !relativeParts(relative, parts) || parts.empty()) return 0;
  const FolderFd parent = openParentOf(static_cast<int>(handle_), parts);
  struct stat st;
  if (parent.get() < 0 || ::fstatat(parent.get(), parts.back().c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code FolderBeneath::removeFolder(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) return std::make_error_code(std::errc::invalid_argument);
  const FolderFd parent = openParentOf(static_cast<int>(handle_), parts);
  if (parent.get() < 0) return lastError();
  if (::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR) != 0) {
    // Removes only an empty folder; a link in its place is reported as ELOOP instead of ENOTDIR.
    return codeOf(linkOr(parent.get(), parts.back().c_str(), errno));
  }
  return {};
}

std::error_code FolderBeneath::removeTree(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  // An empty relative empties the folder but keeps the folder itself.
  if (parts.empty()) return codeOf(removeContents(static_cast<int>(handle_), 1));
  const FolderFd parent = openParentOf(static_cast<int>(handle_), parts);
  // A path that is already absent counts as removed.
  if (parent.get() < 0) return errno == ENOENT ? std::error_code() : lastError();
  const char* name = parts.back().c_str();
  // O_NOFOLLOW makes a link fail here and fall through to the unlink below, so the link goes and
  // its target stays.
  const int folder = ::openat(parent.get(), name, kOpenFolder);
  if (folder >= 0) {
    const int error = removeContents(folder, 1);
    ::close(folder);
    if (error != 0) return codeOf(error);
    if (::unlinkat(parent.get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT) return lastError();
    return {};
  }
  // Not a folder (a file, a link): removed itself.
  if (::unlinkat(parent.get(), name, 0) != 0 && errno != ENOENT) return lastError();
  return {};
}

// Does not check error_ before using the handle. A folder that cannot be listed yields no entries
// and returns true. Entries that vanish between listing and fstatat are skipped. False means only
// that each asked to stop.
bool FolderBeneath::forEachEntry(const std::function<bool(const std::string&, const EntryInfo&)>& each) const {
  const int fd = static_cast<int>(handle_);
  std::vector<std::string> names;
  if (!listNames(fd, names)) return true;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!each(name, infoOf(st))) return false;
  }
  return true;
}

// ---- FileBeneath ----

FileBeneath::FileBeneath(const std::string& root, const std::string& relative) {
  // The temporary folder is closed when this constructor ends; the file's own descriptor stays
  // valid.
  const FolderBeneath folder(root);
  if (folder.error()) {
    error_ = folder.error();
    return;
  }
  open(folder.handle_, relative, root);
}

FileBeneath::FileBeneath(const FolderBeneath& folder, const std::string& relative) {
  if (folder.error()) {
    error_ = folder.error();
    return;
  }
  open(folder.handle_, relative, folder.path());
}

void FileBeneath::open(long long folder, const std::string& relative, const std::string&) {
  std::vector<std::string> parts;
  // Only a regular file is accepted; anything else is invalid_argument and its descriptor is
  // closed.
  if (!relativeParts(relative, parts) || parts.empty()) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // Not blocking on a pipe or a device put there in place of the file.
  const int fd = openBeneath(static_cast<int>(folder), relative, parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error_ = lastError();
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error_ = lastError();
  } else if (!S_ISREG(st.st_mode)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
  }
  if (error_) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  handle_ = fd;
  info_ = infoOf(st);
}

FileBeneath::~FileBeneath() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Returns bytes read, 0 at end of file, -1 on error or when not open; EINTR is retried.
long long FileBeneath::read(char* buffer, std::size_t length) {
  if (handle_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, length);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool FileBeneath::rewind() { return handle_ >= 0 && ::lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0; }

// Reads up to n bytes from the start, stopping early at end of file or on error. For example, n =
// 4 on a 2-byte file gives those 2 bytes. It rewinds before and after, so the next read starts at
// byte 0 again.
std::string FileBeneath::readPrefix(std::size_t n) {
  std::string bytes;
  if (!rewind()) return bytes;
  bytes.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const long long read = this->read(bytes.data() + got, n - got);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  static_cast<void>(rewind());  // a file that cannot go back fails its next read
  return bytes;
}

// ---- NewFileBeneath ----

NewFileBeneath::NewFileBeneath(const FolderBeneath& folder, const std::string& relative, unsigned mode)
    : folder_(folder), relative_(relative) {
  std::vector<std::string> parts;
  if (folder.error()) {
    error_ = folder.error();
    return;
  }
  if (!relativeParts(relative, parts) || parts.empty()) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // O_EXCL fails with EEXIST on any existing entry, a link included. So created_ is set only for a
  // file made here, and remove() never deletes anything else.
  const int fd = openBeneath(static_cast<int>(folder.handle_), relative, parts, O_WRONLY | O_CREAT | O_EXCL,
                             static_cast<mode_t>(mode));
  if (fd < 0) {
    error_ = lastError();
    return;
  }
  handle_ = fd;
  created_ = true;
}

NewFileBeneath::~NewFileBeneath() { static_cast<void>(close()); }

bool NewFileBeneath::write(const char* data, std::size_t length) {
  // After the first failed write every later write is refused, and the stored error is returned by
  // close().
  if (handle_ < 0 || error_) return false;
  errno = 0;
  if (!writeAll(static_cast<int>(handle_), std::string_view(data, length))) {
    error_ = errno != 0 ? lastError() : std::make_error_code(std::errc::io_error);
    return false;
  }
  written_ += length;
  return true;
}

// Can be called repeatedly; it returns the first error seen, whether from a write or from close
// itself.
std::error_code NewFileBeneath::close() {
  if (handle_ >= 0) {
    if (::close(static_cast<int>(handle_)) != 0 && !error_) error_ = lastError();
    handle_ = -1;
  }
  return error_;
}

void NewFileBeneath::remove() {
  static_cast<void>(close());
  // Deletes only a file this object created, after closing it; the result of removeFile is
  // discarded.
  if (created_) static_cast<void>(folder_.removeFile(relative_));  // best effort
  created_ = false;
}

// ---- Appends ----

std::error_code appendFileBeneath(const FolderBeneath& folder, const std::string& relative, std::string_view bytes,
                                  unsigned mode) {
  if (folder.error()) return folder.error();
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) return std::make_error_code(std::errc::invalid_argument);
  // O_NONBLOCK: a FIFO in the file's place fails at once (or opens) instead of waiting for a reader.
  posix::unique_fd file(openBeneath(static_cast<int>(folder.handle_), relative, parts,
                                    O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode)));
  if (file.get() < 0) return lastError();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  errno = 0;
  if (!writeAll(file.get(), bytes)) return errno != 0 ? lastError() : std::make_error_code(std::errc::io_error);
  // release() hands the descriptor over before close, so a close error is reported and unique_fd
  // does not close it a second time.
  if (::close(file.release()) != 0) return lastError();
  return {};
}

// ---- Copies ----

std::error_code copyFileBeneath(const FolderBeneath& source, const std::string& relative, const FolderBeneath& target,
                                const std::string& targetRelative) {
  FileBeneath in(source, relative);
  if (in.error()) return in.error();
  // The copy gets the source's permission bits, set when the target is created with O_EXCL.
  NewFileBeneath out(target, targetRelative, in.permissions());
  if (out.error()) return out.error();
  std::error_code error;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long long n = in.read(buffer.data(), buffer.size());
    if (n < 0) error = lastError();
    if (n <= 0) break;
    // A write failure leaves its error in out, which close() returns below.
    if (!out.write(buffer.data(), static_cast<std::size_t>(n))) break;
  }
  if (!error) error = out.close();
  // After any read, write or close error the partial target is deleted.
  if (error) out.remove();
  return error;
}

std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination) {
  FileBeneath source(root, relative);
  if (source.error()) return source.error();
  // The destination is a plain path, not beneath any folder; O_EXCL and O_NOFOLLOW refuse any
  // existing entry, links included.
  const int target =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, source.permissions());
  if (target < 0) return lastError();
  std::error_code error;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long long n = source.read(buffer.data(), buffer.size());
    if (n < 0) error = lastError();
    if (n <= 0) break;
    errno = 0;
    if (!writeAll(target, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      error = errno != 0 ? lastError() : std::make_error_code(std::errc::io_error);
      break;
    }
  }
  if (::close(target) != 0 && !error) error = lastError();
  // A failed copy leaves no partial destination behind.
  if (error) ::unlink(destination.c_str());
  return error;
}

FileLock::FileLock(const std::string& lockPath) : path_(lockPath) {
  // Created 0600 if missing. The lock belongs to this open descriptor and is released when the
  // destructor closes it.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot lock " + path_ + ": " + systemMessage(errno));
  struct stat file, folder;
  // Only when the administrator owns the lock file is it handed to the owner and group of its
  // folder; a failed fchown is ignored.
  if (::fstat(fd, &file) == 0 && file.st_uid == ::geteuid() && ::geteuid() == 0 &&
      ::stat(folderOf(path_).c_str(), &folder) == 0 && (folder.st_uid != file.st_uid || folder.st_gid != file.st_gid)) {
    [[maybe_unused]] int ignored = ::fchown(fd, folder.st_uid, folder.st_gid);
  }
  // Blocks until the exclusive lock is granted, retrying when a signal interrupts the wait.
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
  // mkostemp replaces the six X's with a unique suffix, so concurrent writers never share a
  // temporary file.
  std::string tmp = tmpName + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created exclusively, mode 0600
  if (fd < 0) throw std::runtime_error("Cannot write " + tmpName);
  // fchmod sets the requested mode regardless of the umask. fsync puts the content on disk before
  // the name can point at it.
  bool ok = ::fchmod(fd, static_cast<mode_t>(options.mode)) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  if (ok && options.keepOwner) ok = keepOwnerOf(path, fd);
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot write " + tmpName);
  }
  // rename swaps path in one step, so readers see either the old or the new content, never a
  // partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(systemMessage(error));
  }
  // Syncs the folder so the renamed entry itself lasts.
  syncFolder(folderOf(path));
}

}  // namespace tarnix::platform

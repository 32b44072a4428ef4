// Replacing small private files and the lock their writers share, on Windows.
// Permissions come from the folder (the service installer sets them with
// icacls), so the mode and owner options have no Windows meaning.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/names.h"
#include "platform/windows/text_windows.h"

namespace tarnix::platform {

// Opens the lock file with read, write and delete sharing, creating it when it is missing, so
// every writer can open the same file. It then locks the file's first byte exclusively. LockFileEx
// is given no fail-immediately flag, so it waits until any other holder lets go. A failure at
// either step throws, and the Handle closes the file on the way out.
FileLock::FileLock(const std::string& lockPath) : path_(lockPath) {
  windows::Handle h(CreateFileW(windows::widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    throw std::runtime_error("Cannot lock " + path_ + ": " + windows::errorText(GetLastError()));
  }
  OVERLAPPED at{};
  // A zeroed OVERLAPPED puts the locked range at offset 0; the range is one byte, the same byte
  // the destructor unlocks.
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    throw std::runtime_error("Cannot lock " + path_ + ": " + windows::errorText(GetLastError()));
  }
  // Taken out of the Handle so the file stays open and locked for the object's life; the integer
  // form round-trips through intptr_t.
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h.release()));
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  // Wrapped back into a Handle so the file is closed when the destructor ends, after the byte is
  // unlocked.
  const windows::Handle h(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
  OVERLAPPED at{};
  UnlockFileEx(h.get(), 0, 1, 0, &at);
}

namespace {

// The raw Windows code in the system category, for callers that pass it on unchanged.
std::error_code lastError() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// Errors in the generic category where one fits, as the interface promises.
std::error_code genericError(DWORD code) {
  // Any code not listed stays in the system category with its Windows value.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_NOT_SAME_DEVICE:
      return std::make_error_code(std::errc::cross_device_link);
    default:
      return std::error_code(static_cast<int>(code), std::system_category());
  }
}
std::error_code lastGenericError() { return genericError(GetLastError()); }
// A link found where a real file or folder is needed, and a tree nested too deep to remove, are
// both reported as too many link levels.
std::error_code linkError() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

// Opens path itself, never what a link or junction there points to; while the handle is
// open nobody can rename or delete it (no delete sharing).
HANDLE openItself(const std::wstring& path, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders as well as files;
  // FILE_FLAG_OPEN_REPARSE_POINT makes it open the link or junction instead of its target.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Handles travel through the shared classes as long long; INVALID_HANDLE_VALUE converts to -1, the
// value those classes use for no handle.
long long fromHandle(HANDLE h) { return static_cast<long long>(reinterpret_cast<intptr_t>(h)); }
HANDLE toHandle(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

// Splits a relative path on "/" into parts, true when every part is a plain name. An empty text is
// zero parts, the folder itself. Empty parts are refused, so a leading, trailing or doubled slash
// fails. So do ".", "..", a backslash, a colon, a NUL and any name windowsNameProblem objects to.
// For example "logs/today.txt" gives {"logs", "today.txt"}, while "logs//today.txt" and "/logs"
// give false. On false, parts may still hold the names before the bad one.
bool relativeParts(const std::string& relative, std::vector<std::string>& parts) {
  parts.clear();
  if (relative.empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A part Windows would rewrite (a dot or space at its end, a device name) names another file.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string("\\:\0", 3)) != std::string::npos || !windowsNameProblem(part).empty()) {
      return false;
    }
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC: dividing by 10,000,000 gives seconds,
// and 11,644,473,600 seconds separate 1601 from 1970. Exactly 1970-01-01 is
// 116,444,736,000,000,000 ticks and gives 0; earlier times give negative seconds.
std::int64_t unixSeconds(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}
// The ticks left over below a whole second, times 100: 0 to 999,999,900 nanoseconds, to go with
// unixSeconds.
std::int64_t subSecondNanoseconds(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks % 10000000ULL) * 100;
}

// The reparse point is tested first, so a link or junction to a folder is a Link, never a Folder;
// only a File keeps its size, every other kind gets 0.
EntryInfo infoOf(DWORD attributes, std::uint64_t size, const FILETIME& written) {
  EntryInfo info;
  info.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::Link
              : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::Folder
              : (attributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::Other
                                                          : EntryKind::File;
  info.size = info.kind == EntryKind::File ? size : 0;
  info.modifiedSeconds = unixSeconds(written);
  info.modifiedNanoseconds = subSecondNanoseconds(written);
  return info;
}

EntryInfo infoOf(const BY_HANDLE_FILE_INFORMATION& data) {
  return infoOf(data.dwFileAttributes, (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                data.ftLastWriteTime);
}

// The folders of a path held open one after another below a folder, each checked to be a
// folder of its own (no reparse point), so that none can be swapped while they are held.
class Chain {
 public:
  // Opens the first count parts one below the other under base, appending each to path_. Each
  // handle is kept before it is checked, so on a failure the folders opened so far stay held until
  // the destructor closes them, the failing one included. error_ names the first problem. With
  // count 0 nothing is opened, and path_ is base itself, which is neither opened nor checked here.
  Chain(const std::wstring& base, const std::vector<std::string>& parts, std::size_t count) : path_(base) {
    for (std::size_t i = 0; i < count; ++i) {
      path_ += L"\\" + windows::widen(parts[i]);
      // openItself leaves out delete sharing, so a held folder cannot be renamed or removed and
      // replaced while the walk goes on.
      HANDLE folder = openItself(path_, FILE_READ_ATTRIBUTES);
      if (folder == INVALID_HANDLE_VALUE) {
        error_ = lastGenericError();
        return;
      }
      held_.push_back(folder);
      BY_HANDLE_FILE_INFORMATION data;
      if (!GetFileInformationByHandle(folder, &data)) {
        error_ = lastGenericError();
        return;
      }
      // Because the folder was opened itself, a junction or link shows here as a reparse point
      // instead of being followed.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        error_ = linkError();
        return;
      }
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error_ = std::make_error_code(std::errc::not_a_directory);
        return;
      }
    }
  }
  ~Chain() {
    for (HANDLE h : held_) CloseHandle(h);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  std::error_code error() const { return error_; }
  const std::wstring& path() const { return path_; }
  // Only the folders are held; the child named here is not opened.
  std::wstring child(const std::string& name) const { return path_ + L"\\" + windows::widen(name); }
  // Hands the held folders over (they then stay open with their new owner).
  std::vector<long long> release() {
    std::vector<long long> out;
    for (HANDLE h : held_) out.push_back(fromHandle(h));
    // Emptied so the destructor closes nothing the new owner now holds.
    held_.clear();
    return out;
  }

 private:
  std::wstring path_;
  std::vector<HANDLE> held_;
  std::error_code error_;
};

// What is at path itself (never through a link); kind Missing when nothing is.
std::error_code describePath(const std::wstring& path, EntryInfo& info) {
  // A missing path, or a missing folder on the way to it, is not an error: info stays EntryInfo{}.
  // Other open failures and a failed information query are returned.
  info = EntryInfo{};
  windows::Handle h(openItself(path, FILE_READ_ATTRIBUTES));
  if (!h.valid()) {
    const std::error_code error = lastGenericError();
    return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h.get(), &data)) return lastGenericError();
  info = infoOf(data);
  return {};
}

// Removes what is at path: a link itself, a file, or a folder with everything in it.
std::error_code removePath(const std::wstring& path, int depth);

// Removes every entry in folder but not the folder itself. Names are collected first and removed
// after the listing is closed. Removal goes on after a failure, and the first error is returned. A
// folder that turns out to be a link is refused.
std::error_code removeContents(const std::wstring& folder, int depth) {
  // Held without delete sharing while it is listed, so it cannot be swapped for a link.
  windows::Handle held(openItself(folder, FILE_READ_ATTRIBUTES));
  if (!held.valid()) return lastGenericError();
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(held.get(), &data)) return lastGenericError();
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkError();
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  // ERROR_FILE_NOT_FOUND here means there is nothing to list, which is success.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? std::error_code() : lastGenericError();
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::error_code first;
  for (const std::wstring& name : names) {
    // depth grows by one per level, which removePath caps.
    const std::error_code error = removePath(folder + L"\\" + name, depth + 1);
    if (!first) first = error;
  }
  return first;
}

// describePath tells the kind without following a link; the attributes from GetFileAttributesW
// tell a folder link from a file link and show a read-only flag.
std::error_code removePath(const std::wstring& path, int depth) {
  EntryInfo info;
  if (const std::error_code error = describePath(path, info)) return error;
  DWORD attributes = GetFileAttributesW(path.c_str());
  switch (info.kind) {
    case EntryKind::Missing:
      return {};
    case EntryKind::Folder: {
      // A tree deeper than 512 levels is refused with linkError, which also keeps the recursion
      // through removeContents bounded.
      if (depth > 512) return linkError();
      if (const std::error_code error = removeContents(path, depth)) return error;
      // An entry already gone when it is removed counts as removed.
      if (!RemoveDirectoryW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return lastGenericError();
      return {};
    }
    case EntryKind::Link:
      // A link to a folder is a folder entry of its own; either way the link goes, not its target.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Unlike the file removal below, any failure here is returned, not-found included.
        if (!RemoveDirectoryW(path.c_str())) return lastGenericError();
        return {};
      }
      [[fallthrough]];
    default:
      // DeleteFileW refuses a read-only file, so the flag is cleared first; if clearing fails,
      // DeleteFileW's own error is what returns.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      }
      if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return lastGenericError();
      return {};
  }
}

}  // namespace

// setBeneathResolution has nothing to set and kernelBeneathResolution is always false: every
// lookup below a folder here walks it with Chain.
void setBeneathResolution(BeneathResolution) {}
bool kernelBeneathResolution() { return false; }

// A purely textual check with the rules of relativeParts; nothing on disk is looked at, and an
// empty text counts as beneath.
bool isBeneathPath(const std::string& relative) {
  std::vector<std::string> parts;
  return relativeParts(relative, parts);
}

// ---- FolderBeneath ----

FolderBeneath::FolderBeneath(const std::string& root, bool rootMayBeLink) : path_(root) {
  // Without rootMayBeLink, FILE_FLAG_OPEN_REPARSE_POINT opens a link at root itself and the check
  // below refuses it. With it, the link is followed and its target must be a folder. Delete
  // sharing is left out, so the root cannot be renamed or removed while this object holds it.
  const std::wstring wide = windows::widen(root);
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (rootMayBeLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = lastGenericError();
    return;
  }
  // Kept even when a check below fails, so the destructor still closes it.
  handle_ = fromHandle(h);
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) {
    error_ = lastGenericError();
  } else if (!rootMayBeLink && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error_ = linkError();
  } else if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error_ = std::make_error_code(std::errc::not_a_directory);
  }
}

// path_ is set first, even when construction fails. The folders from the parent down to the target
// are held in held_ for this object's life. The parent's own folder stays held by the parent, and
// the walk starts from the parent's path text, not its handle.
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
  Chain chain(windows::widen(parent.path_), parts, parts.size());
  if (chain.error()) {
    error_ = chain.error();
    return;
  }
  held_ = chain.release();
  // The folder itself: the last one held, or the parent's folder opened again.
  HANDLE h = openItself(chain.path(), FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = lastGenericError();
    return;
  }
  handle_ = fromHandle(h);
}

// The moved-from object keeps no handles, so its destructor closes nothing; error_ is copied as it
// is.
FolderBeneath::FolderBeneath(FolderBeneath&& other) noexcept
    : error_(other.error_), path_(std::move(other.path_)), handle_(other.handle_), held_(std::move(other.held_)) {
  other.handle_ = -1;
  other.held_.clear();
}

FolderBeneath& FolderBeneath::operator=(FolderBeneath&& other) noexcept {
  if (this != &other) {
    // This object's own handles are closed before it takes the other's, so none is left open.
    if (handle_ != -1) CloseHandle(toHandle(handle_));
    for (long long h : held_) CloseHandle(toHandle(h));
    error_ = other.error_;
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    held_ = std::move(other.held_);
    other.handle_ = -1;
    other.held_.clear();
  }
  return *this;
}

FolderBeneath::~FolderBeneath() {
  if (handle_ != -1) CloseHandle(toHandle(handle_));
  for (long long h : held_) CloseHandle(toHandle(h));
}

// The volume serial number and the 64-bit file index stand in for device and inode; two objects
// with equal values hold the same folder on the same volume.
std::error_code FolderBeneath::identity(FileIdentity& out) const {
  out = FileIdentity{};
  if (error_) return error_;
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(toHandle(handle_), &data)) return lastGenericError();
  out.device = data.dwVolumeSerialNumber;
  out.inode = (std::uint64_t(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  return {};
}

// For an empty relative, the folder itself is described through its own handle. Otherwise every
// folder up to the last part's parent is held, and the last part is described itself, never
// through a link. For "a/b/c" that holds a and a/b and describes a/b/c. A missing folder on the
// way gives no error and a Missing info, like a missing last part.
std::error_code FolderBeneath::describe(const std::string& relative, EntryInfo& info) const {
  info = EntryInfo{};
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  if (parts.empty()) {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(toHandle(handle_), &data)) return lastGenericError();
    info = infoOf(data);
    return {};
  }
  const Chain chain(windows::widen(path_), parts, parts.size() - 1);
  // Only a missing folder is forgiven; a link or a file on the way is still an error.
  if (chain.error()) return chain.error() == std::errc::no_such_file_or_directory ? std::error_code() : chain.error();
  return describePath(chain.child(parts.back()), info);
}

// Creates each missing folder of relative in turn, top down. For "a/b", the first round holds
// nothing and creates a; the second holds a, checked to be a real folder, and creates a/b. An
// entry already there is accepted at first, since CreateDirectoryW answers ERROR_ALREADY_EXISTS
// for a file too. The final walk over all parts then fails when any part is a file or a link. An
// empty relative creates nothing and succeeds.
std::error_code FolderBeneath::makeFolders(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  for (std::size_t i = 1; i <= parts.size(); ++i) {
    const Chain before(windows::widen(path_), parts, i - 1);
    if (before.error()) return before.error();
    const std::wstring path = before.child(parts[i - 1]);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return lastGenericError();
  }
  const Chain all(windows::widen(path_), parts, parts.size());
  return all.error();
}

std::error_code FolderBeneath::rename(const std::string& from, const std::string& to) const {
  return rename(from, *this, to);
}

// Both parent chains are held while MoveFileExW runs, so neither side can be swapped for a link
// meanwhile. An entry at the target is replaced. Without a copy flag, a move to another volume
// fails, and ERROR_NOT_SAME_DEVICE comes back as cross_device_link. An empty path on either side
// is an invalid argument.
std::error_code FolderBeneath::rename(const std::string& from, const FolderBeneath& target, const std::string& to) const {
  if (error_) return error_;
  if (target.error_) return target.error_;
  std::vector<std::string> fromParts, toParts;
  if (!relativeParts(from, fromParts) || !relativeParts(to, toParts) || fromParts.empty() || toParts.empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const Chain fromChain(windows::widen(path_), fromParts, fromParts.size() - 1);
  if (fromChain.error()) return fromChain.error();
  const Chain toChain(windows::widen(target.path_), toParts, toParts.size() - 1);
  if (toChain.error()) return toChain.error();
  if (!MoveFileExW(fromChain.child(fromParts.back()).c_str(), toChain.child(toParts.back()).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return lastGenericError();
  }
  return {};
}

// A folder is refused with is_a_directory and a missing entry with no_such_file_or_directory; a
// link, to a file or a folder, is removed itself, never its target.
std::error_code FolderBeneath::removeFile(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) return std::make_error_code(std::errc::invalid_argument);
  const Chain chain(windows::widen(path_), parts, parts.size() - 1);
  if (chain.error()) return chain.error();
  const std::wstring path = chain.child(parts.back());
  EntryInfo info;
  if (const std::error_code error = describePath(path, info)) return error;
  if (info.kind == EntryKind::Missing) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (info.kind == EntryKind::Folder) return std::make_error_code(std::errc::is_a_directory);
  return removePath(path, 1);
}

// Unlike the other lookups, the last part is opened without FILE_FLAG_OPEN_REPARSE_POINT, so a
// link there is followed and the size is that of what it points to. The folders on the way are
// still held and checked. Any failure, a folder, or a link to a folder gives 0, which cannot be
// told from an empty file.
std::uint64_t FolderBeneath::linkedFileSize(const std::string& relative) const {
  std::vector<std::string> parts;
  if (error_ || !relativeParts(relative, parts) || parts.empty()) return 0;
  const Chain chain(windows::widen(path_), parts, parts.size() - 1);
  if (chain.error()) return 0;
  windows::Handle h(CreateFileW(chain.child(parts.back()).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION data;
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Removes an empty folder only: RemoveDirectoryW fails on a folder with entries, which comes back
// as directory_not_empty. A link is refused rather than removed.
std::error_code FolderBeneath::removeFolder(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) return std::make_error_code(std::errc::invalid_argument);
  const Chain chain(windows::widen(path_), parts, parts.size() - 1);
  if (chain.error()) return chain.error();
  const std::wstring path = chain.child(parts.back());
  EntryInfo info;
  if (const std::error_code error = describePath(path, info)) return error;
  if (info.kind == EntryKind::Link) return linkError();
  if (info.kind == EntryKind::Missing) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (info.kind != EntryKind::Folder) return std::make_error_code(std::errc::not_a_directory);
  if (!RemoveDirectoryW(path.c_str())) return lastGenericError();
  return {};
}

// An empty relative empties the folder but keeps it. Otherwise the last part is removed with
// everything in it. A path missing anywhere on the way succeeds, since there is nothing to remove.
std::error_code FolderBeneath::removeTree(const std::string& relative) const {
  if (error_) return error_;
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts)) return std::make_error_code(std::errc::invalid_argument);
  if (parts.empty()) return removeContents(windows::widen(path_), 1);
  const Chain chain(windows::widen(path_), parts, parts.size() - 1);
  if (chain.error()) return chain.error() == std::errc::no_such_file_or_directory ? std::error_code() : chain.error();
  return removePath(chain.child(parts.back()), 1);
}

// Calls each with every entry's name and info, taken from the listing itself, so a link is
// reported as a Link and only files get a size. Returns true when the listing ran to its end or
// could not be started, and false when each returned false to stop it.
bool FolderBeneath::forEachEntry(const std::function<bool(const std::string&, const EntryInfo&)>& each) const {
  // The folder is held open without delete sharing, so the listing is of this very folder.
  const std::wstring folder = windows::widen(path_);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return true;
  bool go = true;
  do {
    const std::wstring wide = found.cFileName;
    // continue in a do-while jumps to its condition, so skipping "." and ".." still moves the
    // listing on.
    if (wide == L"." || wide == L"..") continue;
    const EntryInfo info = infoOf(found.dwFileAttributes,
                                  (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                                  found.ftLastWriteTime);
    go = each(windows::narrow(wide), info);
  } while (go && FindNextFileW(find, &found));
  FindClose(find);
  return go;
}

// ---- FileBeneath ----

FileBeneath::FileBeneath(const std::string& root, const std::string& relative) {
  // The root is held and checked only while the file is opened; afterwards the object holds just
  // the folders below it and the file.
  const FolderBeneath folder(root);
  if (folder.error()) {
    error_ = folder.error();
    return;
  }
  // -1: on Windows there is no parent handle to pass, and open walks from the path text.
  open(-1, relative, root);
}

FileBeneath::FileBeneath(const FolderBeneath& folder, const std::string& relative) {
  if (folder.error()) {
    error_ = folder.error();
    return;
  }
  open(-1, relative, folder.path());
}

// The first argument is not used here. The folders on the way are held in folders_ for the
// object's life. The file is opened itself for reading, without delete sharing, so it cannot be
// renamed, removed or replaced while it is read. A link, a folder, a device or anything that is
// not a disk file is refused. The handle stays in handle_ so the destructor closes it, and info_
// is set only on success.
void FileBeneath::open(long long, const std::string& relative, const std::string& rootPath) {
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  // Every folder on the way is held open, so it cannot be swapped for a link meanwhile.
  Chain chain(windows::widen(rootPath), parts, parts.size() - 1);
  if (chain.error()) {
    error_ = chain.error();
    return;
  }
  folders_ = chain.release();
  HANDLE file = openItself(chain.child(parts.back()), GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = lastGenericError();
    return;
  }
  handle_ = fromHandle(file);
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(file, &data)) {
    error_ = lastGenericError();
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error_ = linkError();
  } else if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
             GetFileType(file) != FILE_TYPE_DISK) {
    error_ = std::make_error_code(std::errc::invalid_argument);
  } else {
    info_ = infoOf(data);
  }
}

FileBeneath::~FileBeneath() {
  if (handle_ != -1) CloseHandle(toHandle(handle_));
  for (long long folder : folders_) CloseHandle(toHandle(folder));
}

// One ReadFile of at most 1 GiB, so the length fits a DWORD. Returns the count read, 0 at the end
// of the file, and -1 on failure or on an object that failed to open; it may return fewer bytes
// than asked.
long long FileBeneath::read(char* buffer, std::size_t length) {
  if (handle_ == -1 || error_) return -1;
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
  if (!ReadFile(toHandle(handle_), buffer, wanted, &got, nullptr)) return -1;
  return got;
}

bool FileBeneath::rewind() {
  if (handle_ == -1 || error_) return false;
  LARGE_INTEGER zero{};
  return SetFilePointerEx(toHandle(handle_), zero, nullptr, FILE_BEGIN) != 0;
}

// Up to n bytes from the start of the file, fewer at its end or on a read failure, and empty when
// the file cannot be rewound; the position is at the start again afterwards.
std::string FileBeneath::readPrefix(std::size_t n) {
  std::string bytes;
  if (!rewind()) return bytes;
  bytes.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const long long count = read(bytes.data() + got, n - got);
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  bytes.resize(got);
  static_cast<void>(rewind());  // a file that cannot go back fails its next read
  return bytes;
}

// ---- NewFileBeneath ----

NewFileBeneath::NewFileBeneath(const FolderBeneath& folder, const std::string& relative, unsigned)
    : folder_(folder), relative_(relative) {
  // The mode argument has no use here. created_ is set only when this object made the file, so
  // remove never deletes a file that was there before.
  std::vector<std::string> parts;
  if (folder.error()) {
    error_ = folder.error();
    return;
  }
  if (!relativeParts(relative, parts) || parts.empty()) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  const Chain chain(windows::widen(folder.path()), parts, parts.size() - 1);
  if (chain.error()) {
    error_ = chain.error();
    return;
  }
  // CREATE_NEW fails on anything already there, a link included: nothing is written through one.
  HANDLE h = CreateFileW(chain.child(parts.back()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = lastGenericError();
    return;
  }
  handle_ = fromHandle(h);
  created_ = true;
}

NewFileBeneath::~NewFileBeneath() { static_cast<void>(close()); }

// Writes all of data in chunks of at most 1 GiB, looping because WriteFile may write less than
// asked. A call that writes nothing counts as a failure, so the loop cannot spin. After a failure,
// error_ is set and every later write is refused. written_ grows only by whole successful writes.
bool NewFileBeneath::write(const char* data, std::size_t length) {
  if (handle_ == -1 || error_) return false;
  std::size_t done = 0;
  while (done < length) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
    if (!WriteFile(toHandle(handle_), data + done, chunk, &written, nullptr) || written == 0) {
      error_ = lastGenericError();
      return false;
    }
    done += written;
  }
  written_ += length;
  return true;
}

// Can be called more than once: the handle is closed once, and the first error seen, from a write
// or from closing, is what returns. The destructor calls it and drops the result, so a caller that
// must know of a failure calls close itself.
std::error_code NewFileBeneath::close() {
  if (handle_ != -1) {
    if (!CloseHandle(toHandle(handle_)) && !error_) error_ = lastGenericError();
    handle_ = -1;
  }
  return error_;
}

void NewFileBeneath::remove() {
  // Closed first, as the file was opened without delete sharing and cannot be deleted while this
  // handle is open. The entry is then removed by walking from folder_ again.
  static_cast<void>(close());
  if (created_) static_cast<void>(folder_.removeFile(relative_));  // best effort
  created_ = false;
}

// ---- Appends ----

std::error_code appendFileBeneath(const FolderBeneath& folder, const std::string& relative, std::string_view bytes,
                                  unsigned) {
  // The mode argument has no use here. OPEN_ALWAYS creates the file when it is missing; with the
  // checks below, only a plain disk file is appended to.
  if (folder.error()) return folder.error();
  std::vector<std::string> parts;
  if (!relativeParts(relative, parts) || parts.empty()) return std::make_error_code(std::errc::invalid_argument);
  const Chain chain(windows::widen(folder.path()), parts, parts.size() - 1);
  if (chain.error()) return chain.error();
  // FILE_APPEND_DATA alone: every write goes to the end. A reparse point there is opened itself
  // and refused below, never written through.
  HANDLE h = CreateFileW(chain.child(parts.back()).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const std::error_code error = lastGenericError();
    // A folder there is refused as access denied; it is named as on the other systems.
    const DWORD attributes = GetFileAttributesW(chain.child(parts.back()).c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return folder ? std::make_error_code(std::errc::is_a_directory) : error;
  }
  std::error_code error;
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) {
    error = lastGenericError();
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = linkError();
  } else if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
             GetFileType(h) != FILE_TYPE_DISK) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  // Stops at the first failed or empty write; whatever was written before it stays in the file.
  for (std::size_t done = 0; !error && done < bytes.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) error = lastGenericError();
    done += written;
  }
  // A close failure is reported only when nothing failed before it.
  if (!CloseHandle(h) && !error) error = lastGenericError();
  return error;
}

// ---- Copies ----

std::error_code copyFileBeneath(const FolderBeneath& source, const std::string& relative, const FolderBeneath& target,
                                const std::string& targetRelative) {
  // The source must be a plain file below source, and the target must not exist yet, so nothing is
  // copied over an existing file or through a link.
  FileBeneath in(source, relative);
  if (in.error()) return in.error();
  NewFileBeneath out(target, targetRelative);
  if (out.error()) return out.error();
  std::error_code error;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long long n = in.read(buffer.data(), buffer.size());
    // A failed read takes the raw system error.
    if (n < 0) error = lastError();
    if (n <= 0) break;
    if (!out.write(buffer.data(), static_cast<std::size_t>(n))) break;
  }
  // A failed write broke the loop with error still empty; out.close() then returns the write's
  // error, so either failure reaches the removal of the partial copy.
  if (!error) error = out.close();
  if (error) out.remove();
  return error;
}

// The destination is a plain path, opened with CREATE_NEW and no sharing: an existing file or link
// there fails and nothing is overwritten. A read failure or a short write ends the copy and
// deletes the partial file.
std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination) {
  FileBeneath source(root, relative);
  if (source.error()) return source.error();
  const std::wstring target = windows::widen(destination);
  windows::Handle out(
      CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return lastError();
  std::vector<char> buffer(1 << 20);
  std::error_code error;
  for (;;) {
    const long long got = source.read(buffer.data(), buffer.size());
    if (got < 0) error = lastError();
    if (got <= 0) break;
    DWORD written = 0;
    if (!WriteFile(out.get(), buffer.data(), static_cast<DWORD>(got), &written, nullptr) || written != got) {
      error = lastError();
      break;
    }
  }
  out.reset();  // closed before a failed copy is deleted
  if (error) DeleteFileW(target.c_str());
  return error;
}

// Writes content to a new temporary file beside path, flushes it to disk, then moves it over path
// in one MoveFileExW, so readers see either the old file or the whole new one. The temporary name
// is path, ".tmp.", the process id, "." and a tick count, for example "conf.json.tmp.4242.90210".
// ReplaceOptions has no use here. Any failure deletes the temporary file and throws
// std::runtime_error.
void replaceFile(const std::string& path, const std::string& content, const ReplaceOptions&) {
  const std::string tmpName = path + ".tmp";
  std::wstring tmp;
  windows::Handle h;
  // A name that already exists is tried again with the next tick value, up to 100 times; any other
  // failure stops the attempts at once.
  for (unsigned attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    tmp = windows::widen(tmpName) + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
          std::to_wstring(GetTickCount64() + attempt);
    h.reset(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  // The message names path + ".tmp", without the suffix.
  if (!h.valid()) throw std::runtime_error("Cannot write " + tmpName);
  size_t offset = 0;
  bool ok = true;
  while (ok && offset < content.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - offset, 1u << 30));
    ok = WriteFile(h.get(), content.data() + offset, chunk, &written, nullptr) != 0;
    offset += written;
  }
  // FlushFileBuffers puts the data on disk before the rename makes it the file.
  ok = ok && FlushFileBuffers(h.get());
  h.reset();  // closed before the file is renamed or deleted
  if (!ok) {
    DeleteFileW(tmp.c_str());
    throw std::runtime_error("Cannot write " + tmpName);
  }
  // MOVEFILE_REPLACE_EXISTING replaces path when it exists; MOVEFILE_WRITE_THROUGH returns only
  // when the move is on disk.
  if (!MoveFileExW(tmp.c_str(), windows::widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    DeleteFileW(tmp.c_str());
    // The message is the system's error text alone.
    throw std::runtime_error(windows::errorText(error));
  }
}

}  // namespace tarnix::platform

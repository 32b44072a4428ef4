#pragma once

// Safe replacement of small private files (the configuration, unit files) and the advisory
// lock their writers share.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnix::platform {

// An exclusive advisory lock on the file lockPath (created when missing), held while the object
// lives. A lock file made by an administrator is given to the owner of its folder so that the
// account the folder belongs to can take the lock too. Throws std::runtime_error
// ("Cannot lock " + lockPath + ": " + reason).
class FileLock {
 public:
  explicit FileLock(const std::string& lockPath);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string path_;
  long long handle_ = -1;
};

struct ReplaceOptions {
  unsigned mode = 0600;        // the new file's permissions, set when it is created
  bool keepOwner = true;       // the new file gets the owner and group of the file it replaces
};

// Replaces path with content: a new temporary file with a unique name beginning with
// path + ".tmp" is created exclusively beside it with the mode, written, flushed to disk, given
// the replaced file's owner, renamed over path, and the folder is flushed. The previous file stays
// whole on failure and no temporary file is left. Throws std::runtime_error: "Cannot write " +
// path + ".tmp" when the temporary file cannot be made or written; the system's message when the
// rename fails.
void replaceFile(const std::string& path, const std::string& content, const ReplaceOptions& options = {});

// ---- Files and folders beneath a folder ----
//
// Every operation below names its file or folder by a "/"-separated path relative to a folder
// that is held open (a descriptor, or on Windows a handle with every folder on the way held
// open). No part of such a path may be empty, "." or "..", and no symbolic link (reparse point)
// is ever followed on the way or at the end, also when a part is swapped for a link while the
// operation runs. Errors are std::error_codes of the generic category where one fits:
//   too_many_symbolic_link_levels  a link on the way or at the end
//   not_a_directory                something other than a folder on the way
//   invalid_argument               an unusable path, or not a regular file where one is read
//   no_such_file_or_directory, file_exists, directory_not_empty, permission_denied, ...

// What a name in a folder is, never looking through a link.
enum class EntryKind { Missing, File, Folder, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;            // of a regular file
  std::int64_t modifiedSeconds = 0;  // last write, seconds since 1970-01-01 UTC
  std::int64_t modifiedNanoseconds = 0;  // and the nanoseconds within that second
  unsigned permissions = 0;          // POSIX mode bits; 0 where there are none
};

// How paths are resolved beneath a folder on Linux: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW open per part. Tests force
// the part-by-part walk; elsewhere the setting has no effect.
enum class BeneathResolution { Best, PartByPart };
void setBeneathResolution(BeneathResolution resolution);
// Whether the kernel resolution is in use (false after it was found missing, or when forced off).
bool kernelBeneathResolution();

// Whether `relative` is a usable path below a folder (see above); "" is the folder itself and is
// usable only where an operation says so.
bool isBeneathPath(const std::string& relative);

class FileBeneath;
class NewFileBeneath;
class FolderBeneath;

// Appends bytes to the regular file at relative beneath folder (created with mode when missing):
// opened for appending (O_APPEND), never through a link, and never blocking on a FIFO or device
// put in its place; anything but a regular file there is refused (invalid_argument, or the open's
// own error, as no_such_device_or_address for a FIFO nobody reads) and nothing is written to it.
[[nodiscard]] std::error_code appendFileBeneath(const FolderBeneath& folder, const std::string& relative, std::string_view bytes,
                                  unsigned mode = 0644);

// Which folder (or file) an open one is: its volume and its number on that volume, the same
// whichever path led to it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// A folder held open. Copies are not made; a FolderBeneath may be moved.
class FolderBeneath {
 public:
  // The folder at root (a path of the system). A root that is itself a link is followed only
  // with rootMayBeLink.
  explicit FolderBeneath(const std::string& root, bool rootMayBeLink = true);
  // The folder `relative` below parent ("" opens parent's folder again).
  FolderBeneath(const FolderBeneath& parent, const std::string& relative);
  FolderBeneath(FolderBeneath&& other) noexcept;
  FolderBeneath& operator=(FolderBeneath&& other) noexcept;
  ~FolderBeneath();
  FolderBeneath(const FolderBeneath&) = delete;
  FolderBeneath& operator=(const FolderBeneath&) = delete;

  // Empty when the folder is open.
  [[nodiscard]] std::error_code error() const { return error_; }
  // The path it was opened by (for messages).
  const std::string& path() const { return path_; }

  // Which folder is held open (its descriptor's, not its path's).
  [[nodiscard]] std::error_code identity(FileIdentity& out) const;
  // What is at relative ("" is the folder itself); a missing entry is kind Missing, no error.
  [[nodiscard]] std::error_code describe(const std::string& relative, EntryInfo& info) const;
  // Creates the folders of relative that are missing, one part at a time (mode 0777 less the
  // umask); a part that is a link or a file is refused.
  [[nodiscard]] std::error_code makeFolders(const std::string& relative) const;
  // Renames from over to (replacing a file or link at to itself, never writing through it).
  [[nodiscard]] std::error_code rename(const std::string& from, const std::string& to) const;
  // The same from this folder into another open one (cross_device_link between two volumes).
  [[nodiscard]] std::error_code rename(const std::string& from, const FolderBeneath& target, const std::string& to) const;
  // Removes a file, a link (itself) or anything but a folder at relative.
  [[nodiscard]] std::error_code removeFile(const std::string& relative) const;
  // The size of the regular file that the link at relative leads to (its metadata only;
  // nothing is opened); 0 when it leads to anything else.
  std::uint64_t linkedFileSize(const std::string& relative) const;
  // Removes the empty folder at relative.
  [[nodiscard]] std::error_code removeFolder(const std::string& relative) const;
  // Removes relative with everything below it; links inside are removed themselves and never
  // entered. A missing entry is no error.
  [[nodiscard]] std::error_code removeTree(const std::string& relative) const;

  // One entry met by a walk. `folder` is the open folder that holds it, so that the entry can
  // be opened from it (FileBeneath(entry.folder, entry.name)) as the very file that was listed.
  struct Entry {
    const FolderBeneath& folder;
    const std::string& name;
    const std::string& relative;  // from the walk's start, "/"-joined
    const EntryInfo& info;
    int depth;  // 1 for the entries of the start folder
  };
  enum class Step { Next, Enter, Stop };
  // Lists the folder relative ("" for this one) and calls visit for every entry (not "." and
  // ".."), in the order the system lists them; a folder whose visit answers Enter is walked
  // after its listing, depth first, up to maxDepth. Entries that cannot be looked at are left
  // out, and so are folders that cannot be opened. Returns the error of opening the start folder;
  // Stop ends the walk (no error).
  [[nodiscard]] std::error_code walk(const std::string& relative, const std::function<Step(const Entry&)>& visit,
                       int maxDepth = 512) const;

 private:
  friend class FileBeneath;
  friend class NewFileBeneath;
  friend std::error_code appendFileBeneath(const FolderBeneath&, const std::string&, std::string_view, unsigned);
  // False when visit stopped the walk.
  bool walkFolder(const std::function<Step(const Entry&)>& visit, const std::string& prefix, int depth,
                  int maxDepth) const;
  // Calls each for every entry of this folder (not "." and ".."), as the system lists it, with
  // what it is (links not followed); entries that cannot be looked at are left out, and a folder
  // that cannot be listed has none. False when each answered false (the listing stops there).
  bool forEachEntry(const std::function<bool(const std::string& name, const EntryInfo& info)>& each) const;
  std::error_code error_;
  std::string path_;
  long long handle_ = -1;
  std::vector<long long> held_;  // folders on the way kept open (Windows)
};

// A regular file open for reading, reached from root (a folder) through "/"-separated names
// without following a link anywhere below root, also when a part of the path is swapped for a
// link while the file is open: a link or anything but a folder on the way, or anything but a
// regular file at the end, is refused (too many levels of links, or not a regular file). Opening
// never blocks on a FIFO or a device put in the file's place.
class FileBeneath {
 public:
  FileBeneath(const std::string& root, const std::string& relative);
  FileBeneath(const FolderBeneath& folder, const std::string& relative);
  ~FileBeneath();
  FileBeneath(const FileBeneath&) = delete;
  FileBeneath& operator=(const FileBeneath&) = delete;

  // Empty when the file is open.
  [[nodiscard]] std::error_code error() const { return error_; }
  std::uint64_t size() const { return info_.size; }
  unsigned permissions() const { return info_.permissions; }  // POSIX mode bits; 0 where there are none
  std::int64_t modifiedSeconds() const { return info_.modifiedSeconds; }
  // Up to length bytes into buffer: the count, 0 at the end, -1 on failure.
  long long read(char* buffer, std::size_t length);
  // Back to the first byte; false on failure.
  [[nodiscard]] bool rewind();
  // Up to n bytes from the start (fewer at the end, empty on failure); reads from the start
  // again afterwards.
  std::string readPrefix(std::size_t n);

 private:
  void open(long long folder, const std::string& relative, const std::string& rootPath);
  std::error_code error_;
  EntryInfo info_;
  long long handle_ = -1;
  std::vector<long long> folders_;  // held open where that keeps them from being swapped
};

// A new file created exclusively beneath a folder (an existing file or link there is an error,
// never written through), open for writing. The file stays when the object ends; remove() takes
// it away again.
class NewFileBeneath {
 public:
  NewFileBeneath(const FolderBeneath& folder, const std::string& relative, unsigned mode = 0644);
  ~NewFileBeneath();
  NewFileBeneath(const NewFileBeneath&) = delete;
  NewFileBeneath& operator=(const NewFileBeneath&) = delete;

  [[nodiscard]] std::error_code error() const { return error_; }
  // All of the bytes, or false (error() then says why). The first error stays: close() returns
  // it, so a run of writes may be checked once there.
  bool write(const char* data, std::size_t length);
  std::uint64_t written() const { return written_; }
  // Flushes and closes; the first error of the file's life, if any.
  [[nodiscard]] std::error_code close();
  // Closes and removes the file it created.
  void remove();

 private:
  const FolderBeneath& folder_;
  std::string relative_;
  std::error_code error_;
  std::uint64_t written_ = 0;
  long long handle_ = -1;
  bool created_ = false;
};

// Replaces the file at relative beneath folder with bytes: a new file with a unique name beginning
// with relative + ".tmp" is created exclusively beside it with mode, written, closed and renamed
// over relative (a file or link there is replaced itself, never written through). Nothing is
// left behind on failure, and relative stays as it was.
[[nodiscard]] std::error_code replaceFileBeneath(const FolderBeneath& folder, const std::string& relative, std::string_view bytes,
                                   unsigned mode = 0644);

// Removes the folder at path (a path of the system; its last part is not followed when it is a
// link, which is removed itself) with everything below it, never following a link inside. A
// missing path is no error.
[[nodiscard]] std::error_code removeFolderTree(const std::string& path);

// Copies the file FileBeneath(root, relative) opens to destination. destination is created
// exclusively (an existing file or link there is an error, never written through) with the
// source's permissions; a failed copy leaves no destination.
[[nodiscard]] std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination);
// The same between two open folders: from source's relative to target's targetRelative.
[[nodiscard]] std::error_code copyFileBeneath(const FolderBeneath& source, const std::string& relative, const FolderBeneath& target,
                                const std::string& targetRelative);

}  // namespace tarnix::platform

#pragma once

// Safe replacement of small private files (the configuration, unit files) and the advisory
// lock their writers share.

#include <string>
#include <system_error>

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

// Copies the regular file at root/relative ("/"-separated names below root) to destination
// without following a link anywhere below root, also when a part of the path is swapped for
// a link while the copy runs: a link or anything but a folder on the way, or anything but a
// regular file at the end, gives an error (too many levels of links, or not a regular file).
// destination is created exclusively (an existing file or link there is an error, never
// written through) with the source's permissions; a failed copy leaves no destination.
std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination);

}  // namespace tarnix::platform

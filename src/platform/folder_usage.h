#pragma once

// What a folder tree holds, measured without ever following a link: a link inside is neither
// counted nor entered, also when a folder is swapped for a link while it is being walked. A walk
// can be asked to count the links to regular files as well (FolderWalk), still without entering
// a link to a folder.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnix::platform {

struct FolderUsage {
  std::uint64_t bytes = 0;  // sizes of the regular files below the folder
  // Newest last-write time among the folder and everything inside it (seconds since the
  // epoch); valid when newestKnown.
  std::int64_t newestSeconds = 0;
  bool newestKnown = false;
};

// How a walk treats links, and when it ends early.
struct FolderWalk {
  // A link to a regular file adds that file's size (and no time); a link to anything else still
  // adds nothing and is not entered.
  bool countFileLinks = false;
  // The path itself may be a link to a folder: the walk starts in that folder.
  bool followPathLink = false;
  // Looked at every 1,024 entries: once set, the walk ends and gives nullopt.
  const std::atomic<bool>* stop = nullptr;
};

// Zero when the path is not a folder. Folders that cannot be opened are skipped, and so are
// folders nested more than 512 deep. Nullopt only when the walk's stop flag ended it.
std::optional<FolderUsage> folderUsage(const std::string& path, const FolderWalk& walk);

// The walk that never follows a link (a link to a folder as the path included).
inline FolderUsage folderUsage(const std::string& path) {
  return folderUsage(path, FolderWalk{}).value_or(FolderUsage{});
}

}  // namespace tarnix::platform

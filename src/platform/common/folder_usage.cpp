// Folder walks through the walk of files.h: every folder is opened from its parent without
// following a link, and every entry is described as it is listed, so no folder link is ever
// entered and no path is resolved twice. Only a walk that counts the links to files looks
// through a link, at the size of the one file it names.

#include "platform/folder_usage.h"

#include "platform/files.h"

namespace tarnix::platform {
namespace {

// Folders nested deeper than this are not entered: one descriptor and one stack frame per level.
constexpr int kMaxDepth = 512;

void noteTime(FolderUsage& usage, std::int64_t seconds) {
  if (!usage.newestKnown || seconds > usage.newestSeconds) {
    usage.newestSeconds = seconds;
    usage.newestKnown = true;
  }
}

}  // namespace

std::optional<FolderUsage> folderUsage(const std::string& path, const FolderWalk& rules) {
  const FolderBeneath root(path, rules.followPathLink);
  EntryInfo rootInfo;
  if (root.error() || root.describe("", rootInfo) || rootInfo.kind != EntryKind::Folder) return FolderUsage{};
  FolderUsage usage;
  noteTime(usage, rootInfo.modifiedSeconds);
  std::uint64_t entries = 0;
  bool stopped = false;
  static_cast<void>(root.walk(  // a folder that cannot be walked counts what was seen
      "",
      [&](const FolderBeneath::Entry& entry) {
        if (rules.stop != nullptr && (entries++ & 1023) == 0 && rules.stop->load()) {
          stopped = true;
          return FolderBeneath::Step::Stop;
        }
        switch (entry.info.kind) {
          case EntryKind::File:
            usage.bytes += entry.info.size;
            noteTime(usage, entry.info.modifiedSeconds);
            return FolderBeneath::Step::Next;
          case EntryKind::Folder:
            noteTime(usage, entry.info.modifiedSeconds);
            return FolderBeneath::Step::Enter;
          case EntryKind::Link:
            if (rules.countFileLinks) usage.bytes += entry.folder.linkedFileSize(entry.name);
            return FolderBeneath::Step::Next;
          default:
            return FolderBeneath::Step::Next;
        }
      },
      kMaxDepth));
  if (stopped) return std::nullopt;
  return usage;
}

}  // namespace tarnix::platform

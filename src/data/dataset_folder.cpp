/*
 * Resolves a dashboard data-folder id and a subfolder to a path on this machine. Instead of a
 * path, it gives an error sentence when the folder is not shared, is not writable when writing is
 * wanted, or the subfolder could lead outside it.
 */
#include "data/dataset_folder.h"

#include <filesystem>

#include "config/text.h"
#include "platform/utf8_path.h"

namespace tarnix::data {

const DataFolder* dataFolderWithId(const std::vector<DataFolder>& folders, int id) {
  const DataFolder* found = nullptr;
  for (const auto& folder : folders) {
    // The loop runs to the end, so with duplicate ids the last match wins.
    if (folder.id == id) found = &folder;
  }
  return found;
}

bool hasDotPart(const std::string& subfolder) {
  // The path type's own split, which on Windows also splits at "\", is checked first. A plain
  // split at every "/" follows, so "a/../b" is caught on any system.
  for (const auto& part : platform::pathFromUtf8(subfolder)) {
    if (part == "." || part == "..") return true;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = subfolder.find('/', start);
    const std::string part = subfolder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "." || part == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

std::string resolveDatasetFolder(const std::vector<DataFolder>& folders, int id, const std::string& subfolder,
                                 bool writingWanted, std::string& error) {
  error.clear();
  const DataFolder* found = nullptr;
  for (const auto& folder : folders) {
    if (folder.id == id) found = &folder;
  }
  if (found == nullptr) {
    error = "This machine does not share the folder that holds this data (shared folder #" + std::to_string(id) +
            "). Add it in its Worker settings.";
    return {};
  }
  // Writability is checked before the subfolder, so a read-only folder reports that first.
  if (writingWanted && !found->writable) {
    error = "Blocks may not write in the shared folder \"" + found->name + "\" (Worker settings: Blocks may write).";
    return {};
  }
  const std::string sub = trimSpace(subfolder);
  // An empty or blank subfolder gives the shared folder's path as listed, without normalizing it.
  if (sub.empty()) return found->path;
  const std::filesystem::path subPath = platform::pathFromUtf8(sub);
  // A leading "/" or "\" is refused on every system, even where it is not a root.
  if (subPath.has_root_name() || subPath.has_root_directory() || sub[0] == '\\' || sub[0] == '/') {
    error = "A dataset subfolder must be relative to its shared folder.";
    return {};
  }
  if (hasDotPart(sub)) {
    error = "A dataset subfolder cannot contain \"..\".";
    return {};
  }
  // The system would end the name at a NUL byte: a different folder than the one named.
  if (sub.find('\0') != std::string::npos) {
    error = "A dataset subfolder cannot contain a NUL character.";
    return {};
  }
  // Normal form drops repeated separators: "a//b" under "/srv/d" gives "/srv/d/a/b".
  return platform::utf8FromPath((platform::pathFromUtf8(found->path) / subPath).lexically_normal());
}

}  // namespace tarnix::data

// The operations beneath a folder that are made of the platform's own (files_posix.cpp,
// files_windows.cpp) and are the same everywhere.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <system_error>

#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tarnix::platform {
namespace {

// A name no other writer picks: a random number drawn once per process and a counter.
std::string uniqueSuffix() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t value = seed + counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int shift = 60; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xf];
  return text;
}

constexpr int kNameAttempts = 8;

}  // namespace

bool FolderBeneath::walkFolder(const std::function<Step(const Entry&)>& visit, const std::string& prefix, int depth,
                               int maxDepth) const {
  std::vector<std::string> enter;
  std::string relative;
  const bool listed = forEachEntry([&](const std::string& name, const EntryInfo& info) {
    relative = prefix.empty() ? name : prefix + "/" + name;
    const Step step = visit(Entry{*this, name, relative, info, depth});
    if (step == Step::Enter && info.kind == EntryKind::Folder && depth < maxDepth) enter.push_back(name);
    return step != Step::Stop;
  });
  if (!listed) return false;
  // Subfolders after the listing: one listing per level at a time.
  for (const std::string& name : enter) {
    const FolderBeneath child(*this, name);
    if (child.error()) continue;
    if (!child.walkFolder(visit, prefix.empty() ? name : prefix + "/" + name, depth + 1, maxDepth)) return false;
  }
  return true;
}

std::error_code FolderBeneath::walk(const std::string& relative, const std::function<Step(const Entry&)>& visit,
                                    int maxDepth) const {
  const FolderBeneath start(*this, relative);
  if (start.error()) return start.error();
  start.walkFolder(visit, "", 1, maxDepth);
  return {};
}

std::error_code removeFolderTree(const std::string& path) {
  const std::filesystem::path full = pathFromUtf8(path);
  const std::string name = utf8FromPath(full.filename());
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  const FolderBeneath parent(full.has_parent_path() ? utf8FromPath(full.parent_path()) : std::string("."));
  if (parent.error() == std::errc::no_such_file_or_directory) return {};
  return parent.removeTree(name);
}

std::error_code replaceFileBeneath(const FolderBeneath& folder, const std::string& relative, std::string_view bytes,
                                   unsigned mode) {
  if (folder.error()) return folder.error();
  if (!isBeneathPath(relative) || relative.empty()) return std::make_error_code(std::errc::invalid_argument);
  // 1. A new file beside the target, under a name that is free.
  std::error_code error = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < kNameAttempts && error == std::errc::file_exists; ++attempt) {
    const std::string temporary = relative + ".tmp" + uniqueSuffix();
    NewFileBeneath file(folder, temporary, mode);
    error = file.error();
    if (error) continue;
    // 2. The bytes, closed, then renamed over the target; the new file goes again on failure.
    file.write(bytes.data(), bytes.size());
    error = file.close();
    if (!error) error = folder.rename(temporary, relative);
    if (error) file.remove();
    return error;
  }
  return error;
}

}  // namespace tarnix::platform

// The parts of the service operations that are the same on every system.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "platform/service_ops.h"

namespace fs = std::filesystem;

namespace tarnix::platform {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void trimDashes(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}

}  // namespace

std::string folderSlug(const std::string& folder) {
  fs::path path(folder);
  std::string last = path.filename().string();
  if (last.empty()) last = path.parent_path().filename().string();  // a trailing separator
  std::string slug;
  bool pendingDash = false;
  for (char raw : lower(last)) {
    bool keep = (raw >= 'a' && raw <= 'z') || (raw >= '0' && raw <= '9');
    if (!keep) {
      pendingDash = true;
      continue;
    }
    if (pendingDash && !slug.empty()) slug += '-';
    pendingDash = false;
    slug += raw;
  }
  trimDashes(slug);
  if (slug.size() > 24) slug.resize(24);
  trimDashes(slug);
  return slug;
}

std::string slugServiceName(const std::string& folder) {
  std::string slug = folderSlug(folder);
  return std::string(kDefaultServiceName) + "-" + (slug.empty() ? "worker" : slug);
}

bool sameProgram(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // When both files are there, the file system's answer stands: a file system that tells cases
  // apart holds two programs in folders whose names differ only in case.
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  return lower(fs::path(a).lexically_normal().string()) == lower(fs::path(b).lexically_normal().string());
}

std::string systemRoot() {
  const char* root = std::getenv("TARNIX_SYSTEM_ROOT");
  if (!root || !*root) return {};
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text == "/" ? std::string() : text;
}

}  // namespace tarnix::platform

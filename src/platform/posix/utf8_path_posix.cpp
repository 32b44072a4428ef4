/*
 * On POSIX a path is its bytes, so these conversions pass the UTF-8 text through unchanged, and
 * files open with plain std::fopen.
 */
#include "platform/utf8_path.h"

namespace tarnix::platform {

std::filesystem::path pathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string utf8FromPath(const std::filesystem::path& path, bool generic) {
  return generic ? path.generic_string() : path.string();
}

std::FILE* openFile(const std::string& utf8Path, const char* mode) { return std::fopen(utf8Path.c_str(), mode); }

}  // namespace tarnix::platform

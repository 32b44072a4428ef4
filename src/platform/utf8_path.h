#pragma once

// The one crossing between the program's UTF-8 texts and std::filesystem paths. On POSIX a path
// is its bytes; on Windows a path is UTF-16, and std::filesystem::path(std::string) would read
// the text in the process's code page rather than as UTF-8 (MinGW), so every path made from a
// text and every text made from a path goes through these two.

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarnix::platform {

std::filesystem::path pathFromUtf8(const std::string& utf8);
// generic: with "/" between the names, as on POSIX (Windows otherwise gives "\\").
std::string utf8FromPath(const std::filesystem::path& path, bool generic = false);

// std::fopen of a file named by a UTF-8 path. The mode is fopen's ("rb", "wb", "ab", ...); an
// "x" in it creates the file exclusively (an existing file or link there fails with EEXIST),
// also where the C library has no "x".
std::FILE* openFile(const std::string& utf8Path, const char* mode);

}  // namespace tarnix::platform

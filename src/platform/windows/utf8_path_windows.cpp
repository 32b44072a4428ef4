#include "platform/utf8_path.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/text_windows.h"

namespace tarnix::platform {

std::filesystem::path pathFromUtf8(const std::string& utf8) { return windows::toPath(utf8); }

std::string utf8FromPath(const std::filesystem::path& path, bool generic) {
  return generic ? windows::narrow(path.generic_wstring()) : windows::fromPath(path);
}

namespace {

// The C library's "x" (exclusive creation) is missing in msvcrt: the file is created with
// CREATE_NEW, which never opens an existing file or follows a link there, and then handed
// to the C library.
std::FILE* createExclusive(const std::wstring& path, const std::string& mode) {
  windows::Handle h(CreateFileW(path.c_str(), GENERIC_WRITE | (mode.find('+') != std::string::npos ? GENERIC_READ : 0),
                                0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    errno = (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) ? EEXIST
            : code == ERROR_ACCESS_DENIED                               ? EACCES
            : code == ERROR_PATH_NOT_FOUND                              ? ENOENT
                                                                        : EIO;
    return nullptr;
  }
  const int flags = _O_BINARY | (mode.find('+') != std::string::npos ? _O_RDWR : _O_WRONLY);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags);
  if (fd < 0) return nullptr;
  h.release();  // the descriptor owns it
  std::string without;
  for (char c : mode) {
    if (c != 'x') without += c;
  }
  std::FILE* file = _fdopen(fd, without.c_str());
  if (file == nullptr) _close(fd);
  return file;
}

}  // namespace

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
  const std::wstring path = windows::widen(utf8Path);
  if (std::strchr(mode, 'x') != nullptr) return createExclusive(path, mode);
  return _wfopen(path.c_str(), windows::widen(mode).c_str());
}

}  // namespace tarnix::platform

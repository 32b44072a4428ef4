// Replacing small private files and the lock their writers share, on Windows.
// Permissions come from the folder (the service installer sets them with
// icacls), so the mode and owner options have no Windows meaning.

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/windows/text_windows.h"

namespace tarnix::platform {

FileLock::FileLock(const std::string& lockPath) : path_(lockPath) {
  HANDLE h = CreateFileW(windows::widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("Cannot lock " + path_ + ": " + windows::errorText(GetLastError()));
  }
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    DWORD error = GetLastError();
    CloseHandle(h);
    throw std::runtime_error("Cannot lock " + path_ + ": " + windows::errorText(error));
  }
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_));
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

namespace {

std::error_code lastError() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// Opens path itself, never what a link or junction there points to; while the handle is
// open nobody can rename or delete it (no delete sharing).
HANDLE openItself(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

long long fromHandle(HANDLE h) { return static_cast<long long>(reinterpret_cast<intptr_t>(h)); }
HANDLE toHandle(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

}  // namespace

FileBeneath::FileBeneath(const std::string& root, const std::string& relative) {
  std::vector<std::wstring> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string("\\:\0", 3)) != std::string::npos) {
      error_ = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    parts.push_back(windows::widen(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Every folder on the way is held open, so it cannot be swapped for a link meanwhile.
  std::wstring path = windows::widen(root);
  BY_HANDLE_FILE_INFORMATION info;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += L"\\" + parts[i];
    HANDLE folder = openItself(path, FILE_READ_ATTRIBUTES);
    if (folder == INVALID_HANDLE_VALUE) {
      error_ = lastError();
      return;
    }
    folders_.push_back(fromHandle(folder));
    if (!GetFileInformationByHandle(folder, &info)) {
      error_ = lastError();
      return;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      error_ = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return;
    }
  }
  path += L"\\" + parts.back();
  HANDLE file = openItself(path, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = lastError();
    return;
  }
  handle_ = fromHandle(file);
  if (!GetFileInformationByHandle(file, &info)) {
    error_ = lastError();
  } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
  }
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

FileBeneath::~FileBeneath() {
  if (handle_ != -1) CloseHandle(toHandle(handle_));
  for (long long folder : folders_) CloseHandle(toHandle(folder));
}

long long FileBeneath::read(char* buffer, std::size_t length) {
  if (handle_ == -1 || error_) return -1;
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
  if (!ReadFile(toHandle(handle_), buffer, wanted, &got, nullptr)) return -1;
  return got;
}

std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination) {
  FileBeneath source(root, relative);
  if (source.error()) return source.error();
  const std::wstring target = windows::widen(destination);
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return lastError();
  std::vector<char> buffer(1 << 20);
  std::error_code error;
  for (;;) {
    const long long got = source.read(buffer.data(), buffer.size());
    if (got < 0) error = lastError();
    if (got <= 0) break;
    DWORD written = 0;
    if (!WriteFile(out, buffer.data(), static_cast<DWORD>(got), &written, nullptr) || written != got) {
      error = lastError();
      break;
    }
  }
  CloseHandle(out);
  if (error) DeleteFileW(target.c_str());
  return error;
}

void replaceFile(const std::string& path, const std::string& content, const ReplaceOptions&) {
  const std::string tmpName = path + ".tmp";
  std::wstring tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = windows::widen(tmpName) + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
          std::to_wstring(GetTickCount64() + attempt);
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("Cannot write " + tmpName);
  size_t offset = 0;
  bool ok = true;
  while (ok && offset < content.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - offset, 1u << 30));
    ok = WriteFile(h, content.data() + offset, chunk, &written, nullptr) != 0;
    offset += written;
  }
  ok = ok && FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    throw std::runtime_error("Cannot write " + tmpName);
  }
  if (!MoveFileExW(tmp.c_str(), windows::widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    DeleteFileW(tmp.c_str());
    throw std::runtime_error(windows::errorText(error));
  }
}

}  // namespace tarnix::platform

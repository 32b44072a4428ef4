// Replacing small private files and the lock their writers share, on Windows.
// Permissions come from the folder (the service installer sets them with
// icacls), so the mode and owner options have no Windows meaning.

#include <windows.h>

#include <memory>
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

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Opens path itself, never what a link or junction there points to; while the handle is
// open nobody can rename or delete it (no delete sharing).
HANDLE openItself(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

DWORD attributesOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::error_code copyFileBeneath(const std::string& root, const std::string& relative, const std::string& destination) {
  std::vector<std::wstring> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find_first_of("\\:") != std::string::npos) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    parts.push_back(windows::widen(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Every folder on the way is held open, so it cannot be swapped for a link during the copy.
  std::vector<std::unique_ptr<Handle>> held;
  std::wstring path = windows::widen(root);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += L"\\" + parts[i];
    held.push_back(std::make_unique<Handle>(openItself(path, FILE_READ_ATTRIBUTES)));
    if (held.back()->h == INVALID_HANDLE_VALUE) return lastError();
    const DWORD attributes = attributesOf(held.back()->h);
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
  }
  path += L"\\" + parts.back();
  Handle source(openItself(path, GENERIC_READ));
  if (source.h == INVALID_HANDLE_VALUE) return lastError();
  const DWORD attributes = attributesOf(source.h);
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const std::wstring target = windows::widen(destination);
  Handle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (out.h == INVALID_HANDLE_VALUE) return lastError();
  std::vector<char> buffer(1 << 20);
  std::error_code error;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = lastError();
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.h, buffer.data(), got, &written, nullptr) || written != got) {
      error = lastError();
      break;
    }
  }
  CloseHandle(out.h);
  out.h = INVALID_HANDLE_VALUE;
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

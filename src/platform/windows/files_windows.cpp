// Replacing small private files and the lock their writers share, on Windows.
// Permissions come from the folder (the service installer sets them with
// icacls), so the mode and owner options have no Windows meaning.

#include <windows.h>

#include <stdexcept>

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

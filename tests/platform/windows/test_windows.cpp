/*
 * Implements the helpers shared by the Windows platform tests: temporary folders that are unique
 * per process and per instance, the path of win_child.exe beside the test program, a mutex-guarded
 * sink for child output lines, polling waits, a process liveness check, whole-file reads and
 * writes, and environment variables restored on scope exit. Paths cross between UTF-8 strings and
 * std::filesystem through the platform's toPath and fromPath.
 */
#include "test_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "../../support/wait_until.h"
#include "platform/windows/text_windows.h"

namespace fs = std::filesystem;

namespace tarnix::wintest {

TempFolder::TempFolder() {
  // The static counter, together with the process id, keeps folders distinct between instances and
  // between test processes running at once.
  static std::atomic<int> counter{0};
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW returns 0 on failure, and then the current folder is used.
  fs::path root = n > 0 ? fs::path(std::wstring(temp, n)) : fs::current_path();
  path_ = root / (L"tarnix-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

std::string TempFolder::file(const std::string& utf8Name) const {
  return platform::windows::fromPath(path_ / platform::windows::toPath(utf8Name));
}

fs::path programFolder() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

std::string childProgram() { return platform::windows::fromPath(programFolder() / L"win_child.exe"); }

platform::LineHandler Lines::handler() {
  return [this](const std::string& stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stream == "stdout") {
      out.push_back(line);
    } else if (stream == "stderr") {
      err.push_back(line);
    } else {
      ADD_FAILURE() << "stream " << stream;
    }
  };
}

bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  return test::waitUntil(condition, std::chrono::milliseconds(milliseconds), std::chrono::milliseconds(20));
}

bool processRunning(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process that cannot be opened, including an id that no longer exists, counts as not running.
  if (!process) return false;
  // A zero timeout only polls: WAIT_TIMEOUT means the process handle is not yet signaled, so the
  // process has not ended.
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedVariable::ScopedVariable(const std::string& name, const std::string* value)
    : name_(platform::windows::widen(name)) {
  // A null buffer asks for the size including the terminator, and 0 means unset; the second call
  // returns the length without the terminator, so resizing to got drops it.
  DWORD n = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
  if (n > 0) {
    old_.resize(n);
    DWORD got = GetEnvironmentVariableW(name_.c_str(), old_.data(), n);
    old_.resize(got);
    hadOld_ = true;
  }
  SetEnvironmentVariableW(name_.c_str(), value ? platform::windows::widen(*value).c_str() : nullptr);
}

// Puts the old value back, or removes the variable when it had none.
ScopedVariable::~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), hadOld_ ? old_.c_str() : nullptr); }

}  // namespace tarnix::wintest

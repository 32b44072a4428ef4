#pragma once

// Helpers of the Windows platform tests: temporary folders, the helper
// child program, collected output lines, waits.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnix::wintest {

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // UTF-8 path of an entry of the folder.
  std::string file(const std::string& utf8Name) const;

 private:
  std::filesystem::path path_;
};

// The folder of the running test program and the helper child beside it (UTF-8).
std::filesystem::path programFolder();
std::string childProgram();

struct Lines {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::string> err;
  platform::LineHandler handler();
};

bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000);
// Whether a process with this id still runs.
bool processRunning(DWORD pid);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// Sets an environment variable for the test's lifetime; the old value comes back.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::string* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool hadOld_ = false;
};

}  // namespace tarnix::wintest

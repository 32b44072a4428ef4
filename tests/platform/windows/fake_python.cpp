// A stand-in for a Windows Python (wine has none), for the wine end-to-end tests of the Linux
// build (tests/windows), which put its folder on wine's PATH as "python.exe":
//   --version        "Python 3.11.9", as the worker's Python probe expects
//   tree-child       starts a grandchild, then waits
//   tree-grandchild  waits
//   anything else    a block run: writes its TEMP variable (UTF-8) into "temp.txt", starts a
//                    child that starts a grandchild, waits until the grandchild is up, prints a
//                    progress line of the worker's protocol, waits
// Each process of the tree writes its process id into "<role>.pid" in the current folder,
// and waits ten minutes at most (ending it is the worker's task).

#include <windows.h>

#include <chrono>
#include <string>

#include "../../support/wait_until.h"

namespace {

void say(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool writePid(const char* role) {
  const std::string name = std::string(role) + ".pid";
  const std::string pid = std::to_string(GetCurrentProcessId());
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) != 0;
  CloseHandle(file);
  return ok;
}

// This program again with one argument, sharing no handles (not even the standard ones, so
// that only its ending, not its output pipe, tells the worker when the run is over).
bool startSelf(const wchar_t* role) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + role;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// The TEMP variable as the process got it, in UTF-8, into "temp.txt".
bool writeTemp() {
  static wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"TEMP", value, 32768);
  if (length >= 32768) return false;
  static char utf8[3 * 32768];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
  HANDLE file = CreateFileA("temp.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, utf8, static_cast<DWORD>(bytes), &written, nullptr) != 0;
  CloseHandle(file);
  return ok;
}

constexpr DWORD kWaitMs = 600000;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    say("Python 3.11.9\r\n");
    return 0;
  }
  if (mode == "tree-grandchild") {
    if (!writePid("grandchild")) return 2;
    Sleep(kWaitMs);
    return 0;
  }
  if (mode == "tree-child") {
    if (!writePid("child") || !startSelf(L"tree-grandchild")) return 2;
    Sleep(kWaitMs);
    return 0;
  }
  if (!writeTemp() || !writePid("python") || !startSelf(L"tree-child")) return 2;
  tarnix::test::waitUntil([] { return GetFileAttributesA("grandchild.pid") != INVALID_FILE_ATTRIBUTES; },
                          std::chrono::seconds(60), std::chrono::milliseconds(100));
  say("::progress 5 process tree started\r\n");
  Sleep(kWaitMs);
  return 0;
}

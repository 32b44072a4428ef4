// A child for the Windows platform tests. Its first argument names what it does:
//   lines              "a" CR LF "b" (no line end) on standard output, "oops" LF on
//                      standard error; exit code 3
//   lone-lf            one line feed, nothing else
//   long N             N times "x" and a line feed
//   args               each argument after "args", as programArguments reads the
//                      command line, one per line in UTF-8
//   env                the environment block, one entry per line in UTF-8
//   cwd                the current folder
//   exit N             exit code N
//   sleep MS           sleep, then exit 0
//   tree FILE [stay]   start a grandchild ("sleep 60000") that shares nothing,
//                      write its process id to FILE; then sleep 60 s, or end
//                      at once without "stay"
//   flood              write without end
//   run --service --service-name NAME --config C --log-file L
//                      a service: "running" and, once stopped, "stopped" appended
//                      to L; exit code 9 when not started by the service manager
//   restart FILE       "first" into FILE and start again with the same command
//                      line; the second run (FILE exists) appends "second"
//   console-stop       install the stop handlers, send itself Ctrl+Break; "stopped"
//                      when the stop flag was set, else exit code 10
//   relaunch           start itself again through the administrator prompt; the
//                      copy (with --elevated-output FILE) writes to both streams
//                      and ends with 5

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/windows/service_windows.h"

namespace {

std::string narrow(const wchar_t* text) {
  int length = static_cast<int>(wcslen(text));
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

bool put(DWORD stream, const std::string& text) {
  HANDLE h = GetStdHandle(stream);
  DWORD written = 0;
  size_t offset = 0;
  while (offset < text.size()) {
    if (!WriteFile(h, text.data() + offset, static_cast<DWORD>(text.size() - offset), &written, nullptr)) {
      return false;
    }
    offset += written;
  }
  return true;
}

bool out(const std::string& text) { return put(STD_OUTPUT_HANDLE, text); }

int startGrandchild(const std::string& pidFile) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    return 2;
  }
  std::string pid = std::to_string(info.dwProcessId);
  HANDLE file = CreateFileA(pidFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  CloseHandle(file);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

std::string optionValue(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

void appendLine(const std::string& file, const std::string& line) {
  std::ofstream log(file, std::ios::app | std::ios::binary);
  log << line << "\n";
}

int runService(const std::vector<std::string>& args) {
  const std::string log = optionValue(args, "--log-file");
  std::stop_source stop;
  auto result = tarnix::platform::windows::runAsService(
      optionValue(args, "--service-name"),
      [&] {
        appendLine(log, "running");
        while (tarnix::platform::sleepUnlessStopped(stop.get_token(), std::chrono::seconds(60))) {
        }
        appendLine(log, "stopped");
        return 0;
      },
      [stop]() mutable { stop.request_stop(); });
  return result ? *result : 9;
}

int restart(const std::string& file) {
  if (GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
    appendLine(file, "second");
    return 0;
  }
  appendLine(file, "first");
  tarnix::platform::restartSelf("", {});
  return 11;
}

int consoleStop() {
  std::stop_source stop;
  tarnix::platform::installStopHandlers(stop);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) return 10;
  if (tarnix::platform::sleepUnlessStopped(stop.get_token(), std::chrono::seconds(2))) return 10;
  out("stopped\n");
  return 0;
}

int relaunch(const std::vector<std::string>& args) {
  std::string file = optionValue(args, "--elevated-output");
  if (!file.empty()) {
    if (!tarnix::platform::windows::redirectElevatedOutput(file)) return 7;
    std::printf("elevated output\n");
    std::cout << "through iostream" << std::endl;
    std::fprintf(stderr, "elevated error\n");
    return 5;
  }
  auto code = tarnix::platform::windows::relaunchElevated();
  if (!code) {
    std::cout << "not done" << std::endl;
    return 8;
  }
  return *code;
}

}  // namespace

int main() {
  // The platform's own reading of the wide command line (UTF-8 out).
  const std::vector<std::string> args = tarnix::platform::programArguments(0, nullptr);
  std::string mode = args.size() > 1 ? args[1] : "";
  auto number = [&](size_t i) { return i < args.size() ? std::atol(args[i].c_str()) : 0L; };

  if (mode == "lines") {
    out("a\r\nb");
    put(STD_ERROR_HANDLE, "oops\n");
    return 3;
  }
  if (mode == "lone-lf") {
    out("\n");
    return 0;
  }
  if (mode == "long") {
    out(std::string(static_cast<size_t>(number(2)), 'x') + "\n");
    return 0;
  }
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) out(args[i] + "\n");
    return 0;
  }
  if (mode == "env") {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out(narrow(p) + "\n");
    FreeEnvironmentStringsW(block);
    return 0;
  }
  if (mode == "cwd") {
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    out(narrow(folder) + "\n");
    return 0;
  }
  if (mode == "exit") return static_cast<int>(number(2));
  if (mode == "sleep") {
    Sleep(static_cast<DWORD>(number(2)));
    return 0;
  }
  if (mode == "tree" && args.size() > 2) {
    int started = startGrandchild(args[2]);
    if (started != 0) return started;
    if (args.size() > 3 && args[3] == "stay") Sleep(60000);
    return 0;
  }
  if (mode == "run") return runService(args);
  if (mode == "relaunch") return relaunch(args);
  if (mode == "restart" && args.size() > 2) return restart(args[2]);
  if (mode == "console-stop") return consoleStop();
  if (mode == "flood") {
    std::string block(65536, 'y');
    while (out(block)) {
    }
    return 0;
  }
  put(STD_ERROR_HANDLE, "unknown mode\n");
  return 64;
}

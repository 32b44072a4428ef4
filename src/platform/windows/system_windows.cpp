// Operating-system facts and process-wide operations on Windows.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/memory.h"
#include "platform/system.h"
#include "platform/windows/text_windows.h"

namespace tarnix::platform {
namespace {

using windows::environmentVariable;

// The stop that console events request, set once before the handler is installed and kept for
// the life of the process (the handler may run while the process ends).
std::stop_source* consoleStop = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system calls the handler on a thread of its own, so the request may wake waiters.
      if (consoleStop) consoleStop->request_stop();
      return TRUE;
    default:
      return FALSE;  // log-off and anything else: the next handler
  }
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  return folder + (last == '\\' || last == '/' ? "" : "\\") + name;
}

}  // namespace

std::string osName() { return "windows"; }

// A relative wait does not count the time the machine sleeps (Windows 8 and later); a waitable
// timer with an absolute due time (UTC) is signalled as soon as the machine wakes after it. The
// duration measured on the monotonic clock still ends the sleep when the clock is set back.
// The stop is looked at every 250 ms rather than through a std::stop_callback: a callback that
// runs on the stopping thread while the sleeping thread ends its wait can leave the sleeper
// waiting forever in the MinGW C++ library's semaphore.
struct Sleeper::Parts {
  windows::Handle timer{CreateWaitableTimerW(nullptr, TRUE, nullptr)};
};

Sleeper::Sleeper() : parts_(std::make_unique<Parts>()) {}
Sleeper::~Sleeper() = default;

bool Sleeper::sleep(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kStopCheck(250);
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  const Clock::time_point end = Clock::now() + duration;
  const windows::Handle& timer = parts_->timer;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER due{};
  due.QuadPart = static_cast<LONGLONG>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) +
                                       static_cast<std::uint64_t>(duration.count() / 100));
  const bool timed = timer.valid() && SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE);
  for (;;) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return !stop.stop_requested();
    const auto slice = std::min<std::chrono::nanoseconds>(left, kStopCheck);
    const DWORD milliseconds = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const DWORD woke = timed ? WaitForSingleObject(timer.get(), milliseconds) : WAIT_FAILED;
    if (woke == WAIT_FAILED) Sleep(milliseconds);
    if (stop.stop_requested()) return false;
    if (woke == WAIT_OBJECT_0) return true;
  }
}

std::string architectureFromMachine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64" || machine == "AMD64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64" || machine == "ARM64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" || machine == "x86") {
    return "x86";
  }
  return "unknown";
}

std::string architecture() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    default: return "unknown";
  }
}

std::string executablePath() {
  // Long paths: grow the buffer until the name fits.
  std::wstring buffer(1040, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return windows::narrow(buffer.data(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string programFileName() { return "tarnix-worker.exe"; }

std::string appDataFolder() { return environmentVariable("APPDATA"); }

std::string userProfileFolder() { return environmentVariable("USERPROFILE"); }

std::string programDataFolder() {
  std::string root = environmentVariable("ProgramData");
  return root.empty() ? std::string("C:\\ProgramData") : root;
}

std::string systemProgramPath(const std::string& suffix) {
  std::string root = environmentVariable("ProgramFiles");
  if (root.empty()) root = "C:\\Program Files";
  return join(join(join(root, "Tarnix"), "Worker" + suffix), "tarnix-worker.exe");
}

bool isAbsolutePath(const std::string& path) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  // A drive letter, its colon and a separator.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && slash(path[2])) {
    return true;
  }
  // A network share: two separators, a server name, a separator.
  if (path.size() >= 3 && slash(path[0]) && slash(path[1]) && !slash(path[2])) {
    return path.find_first_of("\\/", 2) != std::string::npos;
  }
  return false;
}

std::optional<DiskSpace> diskSpace(const std::string& path) {
  ULARGE_INTEGER available{}, total{}, free{};
  std::wstring wide = windows::widen(path);
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &free)) return std::nullopt;
  DiskSpace d;
  d.available = available.QuadPart;
  d.capacity = total.QuadPart;
  return d;
}

std::error_code makePrivateFolder(const std::string& path) {
  if (CreateDirectoryW(windows::widen(path).c_str(), nullptr)) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  if (error == ERROR_PATH_NOT_FOUND) return std::make_error_code(std::errc::no_such_file_or_directory);
  return std::error_code(static_cast<int>(error), std::system_category());
}

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void installStopHandlers(std::stop_source stop) {
  consoleStop = new std::stop_source(std::move(stop));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void ignoreBrokenPipe() {}

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(windows::narrow(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  return arguments;
}

namespace {

// Starts the command line as a process of its own, not waited for; false when it could not start.
bool startDetached(std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  const windows::Handle thread(process.hThread), child(process.hProcess);
  return true;
}

}  // namespace

void restartSelf(const std::string&, const std::vector<std::string>&) {
  // The same command line as this process had, as Windows gave it.
  if (!startDetached(GetCommandLineW())) return;
  std::fflush(nullptr);
  std::exit(0);
}

std::error_code replaceProgramFile(const std::string& newFile, const std::string& program) {
  const std::wstring from = windows::widen(newFile), target = windows::widen(program);
  // A name of its own: the ".old" copy made before may be a second name of the running file,
  // which can be neither deleted nor replaced while it runs, and a rename onto another name of
  // the same file changes nothing.
  const std::wstring aside = target + L"-" + std::to_wstring(GetTickCount64()) + L".old";
  const bool moved = MoveFileExW(target.c_str(), aside.c_str(), 0) != 0;
  if (!moved && GetLastError() != ERROR_FILE_NOT_FOUND) return {static_cast<int>(GetLastError()), std::system_category()};
  if (MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return {};
  const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
  if (moved) MoveFileExW(aside.c_str(), target.c_str(), 0);
  return error;
}

bool syncFile(const std::string& path) {
  HANDLE h = CreateFileW(windows::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h) != 0;
  return CloseHandle(h) != 0 && ok;
}

std::string folderWriteAccessFix(const std::string& folder, const std::string& service) {
  return "in an administrator PowerShell, run  icacls \"" + folder + "\" /grant \"*S-1-5-19:(OI)(CI)M\"  then  "
         "Restart-Service " + (service.empty() ? std::string("TarnixWorker") : service) +
         "  (or run the install command again)";
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  if (gmtime_s(&tm, &t) != 0) tm = std::tm{};
  return tm;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) tm = std::tm{};
  return tm;
}

// The process heap already returns large blocks (its own virtual allocations) when they are freed.
void configureAllocator() {}

}  // namespace tarnix::platform

// Child processes on Windows: anonymous pipes read by two threads, a job
// object that ends the whole tree of processes, the environment block and
// the command line built the Windows way.

#include "platform/windows/process_windows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/common/child_wait.h"
#include "platform/common/line_splitter.h"
#include "platform/process.h"
#include "platform/windows/text_windows.h"

namespace fs = std::filesystem;

namespace tarnix::platform {
namespace windows {

EnvironmentEntries parseEnvironmentBlock(const wchar_t* block) {
  EnvironmentEntries entries;
  if (!block) return entries;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    size_t eq = entry.size() > 1 ? entry.find(L'=', 1) : std::wstring::npos;
    if (eq == std::wstring::npos) continue;
    entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return entries;
}

namespace {

bool lessIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

bool equalIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

EnvironmentEntries mergeEnvironment(const EnvironmentEntries& inherited,
                                    const std::map<std::string, std::string>& variables) {
  EnvironmentEntries merged;
  auto set = [&merged](const std::wstring& name, const std::wstring& value) {
    for (auto& entry : merged) {
      if (equalIgnoringCase(entry.first, name)) {
        entry = {name, value};
        return;
      }
    }
    merged.emplace_back(name, value);
  };
  for (const auto& [name, value] : inherited) set(name, value);
  for (const auto& [name, value] : variables) {
    if (name.empty() || name.find('=') != std::string::npos) continue;  // cannot be represented
    set(widen(name), widen(value));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return lessIgnoringCase(a.first, b.first); });
  return merged;
}

std::wstring environmentBlock(const EnvironmentEntries& entries) {
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';  // an empty block still ends with two zeros
  block += L'\0';
  return block;
}

bool isBatchFile(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end == ".bat" || end == ".cmd";
}

std::wstring batchCommandLine(const std::wstring& interpreter, const std::string& batchPath,
                              const std::vector<std::string>& arguments) {
  auto unsafe = [](const std::string& text) { return text.find_first_of("\"%\r\n") != std::string::npos; };
  if (unsafe(batchPath)) return {};
  std::string line = "\"" + batchPath + "\"";
  for (const auto& argument : arguments) {
    if (unsafe(argument)) return {};
    line += " \"" + argument + "\"";
  }
  // /d: no AutoRun commands; /v:off: "!" stays literal; /s /c: the outer quotes go.
  return L"\"" + interpreter + L"\" /d /v:off /s /c \"" + widen(line) + L"\"";
}

}  // namespace windows

namespace {

using windows::Handle;
using windows::narrow;
using windows::widen;

constexpr DWORD kBlockBytes = 4096;
constexpr size_t kCaptureLimit = 4194304;

// Reads one pipe until the last writer closes it, cutting the bytes into lines.
void readLines(HANDLE pipe, const std::string& stream, const LineHandler& onLine) {
  detail::LineSplitter lines(stream, onLine);
  char block[kBlockBytes];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, block, kBlockBytes, &n, nullptr) || n == 0) break;
    lines.feed(block, n);
  }
  lines.finish();
}

// Reads a pipe to its end, keeping at most a little over the limit; past
// the limit the pipe is closed, so that a program that goes on writing ends
// on its broken pipe instead of waiting for a reader.
void readAll(Handle& pipe, std::string& output, std::atomic<bool>& done) {
  char block[kBlockBytes];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe.get(), block, kBlockBytes, &n, nullptr) || n == 0) break;
    output.append(block, n);
    if (output.size() > kCaptureLimit) {
      pipe.reset();
      break;
    }
  }
  done = true;
}

// Waits for the output reader once the program has ended. A process that left the job (or one of
// wine's own helpers) may still hold the pipe's writing end: after a short grace the blocked read
// is cancelled, so a capture never outlives its time limit by more than the grace.
void finishReading(std::thread& reader, HANDLE pipe, const std::atomic<bool>& done) {
  constexpr int kGraceMs = 5000;
  constexpr int kStepMs = 50;
  for (int waited = 0; !done && waited < kGraceMs; waited += kStepMs) Sleep(kStepMs);
  if (!done) CancelIoEx(pipe, nullptr);
  reader.join();
}

std::wstring systemFolder() {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buffer, n);
}

// A job object whose processes all end when its last handle closes.
Handle makeKillOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Handle();
  }
  return job;
}

// Ends the program and all it started (only the program when it could not join the job), and
// waits up to 10 s for it to be gone.
void endProgram(const Handle& job, const Handle& process) {
  if (job.valid()) {
    TerminateJobObject(job.get(), 1);
  } else {
    TerminateProcess(process.get(), 1);
  }
  WaitForSingleObject(process.get(), 10000);
}

// An inheritable handle to the null device.
Handle openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
}

// An inheritable copy of this process's standard input; the null device when it has none.
Handle inheritableStandardInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = nullptr;
  if (in && in != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return openNullDevice();
}

bool makePipe(Handle& readEnd, Handle& writeEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &sa, 0)) return false;
  return SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

struct Spawn {
  std::wstring application;  // the file to run
  std::wstring commandLine;
  const std::wstring* environment = nullptr;  // null: this process's own
  std::wstring workingFolder;                 // empty: this process's own
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Creates the process suspended and without a window, puts it into the job
// and lets it run. Only the three standard handles are inherited, so that a
// child started at the same time on another thread does not keep these
// pipes open. 0 and the process handle, or the Windows error code. A job
// the process could not be put into is closed (the caller then stops the
// process itself).
DWORD startProcess(const Spawn& spawn, Handle& job, Handle& process) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = spawn.input;
  startup.StartupInfo.hStdOutput = spawn.output;
  startup.StartupInfo.hStdError = spawn.error;

  HANDLE inherit[3];
  DWORD inheritCount = 0;
  for (HANDLE h : {spawn.input, spawn.output, spawn.error}) {
    if (std::find(inherit, inherit + inheritCount, h) == inherit + inheritCount) inherit[inheritCount++] = h;
  }
  SIZE_T attributeBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<char> attributeBuffer(attributeBytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  bool haveList = attributeBytes > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                            inheritCount * sizeof(HANDLE), nullptr, nullptr);
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (haveList) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring commandLine = spawn.commandLine;  // CreateProcessW may write to it
  PROCESS_INFORMATION info{};
  BOOL ok = CreateProcessW(spawn.application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                           spawn.environment ? const_cast<wchar_t*>(spawn.environment->c_str()) : nullptr,
                           spawn.workingFolder.empty() ? nullptr : spawn.workingFolder.c_str(),
                           &startup.StartupInfo, &info);
  DWORD error = ok ? 0 : GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attributes);
  if (!ok) return error ? error : ERROR_GEN_FAILURE;
  if (job.valid() && !AssignProcessToJobObject(job.get(), info.hProcess)) job.reset();
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  process.reset(info.hProcess);
  return 0;
}

// What to run and how its command line reads; an error code when it cannot be run.
DWORD prepareCommand(const std::string& program, const std::string& resolved,
                     const std::vector<std::string>& arguments, Spawn& spawn) {
  std::error_code ec;
  fs::path path = windows::toPath(resolved);
  if (!path.is_absolute()) {
    // Relative to the worker's folder, not to the child's working folder.
    fs::path absolute = fs::absolute(path, ec);
    if (!ec) path = absolute;
  }
  std::string full = windows::fromPath(path);
  if (windows::isBatchFile(full)) {
    spawn.application = systemFolder() + L"\\cmd.exe";
    spawn.commandLine = windows::batchCommandLine(spawn.application, full, arguments);
    return spawn.commandLine.empty() ? ERROR_BAD_ARGUMENTS : 0;
  }
  spawn.application = path.wstring();
  std::string line = quoteArgument(program);
  for (const auto& argument : arguments) line += " " + quoteArgument(argument);
  spawn.commandLine = widen(line);
  return 0;
}

std::string startError(const std::string& program, DWORD code) {
  return "cannot start " + program + " (error " + std::to_string(code) + ")";
}

// A file name with its surrounding double quotes removed (PATH entries may have them).
std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::error_code ec;
  if (name.find_first_of("/\\") != std::string::npos) {
    if (fs::exists(windows::toPath(name), ec)) return name;
    return std::nullopt;
  }
  std::string pathVariable = windows::environmentVariable("PATH");
  size_t start = 0;
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(';', start);
    if (end == std::string::npos) end = pathVariable.size();
    std::string entry = unquoted(pathVariable.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    for (const char* suffix : {".exe", ".cmd", ".bat", ""}) {
      fs::path candidate = windows::toPath(entry) / windows::toPath(name + suffix);
      if (fs::is_regular_file(candidate, ec)) return windows::fromPath(candidate);
    }
  }
  return std::nullopt;
}

namespace {

// The program ends by itself, or its time limit or the cancel ends the wait; a cancel wakes it
// at once.
detail::ChildEnd awaitEnd(HANDLE process, const ChildOptions& options, const CancelFlag& cancel) {
  const Handle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE wakeEvent = wake.get();
  const CancelFlag::Watch watch(cancel, [wakeEvent] {
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
  });
  return detail::waitForChild(
      [&](int milliseconds) {
        // Without the event (out of handles), a cancel is seen within 200 ms.
        if (wakeEvent == nullptr && (milliseconds < 0 || milliseconds > 200)) milliseconds = 200;
        const DWORD wait = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
        const HANDLE objects[2] = {process, wakeEvent};
        return WaitForMultipleObjects(wakeEvent != nullptr ? 2 : 1, objects, FALSE, wait) == WAIT_OBJECT_0;
      },
      static_cast<int>(options.timeoutSeconds), cancel);
}

}  // namespace

ChildResult runChild(const ChildOptions& options, const LineHandler& onLine, const CancelFlag& cancel) {
  ChildResult result;

  Handle outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    result.error = "cannot create pipes";
    return result;
  }

  auto resolved = findProgram(options.program);
  if (!resolved) {
    result.error = startError(options.program, ERROR_FILE_NOT_FOUND);
    return result;
  }
  Spawn spawn;
  if (DWORD code = prepareCommand(options.program, *resolved, options.arguments, spawn)) {
    result.error = startError(options.program, code);
    return result;
  }
  wchar_t* inherited = GetEnvironmentStringsW();
  auto entries = windows::mergeEnvironment(windows::parseEnvironmentBlock(inherited), options.environment);
  if (inherited) FreeEnvironmentStringsW(inherited);
  const std::wstring environment = windows::environmentBlock(entries);
  spawn.environment = &environment;
  spawn.workingFolder = widen(options.workingFolder);

  Handle input = inheritableStandardInput();
  Handle job = makeKillOnCloseJob();  // without one, only the program itself can be stopped
  spawn.input = input.get();
  spawn.output = outWrite.get();
  spawn.error = errWrite.get();
  Handle process;
  DWORD code = startProcess(spawn, job, process);
  outWrite.reset();
  errWrite.reset();
  input.reset();
  if (code != 0) {
    result.error = startError(options.program, code);
    return result;
  }
  result.started = true;

  const std::string outName = "stdout";
  const std::string errName = "stderr";
  std::thread outReader(readLines, outRead.get(), std::cref(outName), std::cref(onLine));
  std::thread errReader(readLines, errRead.get(), std::cref(errName), std::cref(onLine));

  const detail::ChildEnd end = awaitEnd(process.get(), options, cancel);
  if (end != detail::ChildEnd::ByItself) {
    result.canceled = cancel.load();
    result.timedOut = end == detail::ChildEnd::TimeLimit && !result.canceled;
    endProgram(job, process);
  }

  DWORD exitCode = 1;
  result.exitCode = GetExitCodeProcess(process.get(), &exitCode) ? static_cast<std::int32_t>(exitCode) : 1;
  job.reset();  // ends whatever the program left running, and so closes the pipes
  outReader.join();
  errReader.join();
  return result;
}

std::optional<CapturedOutput> captureCommand(const std::string& name, const std::vector<std::string>& arguments,
                                             int timeoutSeconds) {
  auto full = findProgram(name);
  if (!full) return std::nullopt;
  Spawn spawn;
  if (prepareCommand(*full, *full, arguments, spawn) != 0) return std::nullopt;

  Handle outRead, outWrite;
  if (!makePipe(outRead, outWrite)) return std::nullopt;
  Handle null = openNullDevice();
  Handle job = makeKillOnCloseJob();
  spawn.input = null.get();
  spawn.output = outWrite.get();
  spawn.error = null.get();
  Handle process;
  DWORD code = startProcess(spawn, job, process);
  outWrite.reset();
  null.reset();
  if (code != 0) return std::nullopt;

  CapturedOutput result;
  std::atomic<bool> readerDone{false};
  const HANDLE readEnd = outRead.get();
  std::thread reader(readAll, std::ref(outRead), std::ref(result.output), std::ref(readerDone));
  DWORD wait = timeoutSeconds > 0 ? static_cast<DWORD>(timeoutSeconds) * 1000 : INFINITE;
  bool timedOut = WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0;
  if (timedOut) endProgram(job, process);
  DWORD exitCode = 0;
  result.exitStatus = !timedOut && GetExitCodeProcess(process.get(), &exitCode) ? static_cast<std::int32_t>(exitCode) : -1;
  job.reset();
  finishReading(reader, readEnd, readerDone);
  return result;
}

}  // namespace tarnix::platform

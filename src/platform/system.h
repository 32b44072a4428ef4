#pragma once

// Operating-system facts and process-wide operations. One interface; the
// implementation for each system lives in its own folder.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace tarnix::platform {

// Sleeps for the duration or until a stop is requested on stop, whichever comes first (a token
// without a stop state sleeps the whole duration). The duration counts the time the machine is
// suspended: a sleep whose end passes while the machine sleeps ends as soon as it wakes, so that
// a caller sees a suspend when it happens, not a whole sleep later. True when the whole duration
// passed.
//
// A Sleeper keeps what the system needs for these sleeps (a timer, a wake-up for the stop) from
// its construction to its end: a loop that sleeps again and again opens nothing each time, and
// holds the same descriptors asleep and awake. One thread at a time sleeps on it.
class Sleeper {
 public:
  Sleeper();
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool sleep(const std::stop_token& stop, std::chrono::nanoseconds duration);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// One sleep on a Sleeper of its own.
bool sleepUnlessStopped(const std::stop_token& stop, std::chrono::nanoseconds duration);

// "linux", "macos" or "windows".
std::string osName();
// "x86_64", "arm64", "x86" or "unknown".
std::string architecture();
// Maps a machine name as uname reports it to the architecture name above.
std::string architectureFromMachine(const std::string& machine);

// Full path of the running program; empty when it cannot be found.
std::string executablePath();
// File name of the program: "tarnix-worker" (".exe" on Windows).
std::string programFileName();
// How the user's shell runs this program, for the commands that messages suggest: "tarnix-worker";
// on Windows ".\\tarnix-worker.exe" when the program is in the current folder (PowerShell runs
// nothing from the current folder by its bare name), else its file name.
std::string commandName();

// Stand-ins for the per-user configuration root, the user's profile folder
// and the per-machine data root. Empty when the variable they come from is unset.
std::string appDataFolder();
std::string userProfileFolder();
std::string programDataFolder();
// Program path of a system-wide install with the given instance suffix.
std::string systemProgramPath(const std::string& suffix);

bool isAbsolutePath(const std::string& path);

struct DiskSpace {
  std::uint64_t available = 0;  // bytes available to this account
  std::uint64_t capacity = 0;
};
[[nodiscard]] std::optional<DiskSpace> diskSpace(const std::string& path);

// Creates the folder at path (its parent must exist) for its owner only: mode 0700 from the
// start where there are modes; elsewhere the folder inherits its parent's access. An existing
// folder is an error (file_exists) and is left as it is.
[[nodiscard]] std::error_code makePrivateFolder(const std::string& path);

// Switches the console to UTF-8 output where that is needed.
void prepareConsole();
// SIGINT and SIGTERM (and console events) request a stop on stop. The request is made on a
// thread of its own, never inside the signal handler, so that it may wake the waiters of the
// stop (a condition variable needs a lock). Called once.
void installStopHandlers(std::stop_source stop);
// Writing to a closed pipe or socket returns an error instead of ending the process.
void ignoreBrokenPipe();
// The program's arguments as UTF-8 texts, its own name first: argv as given,
// on Windows the process's wide command line split the Windows way.
std::vector<std::string> programArguments(int argc, char** argv);
// Runs program in place of this process (same process id) with these arguments, the first
// being the program's own name. Returns only on failure.
void restartSelf(const std::string& program, const std::vector<std::string>& arguments);
// Puts newFile (a complete program beside it) in place of program, which may be running. POSIX:
// one rename. Windows lets a running program file be renamed but not replaced: program is renamed
// to a name of its own beside it ending in ".old" (program + "-" + a number + ".old"), then newFile
// to program; when the second rename fails, the first is undone. The clean-up after an update
// removes such names. An empty error code on success.
[[nodiscard]] std::error_code replaceProgramFile(const std::string& newFile, const std::string& program);

// The calendar time of t in UTC and in the machine's time zone (gmtime_r and localtime_r,
// which not every C library has; all fields zero when t cannot be converted).
std::tm utcTime(std::time_t t);
std::tm localTime(std::time_t t);

// Writes what was written to the file so far through to the disk; false when that fails.
[[nodiscard]] bool syncFile(const std::string& path);
// What a person does on this machine so that the account this process runs as may write the
// folder again and the service takes it up: the text that follows "on that computer, ".
std::string folderWriteAccessFix(const std::string& folder, const std::string& service);

}  // namespace tarnix::platform

#pragma once

// Child processes: running a program with its output read line by line,
// finding programs and capturing a short command's output.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel_flag.h"

namespace tarnix::platform {

struct ChildOptions {
  std::string program;                          // full path or a name looked up on PATH
  std::vector<std::string> arguments;
  std::string workingFolder;                    // empty: the worker's own
  std::map<std::string, std::string> environment;  // added to or replacing the worker's own
  std::int64_t timeoutSeconds = 0;              // 0 or less: no limit
};

struct ChildResult {
  std::int32_t exitCode = -1;
  bool timedOut = false;
  bool canceled = false;
  bool started = false;
  std::string error;
};

// (stream name "stdout" or "stderr", line without its line end). Called from
// two reader threads, possibly at the same time.
using LineHandler = std::function<void(const std::string&, const std::string&)>;

// Runs a program (no shell) with its output and error read line by line into
// onLine, until it ends, the time limit passes or cancel is set (which wakes the
// wait at once). Every process the program starts ends with it: when it ends by
// itself, when it is stopped (exit code 1), and when the worker itself dies.
//
// Standard input: on Windows the worker's own, as the program's command line
// expects of a console program. On Linux the null device: the program runs in
// a process group of its own, so reading a terminal the worker was started from
// would stop it (SIGTTIN) for good, and a worker run as a service
// has nothing there to read anyway; a read sees end-of-file at once.
[[nodiscard]] ChildResult runChild(const ChildOptions& options, const LineHandler& onLine,
                                   const CancelFlag& cancel);

[[nodiscard]] std::optional<std::string> findProgram(const std::string& name);

struct CapturedOutput {
  std::int32_t exitStatus = 0;
  std::string output;
};

// Runs a program directly (no shell) with its standard error discarded and
// returns its exit status and at most a little over 4 MiB of its output.
// No value when the program is not found or cannot be started. A program
// still running after timeoutSeconds (0 or less: no limit) is killed with
// whatever it started; its output so far is kept and the status is -1. A
// program killed by a signal gets 128 + the signal number.
[[nodiscard]] std::optional<CapturedOutput> captureCommand(const std::string& name,
                                                           const std::vector<std::string>& arguments,
                                                           int timeoutSeconds = 30);

// Quoting for a Windows command line and for the command shell.
std::string quoteArgument(const std::string& text);
std::string quoteForShell(const std::string& text);

}  // namespace tarnix::platform

#pragma once

// A started program together with every process it starts: the tree ends as
// a whole, whether the program ends by itself, is stopped, or this process
// dies. Internal to the platform library (runChild and captureCommand).

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tarnix::platform::detail {

struct SpawnRequest {
  static constexpr int kNullDevice = -1;    // /dev/null
  static constexpr int kInheritStdin = -2;  // this process's own standard input

  std::string path;                      // resolved program file
  std::vector<std::string> arguments;    // argument vector, argv[0] included
  const std::vector<std::string>* environment = nullptr;  // "NAME=VALUE"; null: this process's own
  std::string workingFolder;             // empty: this process's own
  int stdinFd = kNullDevice;             // kNullDevice, kInheritStdin or a descriptor
  int stdoutFd = kNullDevice;            // kNullDevice or a descriptor
  int stderrFd = kNullDevice;            // kNullDevice or a descriptor
};

class ProcessTree {
 public:
  ProcessTree() = default;
  ~ProcessTree();  // a tree still running is killed and waited for
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Starts the program. 0 on success, else the system error number (the
  // program could not be created, its working folder entered or executed).
  // The caller closes its copies of the descriptors it passed in afterwards.
  [[nodiscard]] int start(const SpawnRequest& request);

  // Waits up to timeoutMs (negative: without limit) for the program to end.
  // True once the program has ended and every process of its tree is gone.
  bool wait(int timeoutMs);

  // Kills the whole tree (SIGKILL). wait() then reports the end.
  void terminate();

  // terminate(), then waits up to waitMs for the end; when it does not come,
  // kills the keeping process itself and takes its end.
  void stop(int waitMs);

  // A descriptor that becomes readable when wait() would return true soon;
  // for callers that poll it together with their own descriptors.
  int endedFd() const { return reportRead_.get(); }

  bool ended() const { return ended_; }
  // Exit status in waitpid form; valid when statusKnown().
  bool statusKnown() const { return statusKnown_; }
  int rawStatus() const { return status_; }
  pid_t programPid() const { return program_; }

 private:
  void finish();

  std::string mark_;    // "TARNIX_PROCESS_MARK=..." in the environment of the tree's processes
  pid_t keeper_ = -1;   // the process that watches the tree
  pid_t program_ = -1;
  posix::unique_fd controlWrite_;
  posix::unique_fd reportRead_;
  bool ended_ = false;
  bool statusKnown_ = false;
  int status_ = 0;
};

}  // namespace tarnix::platform::detail

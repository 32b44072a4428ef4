// runChild on Linux: the program runs in a process tree (process_tree.h) with
// its standard output and standard error on two pipes, each read by a thread
// of its own that cuts the bytes into lines.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <thread>
#include <ctime>

#include "platform/common/child_wait.h"
#include "platform/common/line_splitter.h"
#include "platform/linux/process_tree.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

extern char** environ;

namespace tarnix::platform {
namespace {

using posix::unique_fd;

constexpr size_t kBlockBytes = 4096;
constexpr long kBatchPauseNs = 1000000;
constexpr int kPipeBytes = 1 << 20;

bool makePipe(unique_fd& readEnd, unique_fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// Reads one pipe (non-blocking read end) until end-of-file, or until wakeFd
// is readable and nothing more can be read at once.
void readStream(int fd, int wakeFd, bool batch, const std::string& stream, const LineHandler& onLine) {
  detail::LineSplitter lines(stream, onLine);
  char block[kBlockBytes];
  bool draining = false;
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n > 0) {
      lines.feed(block, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (draining) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents) {
      draining = true;  // read what is left, then stop
    } else if (batch && (p[0].revents & POLLIN)) {
      // A short pause lets a busy writer fill the (large) pipe instead of
      // waking this thread for every block it writes.
      struct timespec pause{0, kBatchPauseNs};
      nanosleep(&pause, nullptr);
    }
  }
  lines.finish();
}

std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& overrides) {
  // std::string compares its bytes as unsigned char: byte-wise order.
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
    if (eq == std::string_view::npos) continue;
    merged.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos) continue;  // cannot be represented
    merged[name] = value;
  }
  std::vector<std::string> block;
  block.reserve(merged.size());
  for (const auto& [name, value] : merged) block.push_back(name + "=" + value);
  return block;
}

std::string startError(const std::string& program, int error) {
  return "cannot start " + program + " (error " + std::to_string(error) + ")";
}

// The child's two output pipes (read ends non-blocking) and the pipe that wakes their readers.
struct OutputPipes {
  unique_fd outRead, outWrite, errRead, errWrite, wakeRead, wakeWrite;
  bool batchOut = false;  // the stdout pipe is large enough to be read in batches
};

bool openPipes(OutputPipes& pipes) {
  if (!makePipe(pipes.outRead, pipes.outWrite) || !makePipe(pipes.errRead, pipes.errWrite) ||
      !makePipe(pipes.wakeRead, pipes.wakeWrite)) {
    return false;
  }
  fcntl(pipes.outRead.get(), F_SETFL, O_NONBLOCK);
  fcntl(pipes.errRead.get(), F_SETFL, O_NONBLOCK);
  // Room for a chatty child, so that its reader can take the output in
  // batches (best effort: the account's pipe memory may be used up).
#ifdef F_SETPIPE_SZ
  pipes.batchOut = fcntl(pipes.outRead.get(), F_SETPIPE_SZ, kPipeBytes) >= kPipeBytes / 2;
#endif
  return true;
}

// The program's file; a relative one is taken relative to the worker's folder, not to the
// child's working folder.
std::optional<std::string> programFile(const std::string& program) {
  auto path = findProgram(program);
  if (!path || path->empty() || (*path)[0] == '/') return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*path, ec);
  if (!ec) *path = absolute.string();
  return path;
}

detail::SpawnRequest spawnRequest(const ChildOptions& options, const std::string& path,
                                  const std::vector<std::string>& environment, const OutputPipes& pipes) {
  detail::SpawnRequest request;
  request.path = path;
  request.arguments.reserve(options.arguments.size() + 1);
  request.arguments.push_back(options.program);
  request.arguments.insert(request.arguments.end(), options.arguments.begin(), options.arguments.end());
  request.environment = &environment;
  request.workingFolder = options.workingFolder;
  request.stdinFd = detail::SpawnRequest::kNullDevice;  // see ChildOptions: never the worker's terminal
  request.stdoutFd = pipes.outWrite.get();
  request.stderrFd = pipes.errWrite.get();
  return request;
}

// The two reader threads of one child; stop() lets them read what is left and joins them.
class Readers {
 public:
  Readers(const OutputPipes& pipes, const LineHandler& onLine) : wake_(pipes.wakeWrite.get()) {
    try {
      out_ = std::thread(readStream, pipes.outRead.get(), pipes.wakeRead.get(), pipes.batchOut, std::cref(kOut),
                         std::cref(onLine));
      err_ = std::thread(readStream, pipes.errRead.get(), pipes.wakeRead.get(), false, std::cref(kErr),
                         std::cref(onLine));
      started_ = true;
    } catch (const std::exception&) {
      stop();
    }
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop(); }

  bool started() const { return started_; }

  void stop() {
    if (!out_.joinable() && !err_.joinable()) return;
    char c = 'x';
    while (write(wake_, &c, 1) < 0 && errno == EINTR) {
    }
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }

 private:
  inline static const std::string kOut = "stdout";
  inline static const std::string kErr = "stderr";
  int wake_;
  std::thread out_, err_;
  bool started_ = false;
};

// Waits up to `milliseconds` (negative: without limit) for the tree's end or a byte on `wake`.
bool endedWithin(detail::ProcessTree& tree, int wake, int milliseconds) {
  if (tree.ended()) return true;
  pollfd fds[2] = {{tree.endedFd(), POLLIN, 0}, {wake, POLLIN, 0}};
  if (poll(fds, 2, milliseconds) <= 0) return false;  // time passed, or interrupted: the caller asks again
  if (fds[1].revents != 0) {
    std::uint64_t count = 0;
    (void)!read(wake, &count, sizeof count);
  }
  return fds[0].revents != 0 && tree.wait(0);
}

// The program ends by itself, or its time limit or the cancel stops its tree. A cancel wakes
// the wait at once.
void awaitEnd(detail::ProcessTree& tree, const ChildOptions& options, const CancelFlag& cancel, ChildResult& result) {
  const posix::unique_fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wakeFd = wake.get();
  const CancelFlag::Watch watch(cancel, [wakeFd] {
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  });
  const detail::ChildEnd end = detail::waitForChild(
      [&](int milliseconds) {
        // Without the wake-up descriptor (out of descriptors), a cancel is seen within 200 ms.
        if (wakeFd < 0) return tree.wait(milliseconds < 0 || milliseconds > 200 ? 200 : milliseconds);
        return endedWithin(tree, wakeFd, milliseconds);
      },
      options.timeoutSeconds, cancel);
  if (end != detail::ChildEnd::ByItself) {
    result.canceled = cancel.load();
    result.timedOut = end == detail::ChildEnd::TimeLimit && !result.canceled;
    tree.stop(10000);
  }
  // A program stopped, or one whose status is lost, ends with 1; one killed by a signal of its
  // own with 128 + the signal.
  result.exitCode = 1;
  if (tree.statusKnown()) {
    int status = tree.rawStatus();
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status) && end == detail::ChildEnd::ByItself) {
      result.exitCode = 128 + WTERMSIG(status);
    }
  }
}

}  // namespace

ChildResult runChild(const ChildOptions& options, const LineHandler& onLine, const CancelFlag& cancel) {
  ChildResult result;
  OutputPipes pipes;
  if (!openPipes(pipes)) {
    result.error = "cannot create pipes";
    return result;
  }
  const auto path = programFile(options.program);
  if (!path) {
    result.error = startError(options.program, ENOENT);
    return result;
  }
  const std::vector<std::string> environment = buildEnvironment(options.environment);
  const detail::SpawnRequest request = spawnRequest(options, *path, environment, pipes);

  Readers readers(pipes, onLine);
  if (!readers.started()) {
    result.error = startError(options.program, EAGAIN);
    return result;
  }
  detail::ProcessTree tree;
  const int error = tree.start(request);
  pipes.outWrite.reset();
  pipes.errWrite.reset();
  if (error != 0) {
    readers.stop();
    result.error = startError(options.program, error);
    return result;
  }
  result.started = true;
  awaitEnd(tree, options, cancel, result);
  // Every process of the tree is gone, so all it wrote is in the pipes.
  readers.stop();
  return result;
}

}  // namespace tarnix::platform

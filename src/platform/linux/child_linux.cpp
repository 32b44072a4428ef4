// runChild on Linux: the program runs in a process tree (process_tree.h) with
// its standard output and standard error on two pipes, each read by a thread
// of its own that cuts the bytes into lines.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <ctime>

#include "platform/common/child_wait.h"
#include "platform/linux/process_tree.h"
#include "platform/process.h"

extern char** environ;

namespace tarnix::platform {
namespace {

constexpr size_t kBlockBytes = 4096;
constexpr size_t kLongLineBytes = 65537;  // a pending line this long is handed over as it is
constexpr long kBatchPauseNs = 1000000;
constexpr int kPipeBytes = 1 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

void deliver(const LineHandler& onLine, const std::string& stream, const std::string& line) {
  try {
    onLine(stream, line);
  } catch (...) {
    // A failing handler loses its line, never the reader.
  }
}

// Reads one pipe (non-blocking read end) until end-of-file, or until wakeFd
// is readable and nothing more can be read at once.
void readStream(int fd, int wakeFd, bool batch, const std::string& stream, const LineHandler& onLine) {
  std::string pending;
  pending.reserve(kLongLineBytes + kBlockBytes);
  std::string line;
  char block[kBlockBytes];
  bool draining = false;
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n > 0) {
      const char* data = block;
      size_t size = static_cast<size_t>(n);
      for (;;) {
        const void* nl = std::memchr(data, '\n', size);
        if (!nl) break;
        size_t length = static_cast<size_t>(static_cast<const char*>(nl) - data);
        if (pending.empty()) {
          line.assign(data, length > 0 && data[length - 1] == '\r' ? length - 1 : length);
        } else {
          pending.append(data, length);
          if (!pending.empty() && pending.back() == '\r') pending.pop_back();
          line.swap(pending);
          pending.clear();
        }
        deliver(onLine, stream, line);
        data += length + 1;
        size -= length + 1;
      }
      pending.append(data, size);
      if (pending.size() >= kLongLineBytes) {
        deliver(onLine, stream, pending);
        pending.clear();
      }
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
  if (!pending.empty()) deliver(onLine, stream, pending);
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

}  // namespace

ChildResult runChild(const ChildOptions& options, const LineHandler& onLine, const std::atomic<bool>& cancel) {
  ChildResult result;

  Fd outRead, outWrite, errRead, errWrite, wakeRead, wakeWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    result.error = "cannot create pipes";
    return result;
  }
  if (!makePipe(wakeRead, wakeWrite)) {
    result.error = "cannot create pipes";
    return result;
  }
  fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  // Room for a chatty child, so that its reader can take the output in
  // batches (best effort: the account's pipe memory may be used up).
  bool batchOut = false;
#ifdef F_SETPIPE_SZ
  batchOut = fcntl(outRead.get(), F_SETPIPE_SZ, kPipeBytes) >= kPipeBytes / 2;
#endif

  auto path = findProgram(options.program);
  if (!path) {
    result.error = startError(options.program, ENOENT);
    return result;
  }
  std::error_code ec;
  if (!path->empty() && (*path)[0] != '/') {
    // Relative to the worker's folder, not to the child's working folder.
    auto absolute = std::filesystem::absolute(*path, ec);
    if (!ec) *path = absolute.string();
  }

  std::vector<std::string> environment = buildEnvironment(options.environment);
  detail::SpawnRequest request;
  request.path = *path;
  request.arguments.reserve(options.arguments.size() + 1);
  request.arguments.push_back(options.program);
  request.arguments.insert(request.arguments.end(), options.arguments.begin(), options.arguments.end());
  request.environment = &environment;
  request.workingFolder = options.workingFolder;
  request.stdinFd = detail::SpawnRequest::kNullDevice;  // a task never reads the terminal
  request.stdoutFd = outWrite.get();
  request.stderrFd = errWrite.get();

  const std::string outName = "stdout";
  const std::string errName = "stderr";
  std::thread outReader, errReader;
  auto stopReaders = [&] {
    char c = 'x';
    while (write(wakeWrite.get(), &c, 1) < 0 && errno == EINTR) {
    }
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  };
  try {
    outReader = std::thread(readStream, outRead.get(), wakeRead.get(), batchOut, std::cref(outName), std::cref(onLine));
    errReader = std::thread(readStream, errRead.get(), wakeRead.get(), false, std::cref(errName), std::cref(onLine));
  } catch (const std::exception&) {
    stopReaders();
    result.error = startError(options.program, EAGAIN);
    return result;
  }

  detail::ProcessTree tree;
  int error = tree.start(request);
  outWrite.reset();
  errWrite.reset();
  if (error != 0) {
    stopReaders();
    result.error = startError(options.program, error);
    return result;
  }
  result.started = true;

  const detail::ChildEnd end =
      detail::waitForChild([&](int milliseconds) { return tree.wait(milliseconds); }, options.timeoutSeconds, cancel);
  if (end != detail::ChildEnd::ByItself) {
    result.canceled = cancel.load();
    result.timedOut = end == detail::ChildEnd::TimeLimit && !result.canceled;
    tree.stop(10000);
  }

  result.exitCode = 1;
  if (tree.statusKnown()) {
    int status = tree.rawStatus();
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status) && end == detail::ChildEnd::ByItself) {
      result.exitCode = 128 + WTERMSIG(status);
    }
  }
  // Every process of the tree is gone, so all it wrote is in the pipes.
  stopReaders();
  return result;
}

}  // namespace tarnix::platform

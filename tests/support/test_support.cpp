/*
 * Process and filesystem helpers for POSIX tests: temporary folders that remove themselves, a
 * blocking runner that collects a child's output under a time limit, a background process whose
 * output a reader thread gathers under a mutex and condition variable, and a thread that keeps
 * replacing a name with other kinds of file. Both runners build their argument and environment
 * vectors with ExecVectors before forking. Both also put the child in its own process group, so a
 * kill of the group reaches anything the child started.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarnix::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's with a unique suffix and creates the folder with mode 0700; it
  // writes into its argument, hence the copy into a NUL-terminated char buffer.
  std::string base = std::filesystem::temp_directory_path().string() + "/tarnix-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders made by a test removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Any failure sets ec, which is also the loop condition, so an error ends the walk; no error
    // leaves the destructor.
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The top folder gets its owner bits back after the walk; each successful call clears ec, so
  // remove_all still runs after a failed walk.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// The path comes from a macro that has to be defined when this file is compiled.
std::string workerBinary() { return TARNIX_WORKER_BIN; }

namespace {

// The argument and environment vectors of a program to start: this process's environment
// with the options' changes.
struct ExecVectors {
  // A variable given in options.env replaces the inherited one, nullopt erases it, and inherited
  // entries without '=' are dropped; the map also sorts the final environment by name. Everything
  // is built before fork, so the child only has to call dup2, setpgid, chdir, execve and _exit.
  ExecVectors(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
      if (v) env[k] = *v; else env.erase(k);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // The char pointers point into envStrings and argStrings, so those vectors must not grow
    // afterwards; copying is deleted because a copy's pointers would still lead into the source's
    // strings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  std::vector<std::string> envStrings, argStrings;
  std::vector<char*> envp, argv;
};

}  // namespace

ProcessOutput runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed program; the copies dup2 makes on 0, 1 and
  // 2 do not carry the flag, so only those survive execve.
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  ExecVectors exec(program, args, options);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child leads a new process group, so kill(-pid) at the deadline also reaches its
    // descendants.
    setpgid(0, 0);
    // Exit code 126 means the working folder could not be entered, 127 that execve failed; both
    // come back as an ordinary exitCode.
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) _exit(126);
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (!options.stdinText.empty()) {
    // Ignoring SIGPIPE makes a write to a child that has already exited fail with EPIPE instead of
    // ending the test process; the setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(inPipe[1], options.stdinText.data(), options.stdinText.size());
    (void)ignored;
  }
  // Closing the write end gives the child end-of-file on its standard input.
  close(inPipe[1]);

  ProcessOutput result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool outOpen = true, errOpen = true, killed = false;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // The 200 ms poll timeout lets the deadline check run even while the child prints nothing.
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool& open = i == 0 ? outOpen : errOpen;
      if (!open) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of file) or an error marks that stream closed; the loop ends only when
      // both streams are closed.
      if (r <= 0) {
        open = false;
        fds[i].fd = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    // The group is killed once; the loop then keeps reading until the pipes close, which happens
    // when every process holding them has died.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      killed = true;
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A killed child is reported the way a shell does: SIGKILL (9) gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessOutput runWorker(const std::vector<std::string>& args, const ProcessOptions& options) {
  return runProcess(workerBinary(), args, options);
}

std::unique_ptr<WatchedProcess> startWorker(const std::vector<std::string>& args, const ProcessOptions& options) {
  return std::make_unique<WatchedProcess>(workerBinary(), args, options);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

NameFlipper::Shape NameFlipper::file(std::string bytes) {
  return [bytes](const std::string& path) { writeFile(path, bytes); };
}

NameFlipper::Shape NameFlipper::folderWithFile(std::string name, std::string bytes, std::chrono::milliseconds hold) {
  // made lives in each copy of the lambda, so every Shape value counts its own calls; the folder
  // is held on the 2nd, 4th, 6th… time it is made.
  return [name, bytes, hold, made = 0](const std::string& path) mutable {
    std::error_code ignored;
    std::filesystem::create_directory(path, ignored);
    writeFile(path + "/" + name, bytes);
    if (++made % 2 == 0 && hold.count() > 0) std::this_thread::sleep_for(hold);
  };
}

NameFlipper::Shape NameFlipper::linkTo(std::string target) {
  return [target](const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_symlink(target, path, ignored);
  };
}

NameFlipper::Shape NameFlipper::folderLinkTo(std::string target) {
  return [target](const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directory_symlink(target, path, ignored);
  };
}

NameFlipper::Shape NameFlipper::fifo(unsigned mode) {
  // A failing mkfifo is ignored; the round still counts as a flip.
  return [mode](const std::string& path) { ::mkfifo(path.c_str(), mode); };
}

// This delegating constructor starts the thread before atEnd_ is set; only stop() reads atEnd_,
// after the join.
NameFlipper::NameFlipper(std::string path, std::string outside)
    : NameFlipper(path, {file("inside"), linkTo(outside), fifo()}) {
  // remove() takes a link itself rather than its target, so the following write creates a fresh
  // regular file instead of writing through to the outside file.
  atEnd_ = [this] {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    writeFile(path_, "inside");
  };
}

NameFlipper::NameFlipper(std::string path, std::vector<Shape> shapes)
    : path_(std::move(path)), shapes_(std::move(shapes)) {
  start();
}

void NameFlipper::start() {
  thread_ = std::thread([this] {
    // At least one shape is required, since kind wraps modulo shapes_.size().
    for (std::size_t kind = 0; !done_.load(); kind = (kind + 1) % shapes_.size()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
      shapes_[kind](path_);
      // flips_ counts finished rounds and can be read from another thread while the loop runs.
      ++flips_;
    }
  });
}

void NameFlipper::stop() {
  // After the first stop the thread is no longer joinable, so the destructor's call does nothing
  // and atEnd_ runs only once.
  if (!thread_.joinable()) return;
  done_ = true;
  thread_.join();
  if (atEnd_) atEnd_();
}

NameFlipper::~NameFlipper() { stop(); }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeScript(const std::string& path, const std::string& content) {
  writeFile(path, content);
  // Owner read/write/execute plus read and execute for group and others, i.e. mode 0755.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

WatchedProcess::WatchedProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  ExecVectors exec(program, args, options);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // There is no input pipe; standard input reads from /dev/null, so a child that reads it gets
    // end of file at once.
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    setpgid(0, 0);
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) _exit(126);
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  // Setting the group in the parent as well means kill(-pid_) cannot run before the group exists,
  // whichever process gets there first.
  setpgid(pid_, pid_);
  close(outPipe[1]);
  close(errPipe[1]);
  // The reader thread owns both read ends and reaps the child; the destructor joins it before
  // `this` goes away.
  reader_ = std::thread(&WatchedProcess::readOutput, this, outPipe[0], errPipe[0]);
}

WatchedProcess::~WatchedProcess() {
  // wait(0) only checks; a process still running has its group killed and gets up to 30 s to be
  // reaped.
  if (!wait(0)) {
    kill(-pid_, SIGKILL);
    wait(30);
  }
  if (reader_.joinable()) reader_.join();
}

void WatchedProcess::readOutput(int outFd, int errFd) {
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // A closed stream gets fd -1, which poll ignores.
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mutex_);
      if (r <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
      }
    }
    // Waiters are woken after every round, so waitForLine rechecks each new piece of output.
    changed_.notify_all();
  }
  close(outFd);
  close(errFd);
  int status = 0;
  // The child is reaped only after both pipes close, and exitCode_ is set under the same lock as
  // outputEnded_, so a wait() that returns a code means all output has been read.
  waitpid(pid_, &status, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  outputEnded_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  changed_.notify_all();
}

std::optional<std::string> WatchedProcess::waitForLine(const std::string& prefix, int timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  // Each wake rescans the whole output from the start and looks only at complete lines; the first
  // matching line wins, even one an earlier call already returned. For example, "ready 42\n" with
  // prefix "ready " gives "42".
  changed_.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] {
    std::size_t start = 0;
    while (start < out_.size()) {
      const std::size_t end = out_.find('\n', start);
      if (end == std::string::npos) break;
      // The length check keeps a match inside one line: compare() may otherwise read past the
      // line's '\n' into the next line.
      if (out_.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size()) {
        found = out_.substr(start + prefix.size(), end - start - prefix.size());
        return true;
      }
      start = end + 1;
    }
    // Ended output stops the wait without a match, leaving found as nullopt.
    return outputEnded_;
  });
  return found;
}

std::optional<int> WatchedProcess::wait(int timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] { return exitCode_.has_value(); });
  return exitCode_;
}

ProcessOutput WatchedProcess::finish(int timeoutSeconds) {
  if (!wait(timeoutSeconds)) {
    kill(-pid_, SIGKILL);
    wait(30);
  }
  ProcessOutput result;
  // -1 when the process was still not reaped 30 s after the kill.
  result.exitCode = wait(0).value_or(-1);
  result.out = out();
  result.err = err();
  return result;
}

void WatchedProcess::signal(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The signal is skipped once an exit code has been recorded.
  if (!exitCode_) kill(pid_, number);
}

std::string WatchedProcess::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string WatchedProcess::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

}  // namespace tarnix::test

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace tarnix::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Path of the tarnix-worker program built with the tests.
std::string workerBinary();

struct ProcessOutput {
  int exitCode = -1;  // 128 + signal when it was killed
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::string workingFolder;
  std::string stdinText;
  int timeoutSeconds = 60;
};

// Runs a program (no shell) and collects its output; kills it after the time limit.
ProcessOutput runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
// Runs the worker program.
ProcessOutput runWorker(const std::vector<std::string>& args, const ProcessOptions& options = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A thread that races the worker for a name, the way a task's program could: round after round
// it removes whatever stands at path (a link goes itself, never what it leads to) and makes the
// next of its shapes there, as fast as it can, until stop() or the end of the object.
class NameFlipper {
 public:
  using Shape = std::function<void(const std::string& path)>;
  // A regular file, a link to the file outside and a FIFO; at the end the name is left a
  // regular file.
  NameFlipper(std::string path, std::string outside);
  NameFlipper(std::string path, std::vector<Shape> shapes);
  ~NameFlipper();
  NameFlipper(const NameFlipper&) = delete;
  NameFlipper& operator=(const NameFlipper&) = delete;
  // The shapes: a regular file with bytes, a folder holding one such file (every other time it is
  // made it stays for hold, so that some operations get through), a link to a file or a folder,
  // a FIFO.
  static Shape file(std::string bytes);
  static Shape folderWithFile(std::string name, std::string bytes,
                              std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  static Shape linkTo(std::string target);
  static Shape folderLinkTo(std::string target);
  static Shape fifo(unsigned mode = 0600);

  // Ends the thread (once) and leaves the name as the constructor says.
  void stop();
  long flips() const { return flips_.load(); }

 private:
  void start();

  std::string path_;
  std::vector<Shape> shapes_;
  std::function<void()> atEnd_;
  std::atomic<bool> done_{false};
  std::atomic<long> flips_{0};
  std::thread thread_;
};

// Writes an executable script (mode 0755).
void writeScript(const std::string& path, const std::string& content);

// A program running in the background (no shell, its own process group, standard input
// empty), its standard output and error collected by a thread as they come.
// The destructor kills the whole group and waits for it.
class WatchedProcess {
 public:
  WatchedProcess(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until a line of standard output begins with prefix and returns the rest of
  // that line; nullopt when the output ends or the time is up first.
  std::optional<std::string> waitForLine(const std::string& prefix, int timeoutSeconds = 10);
  // Waits until the process has ended and its output is read; its exit code (128 + signal
  // when killed), or nullopt when the time is up first.
  std::optional<int> wait(int timeoutSeconds);
  // Waits until it ends, killing its group after timeoutSeconds; its exit code and output.
  ProcessOutput finish(int timeoutSeconds = 60);
  // Sends a signal to the process (not its group).
  void signal(int number);
  std::string out() const;
  std::string err() const;

 private:
  void readOutput(int outFd, int errFd);

  int pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outputEnded_ = false;
  std::optional<int> exitCode_;
};

// Starts the worker program in the background.
std::unique_ptr<WatchedProcess> startWorker(const std::vector<std::string>& args,
                                               const ProcessOptions& options = {});

}  // namespace tarnix::test

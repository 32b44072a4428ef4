// Sleep on Linux: the suspended time from the two kernel clocks, and a logind sleep lock held
// by a systemd-inhibit child.
//
// systemd-inhibit takes a "sleep:idle" lock in "block" mode and then runs its command, which
// first says so on its output and then waits forever. The lock lasts as long as the child:
// releasing kills it. The child runs in a process tree that ends with this process, also when
// this process is killed, so the lock never outlives the worker.
//
// Every attempt starts processes, so after a failed one the answer stands for a while, longer
// after each failure in a row (sleepHoldRetrySeconds): a machine without a login manager is not
// asked every pass. A release forgets the failures.

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/process_tree.h"
#include "platform/power.h"
#include "platform/process.h"

namespace tarnix::platform {
namespace {

constexpr const char* kTakenMarker = "tarnix-sleep-lock-taken";
// How long take() waits for the system's answer before it reports "starting".
constexpr int kAnswerWaitMs = 100;
constexpr size_t kOutputLimit = 4096;

std::int64_t clockNanoseconds(clockid_t id, bool& ok) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) {
    ok = false;
    return 0;
  }
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

std::string firstLine(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class InhibitorChild final : public SleepInhibitor {
 public:
  explicit InhibitorChild(std::string reason) : reason_(std::move(reason)) {}
  ~InhibitorChild() override { release(); }

  std::string take() override {
    if (!tree_) {
      if (!failure_.empty() && std::chrono::steady_clock::now() < retryAfter_) return failure_;
      std::string error = start();
      if (!error.empty()) return failed("unavailable: " + error);
    }
    return watch(kAnswerWaitMs);
  }

  void release() override {
    endChild();
    failure_.clear();
    failures_ = 0;
  }

 private:
  std::string failed(std::string status) {
    failure_ = status;
    retryAfter_ = std::chrono::steady_clock::now() + std::chrono::seconds(sleepHoldRetrySeconds(++failures_));
    return status;
  }

  void endChild() {
    if (tree_) tree_->stop(2000);
    tree_.reset();
    if (outputFd_ >= 0) close(outputFd_);
    outputFd_ = -1;
    output_.clear();
    taken_ = false;
  }

  // Starts systemd-inhibit; an explanation when it cannot be started.
  std::string start() {
    auto program = findProgram("systemd-inhibit");
    if (!program) return "systemd-inhibit is not installed";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe for systemd-inhibit (error " + std::to_string(errno) + ")";
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    detail::SpawnRequest request;
    request.path = *program;
    request.arguments = {"systemd-inhibit", "--what=sleep:idle", "--mode=block", "--who=Tarnix worker",
                         "--why=" + reason_, "/bin/sh", "-c",
                         std::string("echo ") + kTakenMarker + " && exec sleep infinity"};
    request.stdoutFd = fds[1];
    request.stderrFd = fds[1];
    auto tree = std::make_unique<detail::ProcessTree>();
    const int error = tree->start(request);
    close(fds[1]);
    if (error != 0) {
      close(fds[0]);
      return "cannot start systemd-inhibit (error " + std::to_string(error) + ")";
    }
    tree_ = std::move(tree);
    outputFd_ = fds[0];
    return {};
  }

  void readOutput() {
    char buffer[512];
    for (;;) {
      ssize_t n = read(outputFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (output_.size() < kOutputLimit) output_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits up to waitMs for the lock or the end of the child.
  std::string watch(int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      readOutput();
      if (!taken_ && output_.find(kTakenMarker) != std::string::npos) {
        taken_ = true;
        failures_ = 0;
      }
      if (tree_->wait(0)) {
        readOutput();
        std::string why = explanation();
        endChild();
        return failed("unavailable: " + why);
      }
      if (taken_) return "on";
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "starting";
      pollfd fds[2] = {{outputFd_, POLLIN, 0}, {tree_->endedFd(), POLLIN, 0}};
      poll(fds, 2, static_cast<int>(left.count()));
    }
  }

  // Why systemd-inhibit ended without holding the lock, from what it said.
  std::string explanation() const {
    const std::string said = firstLine(output_.substr(0, output_.find(kTakenMarker)));
    if (said.empty()) return "systemd-inhibit ended without taking the sleep lock";
    if (said.rfind("Failed to connect to bus", 0) == 0) return "the login manager is not reachable (" + said + ")";
    return "the login manager refused the sleep lock (" + said + ")";
  }

  std::string reason_;
  std::unique_ptr<detail::ProcessTree> tree_;
  int outputFd_ = -1;
  std::string output_;
  bool taken_ = false;
  std::string failure_;  // the answer of the last failed attempt
  int failures_ = 0;     // failed attempts in a row
  std::chrono::steady_clock::time_point retryAfter_;
};

}  // namespace

std::uint64_t suspendedSeconds() {
  bool ok = true;
  const std::int64_t boot = clockNanoseconds(CLOCK_BOOTTIME, ok);
  const std::int64_t awake = clockNanoseconds(CLOCK_MONOTONIC, ok);
  return ok ? suspendedSecondsBetween(boot, awake) : 0;
}

std::unique_ptr<SleepInhibitor> makeSleepInhibitor(const std::string& reason) {
  return std::make_unique<InhibitorChild>(reason);
}

}  // namespace tarnix::platform

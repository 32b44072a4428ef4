#pragma once

// A RunContext that keeps what a step reports, for the tests of the steps around a run.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runners/run_context.h"

namespace tarnix::test {

class RecordingContext : public RunContext {
 public:
  explicit RecordingContext(std::string folder = "") : folder_(std::move(folder)) {}
  void log(const std::string& stream, const std::string& line) override { add(stream + ": " + line); }
  void progress(std::int32_t percent, const std::string& note) override {
    add("progress: " + std::to_string(percent) + " " + note);
  }
  void running() override {}
  const std::atomic<bool>& cancelFlag() const override { return cancel; }
  std::string taskFolder() const override { return folder_; }
  std::string dataRoot() const override { return ""; }
  bool telemetry(const std::string&) override { return true; }

  bool has(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::atomic<bool> cancel{false};

 private:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string folder_;
};

}  // namespace tarnix::test

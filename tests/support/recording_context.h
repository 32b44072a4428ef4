#pragma once

// A RunContext that keeps every call made on it, for the tests of a run and of the steps
// around one. Calls may come from several threads.

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runners/run_context.h"

namespace tarnix::test {

class RecordingContext : public RunContext {
 public:
  explicit RecordingContext(std::string folder = "", std::string dataRoot = "")
      : folder_(std::move(folder)), dataRoot_(std::move(dataRoot)) {}

  void log(const std::string& stream, const std::string& line) override { add({Call::Log, stream, line, 0}); }
  void progress(std::int32_t percent, const std::string& note) override {
    add({Call::Progress, "", note, percent});
  }
  void running() override { add({Call::Running, "", "", 0}); }
  const platform::CancelFlag& cancelFlag() const override { return cancel; }
  std::string taskFolder() const override { return folder_; }
  std::string dataRoot() const override { return dataRoot_; }
  bool telemetry(const std::string& json) override {
    add({Call::Telemetry, "", json, 0});
    return acceptTelemetry(json);
  }

  // The log lines as (stream, line), in order.
  std::vector<std::pair<std::string, std::string>> logLines() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Call& c : snapshot()) {
      if (c.kind == Call::Log) out.emplace_back(c.stream, c.text);
    }
    return out;
  }
  // The progress reports as (percent, note), in order.
  std::vector<std::pair<int, std::string>> progressed() const {
    std::vector<std::pair<int, std::string>> out;
    for (const Call& c : snapshot()) {
      if (c.kind == Call::Progress) out.emplace_back(c.percent, c.text);
    }
    return out;
  }
  // The telemetry items, in order.
  std::vector<std::string> telemetryItems() const {
    std::vector<std::string> out;
    for (const Call& c : snapshot()) {
      if (c.kind == Call::Telemetry) out.push_back(c.text);
    }
    return out;
  }
  int runningCalls() const {
    std::vector<Call> calls = snapshot();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == Call::Running; }));
  }

  // Every call as one text: "log STREAM LINE", "progress PERCENT NOTE", "running", "telemetry JSON".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const Call& c : snapshot()) {
      switch (c.kind) {
        case Call::Log: out.push_back("log " + c.stream + " " + c.text); break;
        case Call::Progress: out.push_back("progress " + std::to_string(c.percent) + " " + c.text); break;
        case Call::Running: out.push_back("running"); break;
        case Call::Telemetry: out.push_back("telemetry " + c.text); break;
      }
    }
    return out;
  }
  // What a task log shows: "STREAM: LINE", "progress: PERCENT NOTE" and "telemetry: JSON".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Call& c : snapshot()) {
      switch (c.kind) {
        case Call::Log: out.push_back(c.stream + ": " + c.text); break;
        case Call::Progress: out.push_back("progress: " + std::to_string(c.percent) + " " + c.text); break;
        case Call::Running: break;
        case Call::Telemetry: out.push_back("telemetry: " + c.text); break;
      }
    }
    return out;
  }
  // One of lines().
  bool has(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Forgets every call so far.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  platform::CancelFlag cancel{false};
  // What telemetry() answers for an item; every item is taken unless a test says otherwise.
  std::function<bool(const std::string&)> acceptTelemetry = [](const std::string&) { return true; };

 private:
  struct Call {
    enum Kind { Log, Progress, Running, Telemetry } kind;
    std::string stream;
    std::string text;  // the line, note or item
    int percent;
  };
  void add(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<Call> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::string folder_;
  std::string dataRoot_;
};

}  // namespace tarnix::test

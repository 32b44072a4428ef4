#pragma once

// The task output line protocol: how a line that a task's program writes is
// sorted into log text, progress and telemetry.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runners/run_context.h"

namespace tarnix {

inline constexpr std::string_view kProgressPrefix = "::progress ";
inline constexpr std::string_view kTelemetryPrefix = "::telemetry ";

// "::progress " + integer percentage [+ " " + note]: the percentage clamped to
// 0..100 and the note. No value when the line is not a progress line.
std::optional<std::pair<std::int32_t, std::string>> parseProgressLine(std::string_view line);

enum class LineKind { Log, Progress, Telemetry };

struct ClassifiedLine {
  LineKind kind = LineKind::Log;
  std::string_view stream;   // for Log: the stream the line goes to
  std::int32_t percent = 0;  // for Progress
  std::string note;          // for Progress
  std::string_view payload;  // for Log: the whole line; for Telemetry: the JSON text
};

// Sorts one line of a stream ("stdout" or "stderr"). The views point into the
// arguments. Prefixes are recognised on "stdout" only.
ClassifiedLine classifyLine(std::string_view stream, std::string_view line);

// The line handler of a run: feeds every line of the task's program into a
// RunContext. Safe to call from both reader threads at once (as long as the
// RunContext is): the first line of either stream marks the task running.
class LineProtocol {
 public:
  explicit LineProtocol(RunContext& context) : context_(context) {}
  LineProtocol(const LineProtocol&) = delete;
  LineProtocol& operator=(const LineProtocol&) = delete;

  void handle(const std::string& stream, const std::string& line);
  void operator()(const std::string& stream, const std::string& line) { handle(stream, line); }

  // Whether `running` has been reported (a run that printed nothing reports it at the end).
  bool runningReported() const { return running_.load(); }

 private:
  RunContext& context_;
  std::atomic<bool> running_{false};
};

}  // namespace tarnix

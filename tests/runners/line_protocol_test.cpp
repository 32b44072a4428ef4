/*
 * Checks the task output line protocol from the bottom up. parseProgressLine turns a "::progress"
 * line into a clamped percent and a trimmed note, and classifyLine sorts one line of a stream into
 * log text, progress or telemetry. LineProtocol then passes each sorted line on to a run context.
 * A RecordingContext records every call as one string, so a test can compare the whole call
 * sequence, in which "running" comes once, before the first line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "recording_context.h"
#include "runners/line_protocol.h"

using namespace tarnix;

// The prefix must be exactly "::progress " at the very start of the line, and a leading "+" is
// refused. The number must fit a signed 64-bit integer: 9223372036854775807 clamps to 100, but one
// more is refused. Anything glued to the digits is dropped, so "12.5 parts" gives 12 with the note
// "parts", and "40\tno space" gives 40 with the note "space". The note is trimmed of spaces and a
// trailing "\r".
TEST(LineProtocol, ParseProgressLine) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::int32_t, std::string>> expected;
  } cases[] = {
      {"::progress 50 halfway there", std::make_pair(50, std::string("halfway there"))},
      {"::progress 50", std::make_pair(50, std::string())},
      {"::progress   75   the note  ", std::make_pair(75, std::string("the note"))},
      {"::progress 150", std::make_pair(100, std::string())},
      {"::progress -3", std::make_pair(0, std::string())},
      {"::progress 12.5 parts", std::make_pair(12, std::string("parts"))},
      {"::progress 0", std::make_pair(0, std::string())},
      {"::progress 100 done\r", std::make_pair(100, std::string("done"))},
      {"::progress 40\tno space", std::make_pair(40, std::string("space"))},  // number ends at the tab
      {"::progress 9223372036854775807", std::make_pair(100, std::string())},
      {"::progress -9223372036854775808", std::make_pair(0, std::string())},
      {"::progress 9223372036854775808", std::nullopt},
      {"::progress -9223372036854775809", std::nullopt},
      {"::progress abc", std::nullopt},
      {"::progress ", std::nullopt},
      {"::progress -", std::nullopt},
      {"::progress +5", std::nullopt},
      {"::Progress 50", std::nullopt},
      {"::progress50", std::nullopt},
      {"progress 50", std::nullopt},
      {" ::progress 50", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProgressLine(c.line), c.expected) << c.line;
}

// Only stdout lines are read as commands; on stderr even a well-formed one stays log text.
// Telemetry takes whatever follows "::telemetry ", whether or not it is an object. A bare
// "::telemetry" or an unparsable progress number falls back to log, with the whole line as the
// payload.
TEST(LineProtocol, ClassifyLine) {
  struct Case {
    std::string stream, line;
    LineKind kind;
    std::string payload;
  } cases[] = {
      {"stdout", "::progress 5 x", LineKind::Progress, ""},
      {"stdout", "::telemetry {\"a\":1}", LineKind::Telemetry, "{\"a\":1}"},
      {"stdout", "::telemetry [1]", LineKind::Telemetry, "[1]"},
      {"stdout", "::telemetry", LineKind::Log, "::telemetry"},
      {"stdout", "::point 1,2,3", LineKind::Log, "::point 1,2,3"},
      {"stdout", "::progress lots", LineKind::Log, "::progress lots"},
      {"stderr", "::progress 50", LineKind::Log, "::progress 50"},
      {"stderr", "::telemetry {}", LineKind::Log, "::telemetry {}"},
      {"stdout", "", LineKind::Log, ""},
  };
  for (const auto& c : cases) {
    ClassifiedLine r = classifyLine(c.stream, c.line);
    EXPECT_EQ(r.kind, c.kind) << c.stream << " " << c.line;
    EXPECT_EQ(r.payload, c.payload) << c.line;
    if (c.kind == LineKind::Log) {
      EXPECT_EQ(r.stream, c.stream);
    }
  }
  ClassifiedLine p = classifyLine("stdout", "::progress 42 nearly");
  EXPECT_EQ(p.percent, 42);
  EXPECT_EQ(p.note, "nearly");
}

namespace {

// The protocol's context: a task in "/task", telemetry items taken when they are JSON objects.
std::unique_ptr<test::RecordingContext> protocolContext() {
  auto context = std::make_unique<test::RecordingContext>("/task", "/data");
  // Only text starting with '{' is taken. The "not json" item in the handler test is therefore
  // refused by the context, even though classifyLine still labels it telemetry.
  context->acceptTelemetry = [](const std::string& json) { return !json.empty() && json[0] == '{'; };
  return context;
}

}  // namespace

TEST(LineProtocol, HandlerFeedsTheRunContext) {
  auto recorded = protocolContext();
  test::RecordingContext& context = *recorded;
  LineProtocol protocol(context);
  EXPECT_FALSE(protocol.runningReported());
  protocol("stdout", "hello");
  protocol("stderr", "::progress 10");
  protocol("stdout", "::progress 20 step");
  protocol("stdout", "::telemetry {\"t\":1}");
  protocol("stdout", "::telemetry not json");
  protocol("stdout", "::progress x");
  // A space after "::" makes this ordinary text, as the unparsable number does on the line above.
  protocol("stdout", ":: progress 5");
  EXPECT_TRUE(protocol.runningReported());
  std::vector<std::string> expected = {
      "running",
      "log stdout hello",
      "log stderr ::progress 10",
      "progress 20 step",
      "telemetry {\"t\":1}",
      "telemetry not json",  // the context drops it; nothing is logged
      "log stdout ::progress x",
      "log stdout :: progress 5",
  };
  EXPECT_EQ(context.calls(), expected);
}

// Two threads race to send the first line, each sending 200 lines on its own stream. The 400 log
// calls plus a single "running" make 401, so the running report is neither doubled nor lost, and
// no line is dropped.
TEST(LineProtocol, RunningOnceAcrossStreams) {
  auto recorded = protocolContext();
  test::RecordingContext& context = *recorded;
  LineProtocol protocol(context);
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) protocol("stdout", "a");
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) protocol("stderr", "b");
  });
  a.join();
  b.join();
  auto calls = context.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "running"), 1);
  EXPECT_EQ(calls.size(), 401u);
}

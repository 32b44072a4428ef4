/*
 * Sorts a block's output lines into progress reports, telemetry and plain log lines, and passes
 * each one to the run context. On stdout, a line with the progress prefix and an integer becomes a
 * percentage clamped to 0..100, with an optional note; a line with the telemetry prefix passes its
 * remainder on. Every other line, and every stderr line, is logged as it came. LineProtocol also
 * tells the context the run has started when its first line arrives.
 */
#include "runners/line_protocol.h"

#include <cstdint>
#include <limits>

namespace tarnix {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Optional "-", then decimal digits up to the first other character.
std::optional<std::int64_t> readInteger(std::string_view text) {
  text = trim(text);
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  size_t digitsStart = i;
  std::uint64_t magnitude = 0;
  // A negative number may reach one more than the largest int64, so -9223372036854775808 can be
  // read.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Testing before multiplying keeps magnitude*10+digit from overflowing; for example, the
    // positive text 9223372036854775808 fails at its last digit.
    if (magnitude > (limit - digit) / 10) return std::nullopt;  // beyond the 64-bit range
    magnitude = magnitude * 10 + digit;
  }
  // Text with no digits, such as "-" or "abc", is not a number; text after the digits is ignored,
  // so "42%" gives 42.
  if (i == digitsStart) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // That magnitude has no positive int64, so the minimum is returned directly instead of being
  // negated.
  if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::pair<std::int32_t, std::string>> parseProgressLine(std::string_view line) {
  if (line.substr(0, kProgressPrefix.size()) != kProgressPrefix) return std::nullopt;
  std::string_view rest = trim(line.substr(kProgressPrefix.size()));
  size_t space = rest.find(' ');
  // The number is the first word after the prefix, and the rest, trimmed, is the note.
  std::string_view number = space == std::string_view::npos ? rest : rest.substr(0, space);
  std::string_view note = space == std::string_view::npos ? std::string_view{} : trim(rest.substr(space + 1));
  auto value = readInteger(number);
  if (!value) return std::nullopt;
  // The value is clamped, so -5 gives 0 and 250 gives 100.
  std::int64_t percent = *value < 0 ? 0 : (*value > 100 ? 100 : *value);
  return std::make_pair(static_cast<std::int32_t>(percent), std::string(note));
}

ClassifiedLine classifyLine(std::string_view stream, std::string_view line) {
  ClassifiedLine result;
  result.stream = stream;
  result.payload = line;
  if (stream != "stdout") return result;
  if (auto progress = parseProgressLine(line)) {
    result.kind = LineKind::Progress;
    result.percent = progress->first;
    result.note = std::move(progress->second);
    // A progress line carries no payload; its content lives in percent and note.
    result.payload = {};
    return result;
  }
  if (line.substr(0, kTelemetryPrefix.size()) == kTelemetryPrefix) {
    result.kind = LineKind::Telemetry;
    result.payload = line.substr(kTelemetryPrefix.size());
  }
  return result;
}

void LineProtocol::handle(const std::string& stream, const std::string& line) {
  // The relaxed load skips the atomic exchange on every later line, and the exchange lets only one
  // caller report the run as started.
  if (!running_.load(std::memory_order_relaxed) && !running_.exchange(true)) context_.running();
  // Most lines are plain text: skip the parsing for lines that cannot be protocol lines.
  if (stream != "stdout" || line.size() < 2 || line[0] != ':' || line[1] != ':') {
    context_.log(stream, line);
    return;
  }
  ClassifiedLine c = classifyLine(stream, line);
  switch (c.kind) {
    case LineKind::Progress:
      context_.progress(c.percent, c.note);
      break;
    case LineKind::Telemetry:
      context_.telemetry(std::string(c.payload));  // kept only when it is a JSON object
      break;
    case LineKind::Log:
      // A stdout line starting with "::" that matches neither prefix is logged as it came.
      context_.log(stream, line);
      break;
  }
}

}  // namespace tarnix

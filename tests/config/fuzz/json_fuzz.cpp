// libFuzzer target: the capped JSON reader, which reads every JSON text the worker takes in.
// A text it accepts must write back as compact and pretty JSON that reads again to the same
// compact text; a text it refuses must say why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarnix::fuzz::textOf(data, size);
  Json::Value value;
  std::string error;
  if (!tarnix::parseJson(text, value, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (tarnix::countJsonValues(text, tarnix::kMaxJsonValues + 1) > tarnix::kMaxJsonValues) std::abort();
  const std::string compact = tarnix::toCompactJson(value);
  for (const std::string& written : {compact, tarnix::toPrettyJson(value)}) {
    Json::Value again;
    if (!tarnix::parseJson(written, again, &error)) std::abort();
    if (tarnix::toCompactJson(again) != compact) std::abort();
  }
  return 0;
}

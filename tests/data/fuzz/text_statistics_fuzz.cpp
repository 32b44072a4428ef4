// libFuzzer target: line statistics of any bytes, fed in pieces, against the line-by-line
// reference. The first two bytes choose table or log, the budget and the piece size. Built and
// run by `make fuzz` (clang).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/file_kinds.h"
#include "text_reference.h"

using tarnix::data::TextStatistics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool table = (data[0] & 1) != 0;
  const char delimiter = (data[0] & 2) != 0 ? '\t' : ',';
  const std::uint64_t budget = 1 + (data[0] >> 2) * 16 + data[1];
  const std::size_t piece = 1 + data[1] % 17;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  TextStatistics statistics(table ? TextStatistics::Mode::Table : TextStatistics::Mode::Log, delimiter, budget);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!statistics.feed(text.data() + at, std::min(piece, text.size() - at))) break;
  }
  statistics.finish();

  const auto expected = tarnix::test::referenceStatistics(text, table, delimiter, budget);
  if (statistics.lines() != expected.lines || statistics.truncated() != expected.truncated ||
      statistics.head() != expected.head || statistics.hasColumns() != expected.hasColumns ||
      statistics.columns() != expected.columns) {
    std::abort();
  }
  if (statistics.head().size() > 6 * (tarnix::data::kHeadLineBytes + 1) ||
      statistics.columns().size() > tarnix::data::kMaxColumns) {
    std::abort();
  }
  Json::Value meta(Json::objectValue);
  statistics.addTo(meta);
  if (meta.isMember("head") && !tarnix::data::isValidUtf8(meta["head"].asString())) std::abort();
  for (const Json::Value& column : meta["columns"]) {
    if (!tarnix::data::isValidUtf8(column.asString())) std::abort();
  }
  return 0;
}

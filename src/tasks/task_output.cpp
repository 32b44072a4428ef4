/*
 * Helpers the built-in tasks share: a flushed progress line, rounding to three decimals, a sorting
 * 95th percentile, and a JSON list of the landings with the largest error. Also joining folder and
 * file names through the UTF-8 path functions, writing a whole file, and printf-style formatting
 * into a string. The functions keep no state.
 */
#include "tasks/task_output.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <filesystem>
#include "config/text.h"
#include "platform/utf8_path.h"

namespace tarnix::tasks {

void printProgress(std::FILE* out, int percent, const std::string& note) {
  std::fprintf(out, "::progress %d %s\n", percent, note.c_str());
  std::fflush(out);
}

double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

double percentile95(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: for 10 values, ceil(9.5) = 10 gives position 9, the largest; for one value,
  // ceil(0.95) = 1 gives position 0.
  double rank = std::ceil(0.95 * static_cast<double>(values.size()));
  std::size_t position = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return values[std::min(position, values.size() - 1)];
}

Json::Value worstLandings(std::vector<Landing> landings, std::size_t limit) {
  // The vector is taken by value, so sorting reorders only this copy; std::sort is not stable, so
  // landings with equal error come out in no set order.
  std::sort(landings.begin(), landings.end(), [](const Landing& a, const Landing& b) { return a.error > b.error; });
  Json::Value worst(Json::arrayValue);
  for (std::size_t i = 0; i < landings.size() && i < limit; ++i) {
    Json::Value item(Json::objectValue);
    item["scenario"] = Json::Int64(landings[i].scenario);
    item["error_m"] = round3(landings[i].error);
    item["wind_ms"] = round3(landings[i].wind);
    item["pad_speed_ms"] = round3(landings[i].padSpeed);
    worst.append(item);
  }
  return worst;
}

std::string pathIn(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return platform::utf8FromPath(platform::pathFromUtf8(folder) / platform::pathFromUtf8(name));
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::FILE* f = platform::openFile(path, "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[256];
  va_list copy;
  va_copy(copy, args);
  // The first pass prints through a copy, because a va_list is used up once it is read; args stays
  // unread for the second pass when the text does not fit in 256 bytes.
  int length = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string result;
  if (length < 0) {
    va_end(args);
    return result;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(length));
  } else {
    // One extra byte for the NUL that vsnprintf writes: a 300-character text needs 301 bytes, and
    // the string is then cut back to 300.
    result.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(result.data(), result.size(), fmt, args);
    result.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  return result;
}

}  // namespace tarnix::tasks

#pragma once

// Small pieces shared by the built-in tasks: output lines, rounding and
// the number readers they use on their own files (config/text.h).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "config/text.h"

namespace tarnix::tasks {

// Writes "::progress PERCENT NOTE" and a line feed, then flushes.
void printProgress(std::FILE* out, int percent, const std::string& note);

// round(v * 1000) / 1000, halves away from zero.
double round3(double value);

// The 95th percentile: ascending order, the value at min(ceil(0.95 n) - 1, n - 1); 0 when empty.
// The values are sorted in place.
double percentile95(std::vector<double>& values);

// The header line of a landing sweep's results.csv, also the combined all-results.csv.
inline constexpr const char* kSweepCsvHeader =
    "scenario,wind_ms,gust_ms,gust_hz,pad_speed_ms,start_offset_m,noise_m,error_m,rel_speed_ms,time_s,"
    "success_rate,worst_error_m\n";

// One scenario's landing as the "worst" lists of the sweep's summaries show it.
struct Landing {
  std::int64_t scenario = 0;
  double error = 0;
  double wind = 0;
  double padSpeed = 0;
};

// The first `limit` landings by descending error, as a JSON array of
// {"scenario", "error_m", "wind_ms", "pad_speed_ms"} with the numbers rounded to 3 decimals.
Json::Value worstLandings(std::vector<Landing> landings, std::size_t limit);

// Joins a folder and a file name; an empty folder means the current folder.
std::string pathIn(const std::string& folder, const std::string& name);

// Writes text as the whole file (bytes as given); nothing when the file cannot be opened.
void writeTextFile(const std::string& path, const std::string& text);

// printf into a std::string.
std::string format(const char* fmt, ...);

}  // namespace tarnix::tasks

#pragma once

// Small pieces shared by the built-in tasks: output lines, rounding and
// the number readers they use on their own files (config/text.h).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/text.h"

namespace tarnix::tasks {

// Writes "::progress PERCENT NOTE" and a line feed, then flushes.
void printProgress(std::FILE* out, int percent, const std::string& note);

// round(v * 1000) / 1000, halves away from zero.
double round3(double value);

// The 95th percentile: ascending order, the value at min(ceil(0.95 n) - 1, n - 1); 0 when empty.
// The values are sorted in place.
double percentile95(std::vector<double>& values);


// Joins a folder and a file name; an empty folder means the current folder.
std::string pathIn(const std::string& folder, const std::string& name);

// printf into a std::string.
std::string format(const char* fmt, ...);

}  // namespace tarnix::tasks

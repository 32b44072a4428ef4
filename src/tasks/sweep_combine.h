#pragma once

// Sweep combine: merges the result files of a landing sweep split over
// several tasks into one table and a summary (JSON and Markdown).

#include <cstdio>
#include <string>

namespace tarnix::tasks {

struct CombineOptions {
  std::string inputs = "inputs";  // searched recursively for results.json and results.csv
  std::string folder;             // where the outputs go; empty means the current folder
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Returns 0 after writing all-results.csv, summary.json and summary.md;
// 2 when no task result was found (nothing is written then).
int runSweepCombine(const CombineOptions& options);

}  // namespace tarnix::tasks

#pragma once
// The two sides of the end-to-end checks that a distributed landing sweep gives the rows of one
// task sweeping every scenario: the combined rows the server stored, and the single task's rows.

#include <string>

namespace tarnix::test {

// The combine step's "all-results.csv" as the development server stored it below its state
// folder's "jobs", or "" when there is none.
std::string combinedSweepRows(const std::string& serverState);

struct SweepShape {
  int scenarios = 0;
  int seed = 0;
  int windMax = 0;
  int trials = 0;
};

// The rows the development build writes when one task sweeps every scenario of the shape. A
// task that does not end with 0 fails the calling test and gives "".
std::string oneTaskSweepRows(const SweepShape& shape);

}  // namespace tarnix::test

/*
 * Gathers the two row sets an end-to-end sweep check compares: the combined CSV found by walking
 * the server's stored jobs, and the CSV written by a single worker task that sweeps every scenario
 * in a fresh folder.
 */
#include "sweep_rows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace tarnix::test {

std::string combinedSweepRows(const std::string& serverState) {
  std::string combined;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(serverState + "/jobs")) {
    // If several "all-results.csv" files exist, the one the walk visits last wins, and the walk
    // order is unspecified.
    if (entry.path().filename() == "all-results.csv") combined = readFile(entry.path().string());
  }
  return combined;
}

std::string oneTaskSweepRows(const SweepShape& shape) {
  TempDir single;
  ProcessOptions inSingle;
  inSingle.workingFolder = single.path();
  const ProcessOutput whole =
      runWorker({"task", "sweep", "--index", "0", "--count", "1", "--scenarios", std::to_string(shape.scenarios),
                 "--seed", std::to_string(shape.seed), "--wind-max", std::to_string(shape.windMax), "--trials",
                 std::to_string(shape.trials)},
                inSingle);
  if (whole.exitCode != 0) {
    ADD_FAILURE() << "the single sweep task ended with " << whole.exitCode << ": " << whole.err;
    return "";
  }
  return readFile(single.file("results.csv"));
}

}  // namespace tarnix::test

// The development server's block jobs with a real worker: the block of its README, run in two
// tasks over a folder of files that the worker downloads as the block's dataset.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_support.h"

using namespace tarnix::test;

namespace fs = std::filesystem;

namespace {

// The block shown in tools/devserver/README.md, taken from there.
std::string readmeBlock() {
  // The README is read from the source tree named by the TARNIX_SOURCE_DIR environment variable,
  // so the test always runs the block the README actually shows.
  const std::string readme = readFile(std::string(getenv("TARNIX_SOURCE_DIR")) + "/tools/devserver/README.md");
  const std::string start = "```python\n";
  const std::size_t from = readme.find(start);
  // The closing fence is searched for only after the opening marker. The block is therefore the
  // text between the first "```python\n" and the next "```", and any later python blocks are
  // ignored.
  const std::size_t to = readme.find("```", from + start.size());
  // If either fence is missing, the result is an empty string, which the test's ASSERT_FALSE turns
  // into a failure.
  if (from == std::string::npos || to == std::string::npos) return "";
  // The length runs from just past the marker to the closing fence. For example, with from = 100
  // and a 10-character marker, a closing fence at 160 gives substr(110, 50).
  return readme.substr(from + start.size(), to - from - start.size());
}

}  // namespace

TEST(DevServerBlocks, ReadmeBlockRunsOnAPairedWorker) {
  TempDir dir;
  const std::string block = readmeBlock();
  ASSERT_FALSE(block.empty());
  // The block is pinned at five newline-terminated lines, so a README edit that changes its length
  // fails here and prints the block.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 5) << block;
  writeFile(dir.file("count.py"), block);
  // Three files, one of them in a subfolder. The expected "3 files" counts and the "sub/b.jpg"
  // progress line below depend on this layout.
  fs::create_directories(dir.file("photos/sub"));
  writeFile(dir.file("photos/a.jpg"), "aa");
  writeFile(dir.file("photos/sub/b.jpg"), "bbb");
  writeFile(dir.file("photos/c.jpg"), "c");

  const std::string state = dir.file("state");
  // With --exit-when-done the server ends once both tasks are done. Its exit, awaited below, is
  // what marks the jobs as finished.
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--block", dir.file("count.py"), "--block-tasks", "2",
                                               "--block-dataset", dir.file("photos"), "--exit-when-done"});
  const std::string code = server.waitForLine("Pairing code: ").value_or("");
  const std::string address = server.waitForLine("Address: ").value_or("");
  const std::string ca = server.waitForLine("CA file: ").value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  EXPECT_NE(server.out().find("Job: block " + dir.file("count.py") + " in 2 task(s)\n"), std::string::npos);

  ProcessOptions options;
  // HOME points at the temp folder and XDG_CONFIG_HOME is given as nullopt, so the worker's setup
  // comes from the paths passed explicitly below.
  options.env["HOME"] = dir.path();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  const std::string config = dir.file("worker/config/worker.json");
  const ProcessOutput paired = runWorker({"pair", code, "--server", address, "--ca-bundle", ca, "--config", config,
                                          "--data-folder", dir.file("worker/data")},
                                         options);
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  // The worker keeps running until it is signalled. The test waits on the server rather than on
  // the worker.
  WatchedProcess worker(workerBinary(), {"run", "--config", config}, options);
  const std::optional<int> serverExit = server.wait(180);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*serverExit, 0) << server.out() << worker.err();
  // The worker is stopped only after the server has ended, and a stop by SIGTERM must exit with 0.
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(60).value_or(-1), 0) << worker.err();

  // Each task counted the dataset's files and reported its progress file by file.
  std::vector<std::string> counts;
  // The count.txt files are looked for anywhere under the jobs folder, since the job and task
  // folder ids are not fixed by this test.
  for (const auto& entry : fs::recursive_directory_iterator(state + "/jobs")) {
    if (entry.path().filename() == "count.txt") counts.push_back(readFile(entry.path().string()));
  }
  // Sorting makes the comparison independent of the order in which the directory iterator meets
  // the two tasks' folders.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::string>{"3 files, task 0\n", "3 files, task 1\n"})) << server.out();
  // The 100% line naming "sub/b.jpg" shows that progress is reported with paths relative to the
  // dataset folder.
  EXPECT_NE(server.out().find(": 100% sub/b.jpg\n"), std::string::npos) << server.out();
  EXPECT_NE(server.out().find("Result: "), std::string::npos) << server.out();
}

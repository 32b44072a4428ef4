// The development server's dataset scans with a real worker: scans queued on its command line,
// what arrived kept in the state folder and summed up as the server prints it.

#include <gtest/gtest.h>

#include <filesystem>

#include "devserver_worker.h"
#include "scan_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

TEST(DevServerScans, ScansQueuedOnTheCommandLine) {
  TempDir dir;
  const std::string state = dir.file("state");
  const std::string shared = dir.file("shared");
  // A 64×48 PNG header followed by 20 zero bytes; the whole file is later expected back byte for
  // byte as the scan's preview.
  const std::string image = png(64, 48) + std::string(20, '\0');
  fs::create_directories(shared + "/sub");
  writeFile(shared + "/photo.png", image);
  writeFile(shared + "/notes.txt", "one\ntwo\n");
  writeFile(shared + "/sub/table.csv", "a,b\n1,2\n");
  writeFile(shared + "/sub/skip.txt", "x");

  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--data-folder", shared, "--scan", "1", "--scan",
                                               "1:sub:*.csv", "--scan", "1:notes.txt", "--exit-when-done"});
  const std::string code = server.waitForLine("Pairing code: ").value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  EXPECT_NE(server.out().find("Scan 2: data folder 1, subfolder sub, files matching *.csv\n"), std::string::npos)
      << server.out();

  ASSERT_NO_FATAL_FAILURE(runDataWorkerUntilServerEnds(server, code, dir, state, shared));

  const std::string out = server.out();
  const std::string records = state + "/data/scans/1/files.jsonl";
  // Scan 1 sees all four files: the image plus notes.txt (8), table.csv (8) and skip.txt (1)
  // bytes. Both .txt files count as kind log, which gives "log 2", and only the PNG produces a
  // preview, so the preview bytes equal image.size().
  EXPECT_NE(out.find("scan 1: done: 4 file(s), " + std::to_string(image.size() + 8 + 8 + 1) +
                     " bytes in 2 batch(es); kinds: image 1, log 2, table 1; 1 preview(s), " +
                     std::to_string(image.size()) + " bytes; records in " + records + "\n"),
            std::string::npos)
      << out;
  // Scan 2 looks only in sub and only at *.csv, so skip.txt is left out: one table file of 8 bytes
  // and no previews.
  EXPECT_NE(out.find("scan 2: done: 1 file(s), 8 bytes in 1 batch(es); kinds: table 1; 0 preview(s), 0 bytes"),
            std::string::npos)
      << out;
  // Scan 3 names a path that exists but is a file, and the scan reports it as a folder that does
  // not exist.
  EXPECT_NE(out.find("scan 3: failed: The folder " + shared + "/notes.txt does not exist on this machine"),
            std::string::npos)
      << out;
  EXPECT_EQ(readFile(state + "/data/scans/1/previews/photo.png"), image);
  const std::string lines = readFile(records);
  // Record paths are relative to the data folder and use a forward slash even for files in
  // subfolders.
  EXPECT_NE(lines.find(R"("path":"sub/table.csv")"), std::string::npos) << lines;
  // The image metadata appears as compact JSON with its keys in sorted order, and the dimensions
  // come from the PNG header.
  EXPECT_NE(lines.find(R"("meta":{"format":"png","height":48,"width":64})"), std::string::npos) << lines;
}

// Each argument list has an unusable --scan: no data folder listed at all, folder 2 when only
// folder 1 exists, and an id that is not a number. Each must exit with code 2 and name --scan on
// stderr.
TEST(DevServerScans, ScanOptionsNeedAListedDataFolder) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--scan", "1"},
                                               {"--data-folder", dir.path(), "--scan", "2"},
                                               {"--data-folder", dir.path(), "--scan", "one"}}) {
    std::vector<std::string> all = {"--state", dir.file("state")};
    all.insert(all.end(), args.begin(), args.end());
    const ProcessOutput r = runProcess(TARNIX_DEVSERVER_BIN, all, {{}, "", "", 10});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--scan"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tarnix::test

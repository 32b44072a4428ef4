// The development server's data folders and transfers with a real worker: a file fetched into
// the state folder, one stored and one deleted in the shared folder, each printed as it happens.

#include <gtest/gtest.h>

#include <filesystem>

#include "devserver_worker.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

// Four transfers are queued and numbered 1 to 4 in order: a get of an existing shared file, a put
// from a local file, a put with no source file, and a delete. --exit-when-done lets the server end
// once all four are handled, which is what the helper waits for.
TEST(DevServerData, TransfersQueuedOnTheCommandLine) {
  TempDir dir;
  const std::string state = dir.file("state");
  const std::string shared = dir.file("shared");
  fs::create_directories(shared + "/notes");
  writeFile(shared + "/notes/today.txt", "a note from the worker's machine");
  writeFile(shared + "/old/stale.txt", "stale");
  writeFile(dir.file("upload.txt"), "a file from the server");

  WatchedProcess server(TARNIX_DEVSERVER_BIN,
                        {"--state", state, "--data-folder", shared, "--transfer", "get:notes/today.txt", "--transfer",
                         "put:inbox/from-server.txt=" + dir.file("upload.txt"), "--transfer", "put:inbox/hello.txt",
                         "--transfer", "delete:old/stale.txt", "--exit-when-done"});
  // An empty code means the pairing line never appeared; both output streams are printed to show
  // why.
  const std::string code = server.waitForLine("Pairing code: ").value_or("");
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  EXPECT_NE(server.out().find("Data folder 1: " + shared + "\n"), std::string::npos) << server.out();
  EXPECT_NE(server.out().find("Transfer 2: put inbox/from-server.txt (from " + dir.file("upload.txt") + ")\n"),
            std::string::npos);

  ASSERT_NO_FATAL_FAILURE(runDataWorkerUntilServerEnds(server, code, dir, state, shared));

  const std::string out = server.out();
  // A fetched file lands under state/data/transfers/<id>/ with its base name; 32 is the byte
  // length of the note written above.
  EXPECT_EQ(readFile(state + "/data/transfers/1/today.txt"), "a note from the worker's machine");
  EXPECT_NE(out.find("transfer 1 (get notes/today.txt): received 32 bytes into " + state +
                     "/data/transfers/1/today.txt\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("transfer 1 (get notes/today.txt): done (32 bytes)\n"), std::string::npos) << out;
  EXPECT_EQ(readFile(shared + "/inbox/from-server.txt"), "a file from the server");
  // Transfer 3 gave no source file, so the server writes its own fixed text, which is 42 bytes
  // long.
  EXPECT_EQ(readFile(shared + "/inbox/hello.txt"), "Written by the Tarnix development server.\n");
  EXPECT_NE(out.find("transfer 3 (put inbox/hello.txt): done (42 bytes)\n"), std::string::npos) << out;
  // The test expects the folder old to be gone, not only the file stale.txt inside it.
  EXPECT_FALSE(fs::exists(shared + "/old"));
  EXPECT_NE(out.find("transfer 4 (delete old/stale.txt): done\n"), std::string::npos) << out;
}

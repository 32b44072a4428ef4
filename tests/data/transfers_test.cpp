// Transfers of real files over TLS to and from the fake platform: get, put and delete, their
// failures, the requests they refuse and the symbolic links they never follow out.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/json.h"
#include "log/log.h"
#include "transfer_fixture.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

// Error text for a download whose byte count differs from the announced size; failure cases
// compare it as a prefix.
const std::string kWhole = "The file did not arrive whole.";

// rfind with position 0 is a prefix test, so any name starting ".tarnix-part-" at any depth
// counts.
bool hasTemporaryFiles(const std::string& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".tarnix-part-", 0) == 0) return true;
  }
  return false;
}

// A sparse file with a marker at a few offsets.
void writeSparse(const std::string& path, std::uint64_t size) {
  { std::ofstream create(path, std::ios::binary); }
  // The file is extended without writing the bytes in between, so very large test files are cheap
  // to create.
  fs::resize_file(path, size);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  // Each marker is 'A' plus its offset modulo 26; for size 100 the offsets are 0, 57 and 99,
  // holding 'A', 'F' and 'V'.
  for (std::uint64_t at : {std::uint64_t(0), size / 2 + 7, size - 1}) {
    out.seekp(static_cast<std::streamoff>(at));
    out.put(static_cast<char>('A' + at % 26));
  }
}

void expectMarkers(const std::string& path, std::uint64_t size) {
  // The size is asserted first so the marker reads never land past the end.
  ASSERT_EQ(fs::file_size(path), size);
  std::ifstream in(path, std::ios::binary);
  for (std::uint64_t at : {std::uint64_t(0), size / 2 + 7, size - 1}) {
    in.seekg(static_cast<std::streamoff>(at));
    EXPECT_EQ(in.get(), 'A' + static_cast<int>(at % 26)) << "offset " << at;
  }
}

Json::Value request(std::int64_t id, const std::string& op, const std::string& path, int folder,
                    std::uint64_t size = 0) {
  Json::Value r(Json::objectValue);
  r["id"] = Json::Int64(id);
  r["op"] = op;
  r["path"] = path;
  r["folder"] = folder;
  // A size of 0 leaves the field out, which is how the "none announced" case sends a put without a
  // size.
  if (size > 0) r["size"] = Json::UInt64(size);
  return r;
}

void expectFailure(const Json::Value& finish, const std::string& error, std::uint64_t size = 0) {
  EXPECT_EQ(finish["ok"], false);
  EXPECT_EQ(finish["error"], error);
  // Failed transfers still carry a size; it defaults to 0 here.
  EXPECT_EQ(finish["size"].asUInt64(), size);
}

void expectSuccess(const Json::Value& finish, std::uint64_t size) {
  EXPECT_EQ(finish["ok"], true) << finish["error"].asString();
  // A success must have no error member at all, not just an empty one.
  EXPECT_FALSE(finish.isMember("error"));
  EXPECT_EQ(finish["size"].asUInt64(), size);
}

TEST_F(TransferTest, GetSendsTheFileAndReportsItsSize) {
  fs::create_directories(share + "/data");
  writeFile(share + "/data/a.txt", "hello");
  writeFile(readOnly + "/b.txt", "read me");
  // Debug logging into a file lets the end of the test check the lines written for each outcome.
  Log::setThreshold(Log::DEBUG);
  Log::setFile(dir.file("worker.log"));

  Json::Value finish = run(request(5, "get", "data/a.txt", 1));
  expectSuccess(finish, 5);
  EXPECT_EQ(finish["_path"], api("/data/transfers/5/finish"));
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(content(5))), "hello");
  EXPECT_TRUE(server.upload(fake::FakePlatform::uploadKey(content(5)))->complete);

  expectSuccess(run(request(6, "get", "b.txt", 2)), 7);  // reading a read-only folder is fine
  // A missing file is refused with its full path on this machine.
  expectFailure(run(request(7, "get", "data/none.txt", 1)),
                "The file is not on this machine any more: " + share + "/data/none.txt");
  // Asking for a folder gives the same message as a missing file.
  expectFailure(run(request(8, "get", "data", 1)), "The file is not on this machine any more: " + share + "/data");

  // The server refuses the content: the finish report still names the size.
  server.always("POST", content(9), fake::Reply::error(400, "too_big", "The file is too large for this dataset."));
  // The 400 reply from the content POST becomes the finish error, and the size of the file read,
  // 5, is still reported.
  expectFailure(run(request(9, "get", "data/a.txt", 1)), "The file is too large for this dataset.", 5);

  // The log settings changed above are reset before the file is read.
  Log::setFile("");
  Log::setThreshold(Log::INFO);
  const std::string log = readFile(dir.file("worker.log"));
  // Successes are logged at DEBUG with "done"; failures at WARN with their message, WARN padded to
  // the width of DEBUG.
  EXPECT_NE(log.find("DEBUG Transfer get data/a.txt done\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  Transfer get data/none.txt: The file is not on this machine any more: "), std::string::npos);
}

TEST_F(TransferTest, PutStoresTheFileThroughATemporaryFileBesideIt) {
  serve(6, fake::Reply::text(200, "new content", "application/octet-stream"));
  // The announced size 11 matches "new content", and the missing folders in/deep are made for it.
  expectSuccess(run(request(6, "put", "in/deep/b.txt", 1, 11)), 11);
  EXPECT_EQ(readFile(share + "/in/deep/b.txt"), "new content");
  EXPECT_FALSE(hasTemporaryFiles(share));

  // An existing file is replaced; a temporary file left by an interrupted put is replaced too.
  writeFile(share + "/c.txt", "old");
  writeFile(share + "/.tarnix-part-7", "left over");
  serve(7, fake::Reply::text(200, "newer", "application/octet-stream"));
  // 3 ("old") + 9 (the leftover temporary file) + 11 (b.txt) = 23 bytes, counted with the leftover
  // still there.
  EXPECT_EQ(sizes.size(share, 300), 3u + 9u + 11u);
  expectSuccess(run(request(7, "put", "c.txt", 1, 5)), 5);
  EXPECT_EQ(readFile(share + "/c.txt"), "newer");
  EXPECT_FALSE(hasTemporaryFiles(share));
  // Expected 28 although the folder now holds 16 bytes: the cache only grows by the 5 bytes
  // stored, and the replaced 3 and removed 9 are not taken off.
  EXPECT_EQ(sizes.cached(share), 3u + 9u + 11u + 5u);  // the stored size is added to the cache
}

// A link planted at the temporary file's name is removed itself; the download goes into a file
// created exclusively in its place.
TEST_F(TransferTest, PutNeverWritesThroughALinkAtItsTemporaryName) {
  // The temporary name carries the transfer id, so id 8 uses ".tarnix-part-8", and the link sits
  // exactly there.
  fs::create_symlink(outside + "/secret.txt", share + "/.tarnix-part-8");
  serve(8, fake::Reply::text(200, "fresh", "application/octet-stream"));
  expectSuccess(run(request(8, "put", "f.txt", 1, 5)), 5);
  EXPECT_EQ(readFile(share + "/f.txt"), "fresh");
  EXPECT_FALSE(fs::is_symlink(share + "/f.txt"));
  EXPECT_EQ(readFile(outside + "/secret.txt"), "secret");
  // symlink_status does not follow the link, so a dangling link left behind would still be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(share + "/.tarnix-part-8")));
}

TEST_F(TransferTest, FailedPutsLeaveNoTemporaryFileAndKeepTheTargetWhole) {
  struct Case {
    std::string name;
    fake::Reply reply;
    std::uint64_t size;
    std::string error;
  };
  // 100000 bytes, of which the truncated reply below delivers 50000 before the connection ends.
  const std::string big(100000, 'x');
  const std::vector<Case> cases = {
      {"fewer bytes", fake::Reply::text(200, "abc", "application/octet-stream"), 10, kWhole},
      {"more bytes", fake::Reply::text(200, "abcdefghijkl", "application/octet-stream"), 5, kWhole},
      {"bytes where none were announced", fake::Reply::text(200, "abc", "application/octet-stream"), 0, kWhole},
      {"far more bytes", fake::Reply::text(200, std::string(4 << 20, 'm'), "application/octet-stream"), 10, kWhole},
      {"dropped halfway", fake::Reply::truncated(200, big, 50000), big.size(), "Download from Tarnix failed: "},
      {"refused", fake::Reply::error(410, "gone", "The upload was withdrawn."), 5,
       "Download from Tarnix failed: The upload was withdrawn."},
      {"no answer", fake::Reply::drop(), 5, "Download from Tarnix failed: "},
  };
  writeFile(share + "/keep.txt", "original");
  const auto before = snapshot();
  std::int64_t id = 40;
  for (const auto& c : cases) {
    serve(++id, c.reply);
    const Json::Value finish = run(request(id, "put", "keep.txt", 1, c.size));
    EXPECT_EQ(finish["ok"], false) << c.name;
    // Only the prefix is compared, since network failures add system text after "Download from
    // Tarnix failed: ".
    EXPECT_EQ(finish["error"].asString().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(readFile(share + "/keep.txt"), "original") << c.name;
    // The snapshot includes folders and sizes, so a leftover temporary file or a changed keep.txt
    // shows up here too.
    EXPECT_EQ(snapshot(), before) << c.name;
    // The folders a failed put made for its file go again; those that were there stay.
    serve(++id, c.reply);
    EXPECT_EQ(run(request(id, "put", "made/for/it/f.txt", 1, c.size))["ok"], false) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  // This time "there" already exists; only "new" under it, made by the put, must be gone
  // afterwards.
  fs::create_directories(share + "/there");
  const auto withFolder = snapshot();
  serve(++id, fake::Reply::drop());
  EXPECT_EQ(run(request(id, "put", "there/new/f.txt", 1, 5))["ok"], false);
  EXPECT_EQ(snapshot(), withFolder);
}

// Names Windows would rewrite (a dot or a space at the end, device names) are ordinary names
// here: each is its own file, beside the file Windows would confuse it with.
TEST_F(TransferTest, NamesWindowsWouldRewriteAreOrdinaryHere) {
  writeFile(share + "/trail", "original");
  std::int64_t id = 60;
  // "x./f" and "AUX/f" also make folders with such names; "trail." and "trail " must leave "trail"
  // as it was.
  for (const std::string name : {"trail.", "trail ", "x./f", "CON", "nul.txt", "COM1", "AUX/f", "Con.csv"}) {
    serve(++id, fake::Reply::text(200, "abc", "application/octet-stream"));
    expectSuccess(run(request(id, "put", name, 1, 3)), 3);
    EXPECT_EQ(readFile(share + "/" + name), "abc") << name;
  }
  EXPECT_EQ(readFile(share + "/trail"), "original");
}

TEST_F(TransferTest, PutRespectsLimitsAndFolders) {
  // 60 MB already in a folder of 100 MB: 50 MB more do not fit, and nothing is downloaded.
  writeSparse(limited + "/existing.bin", 60'000'000);
  // 60'000'000 already used + 50'000'000 > 100'000'000 allowed, so the put is refused before any
  // download; the message counts MB as 1'000'000 bytes.
  expectFailure(run(request(1, "put", "more.bin", 3, 50'000'000)),
                "The folder Limited is full: 60 MB of the 100 MB allowed on this machine.");
  EXPECT_EQ(server.count("GET", content(1)), 0u);
  serve(2, fake::Reply::text(200, std::string(1000, 'y'), "application/octet-stream"));
  expectSuccess(run(request(2, "put", "fits.bin", 3, 1000)), 1000);
  // The 60'000'000 counted for the limit check plus the 1000 bytes just stored.
  EXPECT_EQ(sizes.cached(limited), 60'001'000u);

  expectFailure(run(request(3, "put", "x.txt", 2, 1)),
                "Blocks may not write in the shared folder \"Archive\" (Worker settings: Blocks may write).");
  EXPECT_FALSE(fs::exists(readOnly + "/x.txt"));

  // Root ignores the permission bits, so this part only runs for other users.
  if (::geteuid() != 0) {
    // Read and execute only: files can be looked up in the share but not created.
    fs::permissions(share, fs::perms::owner_read | fs::perms::owner_exec);
    serve(4, fake::Reply::text(200, "a", "application/octet-stream"));
    expectFailure(run(request(4, "put", "x.txt", 1, 1)), "Cannot write " + share + "/x.txt: Permission denied");
    // The same id is reused; with a subfolder in the path the failure comes from creating
    // share/sub, and only the message's start is compared.
    EXPECT_EQ(run(request(4, "put", "sub/x.txt", 1, 1))["error"].asString().rfind("Cannot create " + share + "/sub: ", 0),
              0u);
    // Write access is restored before the steps that follow.
    fs::permissions(share, fs::perms::owner_all);
  }

  // A shared folder that was deleted is not made again.
  fs::remove_all(share);
  serve(5, fake::Reply::text(200, "a", "application/octet-stream"));
  // The share's path is checked before anything is made, so the missing share is reported and not
  // recreated.
  expectFailure(run(request(5, "put", "x/y.txt", 1, 1)), "Not found on this machine: " + share);
  EXPECT_FALSE(fs::exists(share));
  // Deleting under a missing share succeeds with size 0.
  expectSuccess(run(request(6, "delete", "x/y.txt", 1)), 0);
}

TEST_F(TransferTest, DeleteRemovesEmptiedFoldersButNeverASharedFolder) {
  fs::create_directories(share + "/a/b");
  writeFile(share + "/a/b/c.txt", "c");
  // Deleting c.txt also removes the emptied a/b and then a, stopping at the shared folder.
  expectSuccess(run(request(1, "delete", "a/b/c.txt", 1)), 0);
  EXPECT_FALSE(fs::exists(share + "/a"));
  EXPECT_TRUE(fs::is_directory(share));

  fs::create_directories(share + "/x/y");
  writeFile(share + "/x/keep.txt", "k");
  writeFile(share + "/x/y/gone.txt", "g");
  // y is emptied and removed; x still holds keep.txt and stays.
  expectSuccess(run(request(2, "delete", "x/y/gone.txt", 1)), 0);
  EXPECT_FALSE(fs::exists(share + "/x/y"));
  EXPECT_TRUE(fs::exists(share + "/x/keep.txt"));

  // A file that is not there counts as deleted.
  expectSuccess(run(request(3, "delete", "x/missing.txt", 1)), 0);
  EXPECT_TRUE(fs::exists(share + "/x/keep.txt"));

  writeFile(share + "/only.txt", "o");
  fs::remove_all(share + "/x");
  expectSuccess(run(request(4, "delete", "only.txt", 1)), 0);
  EXPECT_TRUE(fs::is_directory(share));  // empty now, and still there

  // A data folder inside another one is never removed either.
  DataFolder inner;
  inner.id = 4;
  inner.name = "Inner";
  // The trailing slash in the path still lets this folder be recognised as a data folder when
  // emptied.
  inner.path = share + "/inner/";
  folders.push_back(inner);
  fs::create_directories(share + "/inner/z");
  writeFile(share + "/inner/z/f.txt", "f");
  // The delete goes through folder 1; the inner data folder is still protected from the
  // empty-folder removal.
  expectSuccess(run(request(5, "delete", "inner/z/f.txt", 1)), 0);
  EXPECT_FALSE(fs::exists(share + "/inner/z"));
  EXPECT_TRUE(fs::is_directory(share + "/inner"));
}

TEST_F(TransferTest, TaskFolderFiles) {
  auto taskRequest = [](std::int64_t id, const std::string& op, const std::string& path, std::uint64_t size = 0) {
    // Task requests name a job and a task folder instead of a shared folder, resolving under
    // dataFolder/jobs/12/run-1.
    Json::Value r = request(id, op, path, 0, size);
    r.removeMember("folder");
    r["job"] = 12;
    r["task_folder"] = "run-1";
    return r;
  };
  serve(1, fake::Reply::text(200, "inbox", "application/octet-stream"));
  expectSuccess(run(taskRequest(1, "put", "in/box.txt", 5)), 5);
  EXPECT_EQ(readFile(taskFolder + "/in/box.txt"), "inbox");
  expectSuccess(run(taskRequest(2, "get", "in/box.txt")), 5);
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(content(2))), "inbox");
  expectSuccess(run(taskRequest(3, "delete", "in/box.txt")), 0);
  EXPECT_FALSE(fs::exists(taskFolder + "/in"));
  EXPECT_TRUE(fs::is_directory(taskFolder));  // the task folder itself stays

  std::string error;
  // Letters, digits, underscore and hyphen are accepted in the task folder name.
  EXPECT_EQ(data::resolveTaskFile("/w", 3, "t_1-B", "a/b.txt", error), "/w/jobs/3/t_1-B/a/b.txt");
  EXPECT_EQ(error, "");
  // 80 characters are still accepted; 81 give an empty path and the error below.
  EXPECT_EQ(data::resolveTaskFile("/w", 3, std::string(80, 'a'), "x", error), "/w/jobs/3/" + std::string(80, 'a') + "/x");
  EXPECT_EQ(data::resolveTaskFile("/w", 3, std::string(81, 'a'), "x", error), "");
  EXPECT_EQ(error, "Not a task folder of this machine.");
}

TEST_F(TransferTest, BadRequestsFinishWithTheirMessageAndTouchNothing) {
  struct Case {
    std::string request;
    std::string error;
  };
  const std::string notShared =
      "This machine does not share the folder that holds this data (shared folder #";
  // A non-object request, a missing op or a non-string op give "Unknown transfer " with nothing
  // after it; a missing, non-string or slash-ending path gives "Not a file name: " alone; a NUL in
  // the file name is shown as \x00, while a NUL in a folder part has its own message; a folder
  // given as the string "1" is reported as shared folder #0.
  const std::vector<Case> cases = {
      {R"([1, 2])", "Unknown transfer "},
      {R"({"id": 9})", "Unknown transfer "},
      {R"({"id": 9, "op": 5, "path": "a.txt", "folder": 1})", "Unknown transfer "},
      {R"({"id": 9, "op": "move", "path": "a.txt", "folder": 1})", "Unknown transfer move"},
      {R"({"id": 9, "op": "get", "folder": 1})", "Not a file name: "},
      {R"({"id": 9, "op": "get", "path": 7, "folder": 1})", "Not a file name: "},
      {R"({"id": 9, "op": "get", "path": "data/", "folder": 1})", "Not a file name: "},
      {R"({"id": 9, "op": "get", "path": "..", "folder": 1})", "Not a file name: .."},
      {R"({"id": 9, "op": "get", "path": "a/.", "folder": 1})", "Not a file name: ."},
      {R"({"id": 9, "op": "put", "path": "a\\b.txt", "folder": 1, "size": 1})", "Not a file name: a\\b.txt"},
      {R"({"id": 9, "op": "put", "path": "x\u0000.txt", "folder": 1, "size": 1})", "Not a file name: x\\x00.txt"},
      {R"({"id": 9, "op": "put", "path": "d\u0000/x.txt", "folder": 1, "size": 1})",
       "A dataset subfolder cannot contain a NUL character."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "folder": "1"})", notShared + "0). Add it in its Worker settings."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "folder": 7})", notShared + "7). Add it in its Worker settings."},
      {R"({"id": 9, "op": "put", "path": "../outside/x.txt", "folder": 1, "size": 1})",
       "A dataset subfolder cannot contain \"..\"."},
      {R"({"id": 9, "op": "delete", "path": "a/../../outside/secret.txt", "folder": 1})",
       "A dataset subfolder cannot contain \"..\"."},
      {R"({"id": 9, "op": "get", "path": "/etc/passwd", "folder": 1})",
       "A dataset subfolder must be relative to its shared folder."},
      {R"({"id": 9, "op": "delete", "path": "/secret.txt", "folder": 1})",
       "A dataset subfolder must be relative to its shared folder."},
      {R"({"id": 9, "op": "put", "path": "a.txt", "folder": 2, "size": 1})",
       "Blocks may not write in the shared folder \"Archive\" (Worker settings: Blocks may write)."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "task_folder": "run.1", "job": 12})", "Not a task folder of this machine."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "task_folder": "../12", "job": 12})", "Not a task folder of this machine."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "task_folder": "", "job": 12})", "Not a task folder of this machine."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "task_folder": 7, "job": 12})", "Not a task folder of this machine."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "task_folder": "run-1", "job": 0})", "Not a task folder of this machine."},
      {R"({"id": 9, "op": "get", "path": "a.txt", "task_folder": "run-1", "job": "12"})", "Not a task folder of this machine."},
      {R"({"id": 9, "op": "put", "path": "../../x.txt", "task_folder": "run-1", "job": 12, "size": 1})",
       "The path cannot contain \"..\"."},
      {R"({"id": 9, "op": "put", "path": "/x.txt", "task_folder": "run-1", "job": 12, "size": 1})",
       "The path must be relative to the task folder."},
      {R"({"id": 9, "op": "put", "path": "", "task_folder": "run-1", "job": 12, "size": 1})",
       "The path must be relative to the task folder."},
  };
  // Content is served for id 9 so that a wrongly accepted put could fetch it; the GET count at the
  // end catches that.
  serve(9, fake::Reply::text(200, "x", "application/octet-stream"));
  const auto before = snapshot();
  for (const auto& c : cases) {
    const Json::Value finish = run(c.request);
    EXPECT_EQ(finish["ok"], false) << c.request;
    EXPECT_EQ(finish["error"], c.error) << c.request;
    EXPECT_EQ(finish["size"].asUInt64(), 0u) << c.request;
    // Refused requests must also leave every file and folder as it was.
    EXPECT_EQ(snapshot(), before) << c.request;
  }
  EXPECT_EQ(server.count("GET", content(9)), 0u);
  EXPECT_EQ(readFile(outside + "/secret.txt"), "secret");
}

TEST_F(TransferTest, SymbolicLinksNeverLeadOutOfTheFolder) {
  // One link to a folder outside, one to a file outside, and one to a folder inside the share.
  fs::create_directory_symlink(outside, share + "/out");
  fs::create_symlink(outside + "/secret.txt", share + "/secret-link");
  fs::create_directories(share + "/real/sub");
  writeFile(share + "/real/f.txt", "inside");
  writeFile(share + "/real/sub/g.txt", "inside too");
  fs::create_directory_symlink(share + "/real", share + "/inner-link");
  serve(1, fake::Reply::text(200, "x", "application/octet-stream"));

  // Every refused request uses id 1, whose content would be fetched by any put that got through.
  const std::vector<Json::Value> refused = {
      request(1, "get", "out/secret.txt", 1),      request(1, "get", "secret-link", 1),
      request(1, "put", "out/new.txt", 1, 1),      request(1, "put", "out/sub/new.txt", 1, 1),
      request(1, "put", "secret-link", 1, 1),      request(1, "delete", "out/secret.txt", 1),
      request(1, "delete", "secret-link", 1),
  };
  const auto before = snapshot();
  for (const auto& r : refused) {
    const Json::Value finish = run(r);
    // The message repeats the requested path as given.
    expectFailure(finish, "The path " + r["path"].asString() + " leaves its folder through a symbolic link.");
    EXPECT_EQ(snapshot(), before) << r["op"] << " " << r["path"];
  }
  EXPECT_EQ(readFile(outside + "/secret.txt"), "secret");
  EXPECT_EQ(server.count("GET", content(1)), 0u);

  // A link is refused even where it leads inside: the path is followed part by part and a link
  // on the way could be swapped for another one while the transfer runs.
  expectFailure(run(request(2, "get", "inner-link/f.txt", 1)),
                "The path inner-link/f.txt leaves its folder through a symbolic link.");
  expectFailure(run(request(3, "delete", "inner-link/sub/g.txt", 1)),
                "The path inner-link/sub/g.txt leaves its folder through a symbolic link.");
  EXPECT_TRUE(fs::exists(share + "/real/sub/g.txt"));

  // A shared folder that is itself a link is used where it leads.
  fs::create_directory_symlink(share, dir.file("share-link"));
  DataFolder linked;
  linked.id = 5;
  linked.name = "Linked";
  linked.path = dir.file("share-link");
  folders.push_back(linked);
  // Folder 5's own path is a link, yet real/f.txt is read through it: 6 bytes, "inside".
  expectSuccess(run(request(4, "get", "real/f.txt", 5)), 6);
}

// Another account renames the shared folder and puts a link to a folder of its choice in its
// place after the folder was listed: every transfer is refused with the same message and nothing
// on either side changes. A shared folder whose path is itself a link keeps working while it
// leads to the folder that was listed.
TEST_F(TransferTest, ASharedFolderSwappedAfterItWasListedIsRefused) {
  fs::create_directories(share + "/data");
  writeFile(share + "/data/a.txt", "inside");
  fs::create_directory_symlink(share, dir.file("share-link"));
  folders.push_back(DataFolder{.id = 5, .name = "Linked", .path = dir.file("share-link"), .writable = true});
  // The folders are recorded as they are now; the swap below is judged against this record.
  identifyDataFolders(folders);
  expectSuccess(run(request(1, "get", "data/a.txt", 5)), 6);

  // The share is moved away and its path now leads to the outside folder, so folder 1 and folder
  // 5, whose link goes through that path, both lead there.
  fs::rename(share, dir.file("share-moved"));
  fs::create_directories(outside + "/data");
  writeFile(outside + "/data/a.txt", "outside");
  fs::create_directory_symlink(outside, share);
  serve(2, fake::Reply::text(200, "x", "application/octet-stream"));
  const auto before = snapshot();
  for (const int folder : {1, 5}) {
    const std::string name = folder == 1 ? "Share" : "Linked";
    const std::string path = folder == 1 ? share : dir.file("share-link");
    const std::string changed = "The shared folder \"" + name + "\" changed since it was shared: " + path +
                                " leads to another folder now. Nothing is read or written there; if the change is "
                                "meant, share the folder again in its Worker settings or restart the worker.";
    for (const Json::Value& r : {request(2, "put", "data/new.txt", folder, 1), request(3, "put", "data/a.txt", folder, 1),
                                 request(4, "get", "data/a.txt", folder), request(5, "delete", "data/a.txt", folder)}) {
      SCOPED_TRACE(r["op"].asString() + " " + r["path"].asString() + " in folder " + std::to_string(folder));
      expectFailure(run(r), changed);
      EXPECT_EQ(snapshot(), before);
    }
  }
  // No put got as far as fetching content.
  EXPECT_EQ(server.count("GET", content(2)), 0u);
  // The refused get sent nothing from the outside file.
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(content(4))), "");
  EXPECT_EQ(readFile(outside + "/data/a.txt"), "outside");

  // Put back, the folder works again; a missing shared folder is never made again by its name.
  fs::remove(share);
  fs::rename(dir.file("share-moved"), share);
  expectSuccess(run(request(6, "get", "data/a.txt", 1)), 6);
  fs::remove_all(share);
  serve(7, fake::Reply::text(200, "x", "application/octet-stream"));
  expectFailure(run(request(7, "put", "data/new.txt", 1, 1)), "Not found on this machine: " + share);
  // symlink_status also catches a link made in the share's place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(share)));
}

// A second thread keeps turning share/d into a folder, a link to the outside folder, a link to
// the outside file and a FIFO while gets, puts and deletes run below it: nothing is sent from
// the outside file, nothing is written or removed there, and no transfer waits on the FIFO.
TEST_F(TransferTest, RacesWithAFolderThatKeepsChanging) {
  // Now and then the real folder stays a moment, so that some transfers go through.
  NameFlipper flipper(share + "/d", {NameFlipper::folderWithFile("secret.txt", "inside", std::chrono::milliseconds(2)),
                                     NameFlipper::folderLinkTo(outside), NameFlipper::linkTo(outside + "/secret.txt"),
                                     NameFlipper::fifo()});
  while (flipper.flips() < 16) std::this_thread::yield();
  // Counts gets that went through during the races, recorded as a test property at the end.
  int sent = 0;
  for (std::int64_t id = 100; id < 250; ++id) {
    serve(id, fake::Reply::text(200, "put", "application/octet-stream"));
    // id modulo 3 cycles get, put and delete, so 150 ids give 50 of each.
    const std::int64_t op = id % 3;
    const Json::Value finish = run(op == 0   ? request(id, "get", "d/secret.txt", 1)
                                   : op == 1 ? request(id, "put", "d/secret.txt", 1, 3)
                                             : request(id, "delete", "d/secret.txt", 1));
    if (op == 0 && finish["ok"].asBool()) {
      // The inside file, whole or caught while the flipper writes it, and its size as sent.
      const std::string bytes = server.uploadedBytes(fake::FakePlatform::uploadKey(content(id)));
      // The bytes sent must be a prefix of "inside": "ins" equals substr(0, 3), while anything
      // from the outside file's "secret" cannot match.
      EXPECT_EQ(std::string("inside").substr(0, bytes.size()), bytes);
      EXPECT_EQ(finish["size"].asUInt64(), bytes.size());
      ++sent;
    }
    // ASSERT stops at the first transfer that touched the outside file.
    ASSERT_EQ(readFile(outside + "/secret.txt"), "secret");
  }
  flipper.stop();
  std::vector<std::string> names;
  // Any file a put wrote through the link would show up as a second name here.
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  RecordProperty("gets_sent", sent);
}

TEST_F(TransferTest, LargeFilesBothWays) {
  // 200 MiB plus 3 bytes, so the last chunk is not full.
  const std::uint64_t size = (std::uint64_t(200) << 20) + 3;
  writeSparse(dir.file("big-source.bin"), size);
  serve(21, fake::Reply::fileContent(dir.file("big-source.bin")));
  expectSuccess(run(request(21, "put", "big/copy.bin", 1, size)), size);
  expectMarkers(share + "/big/copy.bin", size);
  EXPECT_FALSE(hasTemporaryFiles(share));

  expectSuccess(run(request(22, "get", "big/copy.bin", 1)), size);
  const auto upload = server.upload(fake::FakePlatform::uploadKey(content(22)));
  ASSERT_TRUE(upload.has_value());
  EXPECT_TRUE(upload->complete);
  // 200 MiB in 8 MiB chunks is 25 full chunks, and the 3 extra bytes make a 26th.
  EXPECT_EQ(upload->chunks, 26u);  // 8 MiB chunks
  expectMarkers(upload->file, size);
  // The upload copy is removed so the 200 MiB do not stay on disk.
  fs::remove(upload->file);
}

TEST_F(TransferTest, StopEndsALongGetBetweenChunks) {
  // 40 MiB in 8 MiB chunks.
  const std::uint64_t size = std::uint64_t(40) << 20;  // five chunks
  writeSparse(share + "/long.bin", size);
  server.on("POST", content(30), [this](const fake::Request&) {
    // The reply is delayed 100 ms, so stop is already set when the first chunk's answer comes
    // back.
    stop = true;  // the service is asked to stop while the first chunk is on its way
    Json::Value ok(Json::objectValue);
    ok["ok"] = true;
    return fake::Reply::json(ok).after(std::chrono::milliseconds(100));
  });
  // The finish reports "stopped" with the full file size, and only one chunk was posted.
  expectFailure(run(request(30, "get", "long.bin", 1)), "stopped", size);
  EXPECT_EQ(server.count("POST", content(30)), 1u);
}

}  // namespace

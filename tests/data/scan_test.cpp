#include "data/scan.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "config/json.h"
#include "fakeplatform/scan_routes.h"
#include "inventory/sha256.h"
#include "log/log.h"
#include "platform/files.h"
#include "net_fixture.h"
#include "scan_fixture.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

using fake::Reply;
using fake::ScanRequest;

constexpr std::int64_t kFixedTime = 1700000000;

class ScanTest : public NetTest {
 protected:
  ScanTest() {
    fake::serveScans(server);
    folders = {{3, "Datasets", dir.file("share"), false, 0}, {4, "Scratch", dir.file("scratch"), true, 0}};
    fs::create_directories(dir.file("share/ds"));
    Log::setFile(dir.file("worker.log"));
  }
  ~ScanTest() override { Log::setFile(""); }

  std::string dataset(const std::string& relative = "") const {
    return dir.file("share/ds") + (relative.empty() ? "" : "/" + relative);
  }

  // A file in the dataset with a fixed modification time.
  std::string put(const std::string& relative, const std::string& bytes) {
    const std::string path = dataset(relative);
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, bytes);
    setTime(path);
    return path;
  }
  static void setTime(const std::string& path) {
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kFixedTime)));
    fs::last_write_time(path, when);
  }

  // Runs a scan with id 5 of the dataset folder, the request's other members from `extra`.
  void scan(const std::string& extra = "{}") {
    Json::Value request = json(R"({"id": 5, "folder": 3, "root": "ds", "dataset": "cats"})");
    const Json::Value more = json(extra);
    for (const auto& name : more.getMemberNames()) request[name] = more[name];
    data::runScan(client, request, folders, stop);
  }

  fake::ReceivedScan received() const { return fake::receivedScan(server, 5); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Json::Value& record : received().files()) out.push_back(record["path"].asString());
    return out;
  }

  // The messages of the log lines, without time and level.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir.file("worker.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 27 ? line.substr(27) : line);
    return out;
  }

  std::string files() const { return api("/data/scans/5/files"); }

  std::vector<DataFolder> folders;
  std::atomic<bool> stop{false};
};

// ---- Patterns ----

TEST(MatchGlob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.png", "a.PNG", true},
      {"*.JPG", "Photo.jpg", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "\xC3", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b", "xaybzb", true},
      {"*a*b", "xaybz", false},
      {"a**", "a", true},
      {"train/*.csv", "train/x/y.csv", true},
      {"*.tar.gz", "x.tar.gz", true},
      {"*x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy", false},
      {"[a]", "[A]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(data::matchGlob(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(ScanOptions, DefaultsAndLimits) {
  const data::ScanOptions defaults = data::scanOptions(json("{}"), "/d");
  EXPECT_EQ(defaults.patterns, std::vector<std::string>{"*"});
  EXPECT_TRUE(defaults.recursive);
  EXPECT_TRUE(defaults.checksums);
  EXPECT_EQ(defaults.maxFiles, 500000);
  EXPECT_EQ(defaults.checksumLimit, 268435456u);

  const data::ScanOptions given = data::scanOptions(
      json(R"({"pattern": " *.png, ,*.JPG ,", "recursive": false, "checksums": false, "max_files": 0})"), "/d");
  EXPECT_EQ(given.patterns, (std::vector<std::string>{"*.png", "*.JPG"}));
  EXPECT_FALSE(given.recursive);
  EXPECT_FALSE(given.checksums);
  EXPECT_EQ(given.maxFiles, 1);
  EXPECT_EQ(data::scanOptions(json(R"({"max_files": 9000000000})"), "/d").maxFiles, 500000);
  EXPECT_TRUE(data::scanOptions(json(R"({"pattern": ""})"), "/d").patterns.empty());
  // Members of the wrong type keep their defaults.
  const data::ScanOptions odd = data::scanOptions(json(R"({"pattern": 7, "recursive": "no", "max_files": "9"})"), "/d");
  EXPECT_EQ(odd.patterns, std::vector<std::string>{"*"});
  EXPECT_TRUE(odd.recursive);
  EXPECT_EQ(odd.maxFiles, 500000);
}

// Pattern lists are bounded before they are split: a request past the bounds is refused with a
// message and holds no patterns.
TEST(ScanOptions, PatternListsAreBounded) {
  auto repeated = [](const std::string& one, std::size_t count) {
    std::string text = one;
    for (std::size_t i = 1; i < count; ++i) text += "," + one;
    return text;
  };
  struct Case {
    const char* what;
    std::string pattern;
    std::size_t patterns;  // kept when accepted
    const char* refusal;   // start of the error; empty when accepted
  };
  const Case cases[] = {
      {"the most patterns", repeated("a", data::kMaxScanPatterns), data::kMaxScanPatterns, ""},
      {"one pattern too many", repeated("a", data::kMaxScanPatterns + 1), 0,
       "The scan gives more than 1000 file-name patterns: give fewer patterns"},
      {"8 MiB of one-letter patterns", repeated("a", 4 << 20), 0, "The scan's file-name patterns are longer than 65536"},
      {"empty patterns count as commas", std::string(data::kMaxScanPatterns, ','), 0,
       "The scan gives more than 1000"},
      {"the longest text", std::string(data::kMaxPatternTextBytes, 'b'), 1, ""},
      {"one byte longer", std::string(data::kMaxPatternTextBytes + 1, 'b'), 0,
       "The scan's file-name patterns are longer than 65536 bytes: give fewer patterns, or narrow the scan with a "
       "subfolder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value request(Json::objectValue);
    request["pattern"] = c.pattern;
    const data::ScanOptions options = data::scanOptions(request, "/d");
    EXPECT_EQ(options.patterns.size(), c.patterns);
    if (*c.refusal) {
      EXPECT_EQ(options.error.rfind(c.refusal, 0), 0u) << options.error;
    } else {
      EXPECT_EQ(options.error, "");
    }
  }
}

// ---- One scan, file by file ----

TEST_F(ScanTest, IndexesEveryFileWithItsRecord) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + be16(16) + std::string(14, 'j') +
                           std::string("\xFF\xC0", 2) + be16(17) + "\x08" + be16(48) + be16(64) + std::string(40, '\0');
  put("Photo.jpg", jpeg);
  makeImages({{"png", dataset("a/b/c.png"), 37, 21, ""}});
  setTime(dataset("a/b/c.png"));
  put("a-c", "dash");
  put("train/part.csv", "x,y\n1,2\n3,4\n");
  put("notes.md", "# Cats\n\nThree of them.\n");
  put("Makefile", "all:\n");
  put(".tarnix/state.json", "{}");
  put(".tarnix-write-test", "");
  fs::create_symlink(dataset("Photo.jpg"), dataset("link.jpg"));
  fs::create_directories(dir.file("elsewhere"));
  writeFile(dir.file("elsewhere/outside.txt"), "not here");
  fs::create_directory_symlink(dir.file("elsewhere"), dataset("linked"));
  fs::create_symlink(dataset("gone"), dataset("dangling.txt"));
  ASSERT_EQ(::mkfifo(dataset("pipe.csv").c_str(), 0644), 0);

  scan();

  const fake::ReceivedScan got = received();
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"Makefile", "Photo.jpg", "a/b/c.png", "a-c", "notes.md", "train/part.csv"}));
  const std::string pngBytes = readFile(dataset("a/b/c.png"));
  const struct {
    const char* path;
    std::string record;
  } expected[] = {
      {"Makefile", R"({"path":"Makefile","size":5,"mtime":1700000000,"kind":"other","sha256":")" +
                       sha256File(dataset("Makefile")) + "\"}"},
      {"Photo.jpg",
       R"({"path":"Photo.jpg","size":)" + std::to_string(jpeg.size()) +
           R"(,"mtime":1700000000,"kind":"image","meta":{"format":"jpg","width":64,"height":48},"sha256":")" +
           sha256File(dataset("Photo.jpg")) + "\"}"},
      {"a/b/c.png",
       R"({"path":"a/b/c.png","size":)" + std::to_string(pngBytes.size()) +
           R"(,"mtime":1700000000,"kind":"image","meta":{"format":"png","width":37,"height":21},"sha256":")" +
           sha256File(dataset("a/b/c.png")) + "\"}"},
      {"train/part.csv",
       R"({"path":"train/part.csv","size":12,"mtime":1700000000,"kind":"table","meta":{"format":"csv","columns":["x","y"],"rows":2},"sha256":")" +
           sha256File(dataset("train/part.csv")) + "\"}"},
      {"notes.md",
       R"({"path":"notes.md","size":23,"mtime":1700000000,"kind":"log","meta":{"format":"md","lines":3,"head":"# Cats\n\nThree of them.\n"},"sha256":")" +
           sha256File(dataset("notes.md")) + "\"}"},
  };
  for (const auto& e : expected) EXPECT_EQ(canon(got.file(e.path)), canon(e.record)) << e.path;

  // Both images previewed, each after the batch that names it.
  EXPECT_EQ(got.previews, (std::vector<std::string>{"Photo.jpg", "a/b/c.png"}));
  std::vector<ScanRequest::Kind> order;
  for (const ScanRequest& r : got.requests) order.push_back(r.kind);
  using K = ScanRequest::Kind;
  EXPECT_EQ(order, (std::vector<K>{K::Batch, K::Preview, K::Batch, K::Preview, K::Batch, K::Finish}));
  EXPECT_EQ(got.batches[0]["files"].size(), 2u);  // Makefile, Photo.jpg
  EXPECT_EQ(got.batches[2]["bytes_seen"].asUInt64(), 5 + jpeg.size() + pngBytes.size() + 4 + 12 + 23);
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/data/scans/5/preview"), "a/b/c.png")), pngBytes);
  EXPECT_EQ(canon(*got.finish), canon(R"({"ok": true})"));

  const std::vector<std::string> log = logged();
  EXPECT_EQ(
      log, (std::vector<std::string>{"Indexing the dataset \"cats\" in " + dataset(), "Indexed 6 file(s), 2 preview(s)",
                                     "Dataset \"cats\": scan sent (indexed)"}));
}

TEST_F(ScanTest, PatternsPickFilesByNameOrPath) {
  for (const char* name : {"Photo.jpg", "a/b/c.png", "a/b/d.txt", "train/x.csv", "test/x.csv", "top.csv"}) {
    put(name, "x");
  }
  struct Case {
    const char* request;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"({"pattern": "*.png, *.JPG"})", {"Photo.jpg", "a/b/c.png"}},
      {R"({"pattern": ""})", {"Photo.jpg", "a/b/c.png", "a/b/d.txt", "test/x.csv", "top.csv", "train/x.csv"}},
      {R"({"pattern": "train/*.csv"})", {"train/x.csv"}},
      {R"({"pattern": "*.csv", "recursive": false})", {"top.csv"}},
      {R"({"pattern": "nothing"})", {}},
  };
  for (const Case& c : cases) {
    server.clearRequests();
    scan(c.request);
    EXPECT_EQ(paths(), c.paths) << c.request;
    EXPECT_EQ(canon(*received().finish), canon(R"({"ok": true})")) << c.request;
  }
}

// A request with too many patterns is refused before anything is walked or sent.
TEST_F(ScanTest, TooManyPatternsFinishWithTheReason) {
  put("a", "1");
  std::string patterns = "a";
  for (std::size_t i = 0; i < data::kMaxScanPatterns; ++i) patterns += ",a";
  Json::Value extra(Json::objectValue);
  extra["pattern"] = patterns;
  scan(tarnix::toCompactJson(extra));
  const fake::ReceivedScan got = received();
  EXPECT_TRUE(got.batches.empty());
  ASSERT_TRUE(got.finish.has_value());
  EXPECT_FALSE((*got.finish)["ok"].asBool());
  EXPECT_EQ((*got.finish)["error"].asString(),
            "The scan gives more than 1000 file-name patterns: give fewer patterns, or narrow the scan with a subfolder.");
}

TEST_F(ScanTest, ChecksumsOffAndAboveTheLimit) {
  put("small.bin", "abc");
  const std::string big = put("big.bin", "");
  fs::resize_file(big, std::uint64_t(300) << 20);  // sparse
  scan();
  EXPECT_FALSE(received().file("big.bin").isMember("sha256"));
  EXPECT_EQ(received().file("big.bin")["size"].asUInt64(), std::uint64_t(300) << 20);
  EXPECT_EQ(received().file("small.bin")["sha256"].asString(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  server.clearRequests();
  scan(R"({"checksums": false})");
  EXPECT_FALSE(received().file("small.bin").isMember("sha256"));
}

// ---- Batches and previews ----

TEST_F(ScanTest, BatchesOfAThousandWithBytesSeen) {
  for (int i = 0; i < 2500; ++i) put("f" + std::to_string(10000 + i) + ".bin", std::string(i % 7, 'x'));
  scan(R"({"checksums": false})");
  const fake::ReceivedScan got = received();
  ASSERT_EQ(got.batches.size(), 3u);
  std::uint64_t seen = 0;
  std::size_t index = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    const Json::Value& batch = got.batches[b];
    EXPECT_EQ(batch["files"].size(), b < 2 ? 1000u : 500u);
    for (const Json::Value& record : batch["files"]) {
      EXPECT_EQ(record["path"].asString(), "f" + std::to_string(10000 + index++) + ".bin");
      seen += record["size"].asUInt64();
    }
    EXPECT_EQ(batch["bytes_seen"].asUInt64(), seen);
  }
  EXPECT_EQ(canon(*got.finish), canon(R"({"ok": true})"));
}

TEST_F(ScanTest, PreviewLimits) {
  makeImages({{"png", dataset("a.png"), 4, 4, ""},
              {"png", dataset("b.png"), 4, 4, ""},
              {"png", dataset("huge.png"), 4, 4, ""}});
  fs::resize_file(dataset("huge.png"), 10u << 20);  // 10 MiB: listed, never previewed
  put("c.bmp", bmp(4, 4));                          // not a preview format
  put("d.gif", "GIF89a" + le16(2) + le16(2) + std::string(20, '\0'));
  put("e.png", "");  // an image without bytes is not sent

  scan();
  EXPECT_EQ(received().previews, (std::vector<std::string>{"a.png", "b.png", "d.gif"}));
  EXPECT_EQ(canon(received().file("huge.png")["meta"]), canon(R"({"format": "png", "width": 4, "height": 4})"));

  server.clearRequests();
  scan(R"({"previews": 1})");
  EXPECT_EQ(received().previews, std::vector<std::string>{"a.png"});

  // A refused preview is not counted; the next image gets its chance.
  server.clearRequests();
  server.enqueue("POST", api("/data/scans/5/preview"), Reply::error(500, "busy"));
  scan(R"({"previews": 1})");
  EXPECT_EQ(received().previews, (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(canon(*received().finish), canon(R"({"ok": true})"));
  EXPECT_EQ(logged().back(), "Dataset \"cats\": scan sent (indexed)");
  EXPECT_NE(std::find(logged().begin(), logged().end(), "Indexed 6 file(s), 1 preview(s)"), logged().end());
}

// ---- How a scan ends ----

TEST_F(ScanTest, ServerAnswersThatStopTheScan) {
  struct Case {
    const char* what;
    Reply reply;
    std::vector<int> waits;
  };
  const Case cases[] = {
      {"500", Reply::error(500, "oops"), {}},
      {"garbage", Reply::text(200, "<html>hello</html>", "text/html"), {}},
      {"cancel", Reply::json(json(R"({"cancel": true})")), {}},
      {"no answer", Reply::drop(), {2, 4, 8}},
  };
  // An image sends the pending batch before its preview: a batch during the walk. Every batch
  // gets the case's answer (a dropped request may be sent again once by the transport on a
  // fresh connection, so the count of requests is not fixed then).
  put("a.png", png(2, 2));
  put("b.txt", "b");
  for (const Case& c : cases) {
    const Reply reply = c.reply;
    server.on("POST", files(), [reply](const fake::Request&) { return reply; });
    const std::size_t requests = c.waits.empty() ? 1 : 3;
    // During the walk: the batch before the preview is refused.
    server.clearRequests();
    waits.clear();
    writeFile(dir.file("worker.log"), "");
    scan();
    EXPECT_GE(received().batches.size(), requests) << c.what;
    EXPECT_LE(received().batches.size(), 2 * requests) << c.what;
    EXPECT_TRUE(received().previews.empty()) << c.what;
    EXPECT_FALSE(received().finish.has_value()) << c.what;
    EXPECT_EQ(logged().back(), "Scan 5 stopped by the platform") << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;

    // The last batch after the walk: no finish and no further log line.
    server.clearRequests();
    writeFile(dir.file("worker.log"), "");
    scan(R"({"pattern": "*.txt"})");
    EXPECT_GE(received().batches.size(), requests) << c.what;
    EXPECT_FALSE(received().finish.has_value()) << c.what;
    EXPECT_EQ(logged(), std::vector<std::string>{"Indexing the dataset \"cats\" in " + dataset()}) << c.what;
  }
}

// A full batch refused during the walk stops the scan at once: nothing after it is read.
TEST_F(ScanTest, ARefusedFullBatchStopsTheWalk) {
  for (int i = 0; i < 1200; ++i) put("f" + std::to_string(1000 + i), "");
  server.enqueue("POST", files(), Reply::error(500, "oops"));
  scan(R"({"checksums": false})");
  EXPECT_EQ(received().batches.size(), 1u);
  EXPECT_EQ(received().batches[0]["files"].size(), 1000u);
  EXPECT_FALSE(received().finish.has_value());
  EXPECT_EQ(logged().back(), "Scan 5 stopped by the platform");
}

// The first two attempts get no answer (every request of them is dropped), the third one does.
TEST_F(ScanTest, NoAnswerTwiceThenSuccess) {
  put("one.txt", "1");
  std::atomic<int> waited{0};
  client.sleep = [&](int seconds) {
    waits.push_back(seconds);
    ++waited;
  };
  server.on("POST", files(), [&waited](const fake::Request&) {
    return waited.load() < 2 ? Reply::drop() : Reply::json(json("{}"));
  });
  scan();
  EXPECT_EQ(waits, (std::vector<int>{2, 4}));
  EXPECT_EQ(canon(*received().finish), canon(R"({"ok": true})"));
}

TEST_F(ScanTest, FolderFailuresFinishWithTheirText) {
  struct Case {
    const char* request;
    std::string error;
  };
  const Case cases[] = {
      {R"({"folder": 7})",
       "This machine does not share the folder that holds this data (shared folder #7). Add it in its Worker "
       "settings."},
      {R"({"folder": "3"})",
       "This machine does not share the folder that holds this data (shared folder #0). Add it in its Worker "
       "settings."},
      {R"({"root": "../ds"})", "A dataset subfolder cannot contain \"..\"."},
      {R"({"root": "missing"})",
       "The folder " + dir.file("share/missing") + " does not exist on this machine (or the worker cannot open it)."},
      {R"({"root": "ds/file.txt"})",
       "The folder " + dataset("file.txt") + " does not exist on this machine (or the worker cannot open it)."},
  };
  put("file.txt", "x");
  for (const Case& c : cases) {
    server.clearRequests();
    scan(c.request);
    Json::Value finish(Json::objectValue);
    finish["ok"] = false;
    finish["error"] = c.error;
    ASSERT_TRUE(received().finish.has_value()) << c.request;
    EXPECT_EQ(*received().finish, finish) << c.request;
    EXPECT_TRUE(received().batches.empty()) << c.request;
    EXPECT_EQ(logged().back(), "Dataset \"cats\": scan failed: " + c.error) << c.request;
  }
  EXPECT_FALSE(fs::exists(dir.file("share/missing")));  // a read-only folder is left as it is
}

TEST_F(ScanTest, AWritableFolderGetsTheDatasetFolderMade) {
  // A shared folder that is missing is not made again by its name (a disk that is not mounted).
  scan(R"({"folder": 4, "root": "new/set"})");
  EXPECT_FALSE(fs::exists(dir.file("scratch")));
  EXPECT_EQ(canon(*received().finish),
            canon(R"({"ok": false, "error": "The folder )" + dir.file("scratch/new/set") +
                  R"( does not exist on this machine (or the worker cannot open it)."})"));

  server.clearRequests();
  fs::create_directories(dir.file("scratch"));
  scan(R"({"folder": 4, "root": "new/set"})");
  EXPECT_TRUE(fs::is_directory(dir.file("scratch/new/set")));
  EXPECT_TRUE(received().batches.empty());
  EXPECT_EQ(canon(*received().finish), canon(R"({"ok": true})"));
  EXPECT_NE(std::find(logged().begin(), logged().end(), "Indexed 0 file(s), 0 preview(s)"), logged().end());
}

// Another account renames a shared folder and puts a link to a folder of its choice in its place
// after the folder was listed: the scan is refused, reads nothing there and makes no folder there.
TEST_F(ScanTest, ASharedFolderSwappedAfterItWasListedIsRefused) {
  put("a.txt", "inside");
  fs::create_directories(dir.file("scratch"));
  identifyDataFolders(folders);
  const std::string elsewhere = dir.file("elsewhere");
  fs::create_directories(elsewhere + "/ds");
  writeFile(elsewhere + "/ds/secret.txt", "secret");
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"Datasets", dir.file("share")},
                                   {"Scratch", dir.file("scratch")}}) {
    SCOPED_TRACE(name);
    server.clearRequests();
    fs::rename(path, path + "-moved");
    fs::create_directory_symlink(elsewhere, path);
    scan(name == "Datasets" ? "{}" : R"({"folder": 4, "root": "new/set"})");
    const std::string error = "The shared folder \"" + name + "\" changed since it was shared: " + path +
                              " leads to another folder now. Nothing is read or written there; if the change is "
                              "meant, share the folder again in its Worker settings or restart the worker.";
    Json::Value finish(Json::objectValue);
    finish["ok"] = false;
    finish["error"] = error;
    ASSERT_TRUE(received().finish.has_value());
    EXPECT_EQ(*received().finish, finish);
    EXPECT_TRUE(received().batches.empty());
    fs::remove(path);
    fs::rename(path + "-moved", path);
  }
  EXPECT_FALSE(fs::exists(elsewhere + "/new"));
  // Put back, both work again.
  server.clearRequests();
  scan();
  EXPECT_EQ(paths(), std::vector<std::string>{"a.txt"});
}

TEST_F(ScanTest, TooManyFilesSendsNothing) {
  for (int i = 0; i < 11; ++i) put("f" + std::to_string(i), "");
  scan(R"({"max_files": 10})");
  EXPECT_TRUE(received().batches.empty());
  EXPECT_EQ(
      canon(*received().finish),
      canon(
          R"({"ok": false, "error": "The folder has more than 10 matching files: narrow it with a subfolder or a pattern."})"));
  server.clearRequests();
  scan(R"({"max_files": 11})");
  EXPECT_EQ(received().files().size(), 11u);
}

TEST_F(ScanTest, StoppingTheServiceFinishesWithStopped) {
  for (int i = 0; i < 1500; ++i) put("f" + std::to_string(1000 + i), "");
  server.on("POST", files(), [this](const fake::Request&) {
    stop = true;
    return Reply::json(json("{}"));
  });
  scan(R"({"checksums": false})");
  EXPECT_EQ(received().batches.size(), 1u);  // the 500 records gathered since are not sent
  EXPECT_EQ(canon(*received().finish), canon(R"({"ok": false, "error": "Stopped."})"));
  EXPECT_EQ(logged().back(), "Dataset \"cats\": scan failed: Stopped.");

  // Already stopping when the scan starts: the walk stops before the first file.
  server.clearRequests();
  scan();
  EXPECT_TRUE(received().batches.empty());
  EXPECT_EQ(canon(*received().finish), canon(R"({"ok": false, "error": "Stopped."})"));
}

// ---- The walk itself ----

TEST_F(ScanTest, NamesThatAreNotUtf8AreLeftOutWithAWarning) {
  put("good.txt", "x");
  put("bad-\xFF.txt", "x");
  put("dir-\xC3\x28/inner.txt", "x");
  put("caf\xC3\xA9.txt", "x");
  scan();
  EXPECT_EQ(paths(), (std::vector<std::string>{"caf\xC3\xA9.txt", "good.txt"}));
  const std::vector<std::string> log = logged();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Left out 2 file(s) or folder(s) of " + dataset() +
                          " whose names are not valid UTF-8: rename them to index them."),
            log.end());
  EXPECT_EQ(canon(*received().finish), canon(R"({"ok": true})"));
}

TEST_F(ScanTest, FilesThatVanishDuringTheWalkAreSkipped) {
  for (const char* name : {"a", "b", "c"}) put(name, name);
  data::ScanOptions options = data::scanOptions(json("{}"), dataset());
  std::vector<std::string> seen;
  const std::string result = data::walkScanFolder(
      options,
      [&](const data::ScanFile& file) {
        seen.push_back(file.path);
        fs::remove(dataset("b"));
        return true;
      },
      stop);
  EXPECT_EQ(result, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(data::walkScanFolder(
                options, [](const data::ScanFile&) { return false; }, stop),
            "Stopped.");
}

TEST_F(ScanTest, ADatasetRootThatIsALinkIsRefused) {
  fs::create_directories(dir.file("elsewhere"));
  writeFile(dir.file("elsewhere/secret.txt"), "secret");
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("share/linked"));
  fs::create_directories(dir.file("share/real"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("share/real/inner"));
  for (const char* root : {"linked", "real/inner", "linked/deeper"}) {
    server.clearRequests();
    scan(std::string(R"({"root": ")") + root + R"("})");
    const std::string folder = dir.file("share/") + root;
    ASSERT_TRUE(received().finish.has_value()) << root;
    EXPECT_EQ(canon(*received().finish),
              canon(R"({"ok": false, "error": "The folder )" + folder +
                    R"( is a symbolic link or lies behind one: datasets are indexed in real folders only."})"))
        << root;
    EXPECT_TRUE(received().batches.empty()) << root;
  }
}

// Files swapped for a link to an outside file or for a FIFO after the listing are skipped;
// the scan goes on and never reads what the link leads to.
TEST_F(ScanTest, FilesThatTurnIntoLinksOrFifosAreSkipped) {
  fs::create_directories(dir.file("elsewhere"));
  writeFile(dir.file("elsewhere/secret.log"), "secret line\n");
  for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) put(name, std::string(name) + "\n");
  const data::ScanOptions options = data::scanOptions(json("{}"), dataset());
  std::vector<std::string> seen;
  const std::string result = data::walkScanFolder(
      options,
      [&](const data::ScanFile& file) {
        seen.push_back(file.path + " " + file.meta["head"].asString());
        if (file.path == "a.log") {
          fs::remove(dataset("b.log"));
          fs::create_symlink(dir.file("elsewhere/secret.log"), dataset("b.log"));
          fs::remove(dataset("c.log"));
          EXPECT_EQ(::mkfifo(dataset("c.log").c_str(), 0644), 0);
        }
        return true;
      },
      stop);
  EXPECT_EQ(result, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a.log a.log\n", "d.log d.log\n"}));
}

// A second thread keeps turning one file into a link to an outside file, a link to an outside
// folder, a FIFO and back, while the walk runs again and again: no record, checksum or preview
// ever carries the outside file, and no walk waits on the FIFO.
TEST_F(ScanTest, RacesWithAFileThatKeepsChanging) {
  fs::create_directories(dir.file("elsewhere"));
  const std::string secretPng = png(7, 7) + "secret";
  writeFile(dir.file("elsewhere/x.png"), secretPng);
  const std::string secretSum = sha256File(dir.file("elsewhere/x.png"));
  put("keep.png", png(2, 2));
  const std::string name = dataset("x.png");
  NameFlipper flipper(name, {NameFlipper::file(png(3, 3)), NameFlipper::linkTo(dir.file("elsewhere/x.png")),
                             NameFlipper::folderLinkTo(dir.file("elsewhere")), NameFlipper::fifo(0644)});
  const data::ScanOptions options = data::scanOptions(json("{}"), dataset());
  int described = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string result = data::walkScanFolder(
        options,
        [&](const data::ScanFile& file) {
          ++described;
          EXPECT_NE(file.sha256, secretSum);
          EXPECT_NE(file.meta["width"].asInt(), 7);
          EXPECT_NE(file.file->readPrefix(1 << 20), secretPng);
          return true;
        },
        stop);
    EXPECT_EQ(result, "");
  }
  flipper.stop();
  EXPECT_GE(described, 200);
}

// Runs work in a child process that gives up root (to the account nobody) and gives back the
// text it returned; status is the child's wait status (-1 when it could not be started).
std::string asNobody(const std::function<std::string()>& work, int& status) {
  status = -1;
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(channel[0]);
    ::close(channel[1]);
    return {};
  }
  if (child == 0) {
    ::alarm(120);  // a child stuck on a lock inherited from another thread ends instead of hanging the test
    ::close(channel[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string out = work();
    const bool written = ::write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(channel[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  ::waitpid(child, &status, 0);
  return out;
}

// A file this account may not read is listed with its size, without a checksum; the walk runs
// in a child process that gives up root first.
TEST_F(ScanTest, UnreadableFilesAreListedWithoutAChecksum) {
  put("open.txt", "open\n");
  put("locked.txt", "locked\n");
  for (const std::string& path : {dir.path(), dir.file("share"), dataset()}) fs::permissions(path, fs::perms(0755));
  fs::permissions(dataset("open.txt"), fs::perms(0644));
  fs::permissions(dataset("locked.txt"), fs::perms::none);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give up";
  int status = 0;
  // Forked from a process without the server's threads: a lock one of them held at the fork
  // would stay locked in the child.
  server.stop();
  const std::string out = asNobody(
      [&] {
        std::string out;
        const std::atomic<bool> never{false};
        out += data::walkScanFolder(
            data::scanOptions(json("{}"), dataset()),
            [&](const data::ScanFile& file) {
              out += file.path + " " + std::to_string(file.size) + " " + std::to_string(file.sha256.size()) + " " +
                     file.meta["lines"].asString() + ",";
              return true;
            },
            never);
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "locked.txt 7 0 0,open.txt 5 64 1,");
}

// Folders without permission, seen by an account that is not root: the walk runs in a child
// process that gives up root first.
TEST_F(ScanTest, FoldersWithoutPermissionAreSkipped) {
  put("open/a.txt", "x");
  put("locked/b.txt", "x");
  put("top.txt", "x");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir.file("share"), fs::perms(0755));
  fs::permissions(dataset(), fs::perms(0755));
  fs::permissions(dataset("open"), fs::perms(0755));
  fs::permissions(dataset("locked"), fs::perms(0700));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give up";

  int status = 0;
  // Forked from a process without the server's threads: a lock one of them held at the fork
  // would stay locked in the child.
  server.stop();
  const std::string out = asNobody(
      [&] {
        std::string out;
        const std::atomic<bool> never{false};
        const data::ScanOptions options = data::scanOptions(json("{}"), dataset());
        out += data::walkScanFolder(
            options,
            [&](const data::ScanFile& file) {
              out += file.path + ",";
              return true;
            },
            never);
        out += "|" + data::walkScanFolder(
                         data::scanOptions(json("{}"), dataset("locked")), [](const data::ScanFile&) { return true; },
                         never);
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "open/a.txt,top.txt,|The folder " + dataset("locked") +
                     " does not exist on this machine (or the worker cannot open it).");
}

}  // namespace
}  // namespace tarnix::test

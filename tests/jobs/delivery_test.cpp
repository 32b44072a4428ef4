// Delivery of dataset outputs: which files belong to the dataset, when a live pass takes a file,
// delivery into a shared folder and to the server, links that are never followed, and a block
// that writes many files or removes its own while the delivery runs.

#include "jobs/delivery.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/json.h"
#include "net_fixture.h"
#include "recording_context.h"
#include "json_text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnix::test::NameFlipper;

namespace tarnix::test {
namespace {

using fake::Reply;

TEST(DatasetPathFor, Table) {
  struct Case {
    const char* dest;
    const char* rel;
    const char* path;
  };
  const std::vector<Case> cases = {
      {R"({"ports": ["images"], "root": "set1"})", "outputs/images/cat/1.png", "set1/images/cat/1.png"},
      {R"({"ports": ["images"], "root": "set1", "strip": true})", "outputs/images/cat/1.png", "set1/cat/1.png"},
      {R"({"ports": ["images"]})", "outputs/images/1.png", "images/1.png"},
      {R"({"ports": ["images"], "strip": true})", "outputs/images/1.png", "1.png"},
      {R"({"ports": ["images"], "root": "set1"})", "outputs/other/x.png", ""},
      {R"({"ports": ["images"], "root": "set1"})", "outputs/images.png", ""},
      {R"({"ports": ["images"]})", "results/images/x.png", ""},
      {R"({"ports": ["images"]})", "outputs/images/../x.png", ""},
      {R"({"ports": ["images"]})", "outputs/images//x.png", ""},
      {R"({"ports": ["images"]})", "outputs/images/./x.png", ""},
      {R"({"ports": "images"})", "outputs/images/x.png", ""},
      {R"({"ports": [1, "images"], "root": 5})", "outputs/images/x.png", "images/x.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(datasetPathFor(parseJsonText(c.dest), c.rel), c.path) << c.dest << " " << c.rel;
}

class DeliveryTest : public NetTest {
 protected:
  DeliveryTest() : taskFolder(dir.file("task")), share(dir.file("share")), outside(dir.file("outside")) {
    fs::create_directories(taskFolder + "/outputs/images");
    fs::create_directories(share);
    fs::create_directories(outside);
    folders = {shareFolder(3, share, true), shareFolder(4, dir.file("ro"), false)};
    server.always("POST", api("/tasks/812/delivered"), Reply::json(Json::Value(Json::objectValue)));
  }

  static DataFolder shareFolder(int id, const std::string& path, bool writable) {
    return DataFolder{.id = id, .name = "Share " + std::to_string(id), .path = path, .writable = writable};
  }

  std::unique_ptr<OutputDelivery> make(const std::string& dest) {
    auto d = std::make_unique<OutputDelivery>(&client, 812, taskFolder, parseJsonText(dest), folders,
                                              [this](const std::string& line) { lines.push_back(line); });
    d->now = [this] { return clock; };
    return d;
  }
  // An output file, last written `age` before the delivery's clock.
  void output(const std::string& rel, const std::string& bytes, fs::file_time_type::duration age = 10s) {
    const fs::path path = fs::path(taskFolder) / rel;
    fs::create_directories(path.parent_path());
    writeFile(path.string(), bytes);
    fs::last_write_time(path, clock - age);
  }
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests("POST", api("/tasks/812/delivered"))) {
      const Json::Value body = r.json();
      out.push_back(body["path"].asString() + " " + body["size"].asString());
    }
    return out;
  }

  std::string taskFolder, share, outside;
  std::vector<DataFolder> folders;
  std::vector<std::string> lines;
  fs::file_time_type clock = fs::file_time_type::clock::now();
};

TEST_F(DeliveryTest, LivePassesTakeFilesThatStoppedChanging) {
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  output("outputs/images/a.txt", "A");
  output("outputs/images/fresh.txt", "F", 0s);
  output("outputs/images/growing.txt", "G");
  output("outputs/notes/n.txt", "not in the dataset");
  output("log.txt", "no");
  d->deliveryPass(false);  // seen for the first time: nothing yet
  EXPECT_EQ(d->deliveredCount(), 0);
  output("outputs/images/growing.txt", "GG");
  d->deliveryPass(false);  // a.txt unchanged and quiet; fresh.txt too recent; growing.txt changed
  EXPECT_EQ(d->deliveredCount(), 1);
  EXPECT_EQ(readFile(share + "/set1/images/a.txt"), "A");
  EXPECT_FALSE(fs::exists(share + "/set1/images/fresh.txt"));
  clock += 3s;
  d->deliveryPass(false);  // fresh.txt is quiet now, growing.txt seen unchanged once
  EXPECT_EQ(d->deliveredCount(), 3);
  d->deliveryPass(false);  // delivered files are not delivered again
  EXPECT_EQ(d->deliveredCount(), 3);
  output("outputs/images/last.txt", "L", 0s);
  d->deliveryPass(true);  // the final pass takes the rest at once
  EXPECT_EQ(d->deliveredCount(), 4);
  EXPECT_EQ(d->failedCount(), 0);
  EXPECT_EQ(reported(), (std::vector<std::string>{"outputs/images/a.txt 1", "outputs/images/fresh.txt 1",
                                                  "outputs/images/growing.txt 2", "outputs/images/last.txt 1"}));
  EXPECT_FALSE(fs::exists(share + "/set1/notes"));
  EXPECT_TRUE(fs::exists(taskFolder + "/outputs/images/a.txt"));  // copied, not moved
  EXPECT_EQ(d->summary(), "4 output file(s) sent to their dataset");
}

TEST_F(DeliveryTest, MoveAndReplace) {
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1", "strip": true, "move": true})");
  fs::create_directories(share + "/set1");
  writeFile(share + "/set1/a.txt", "old");
  output("outputs/images/a.txt", "new");
  d->deliveryPass(true);
  EXPECT_EQ(readFile(share + "/set1/a.txt"), "new");
  EXPECT_FALSE(fs::exists(taskFolder + "/outputs/images/a.txt"));
}

TEST_F(DeliveryTest, LinksAreNeverFollowed) {
  writeFile(outside + "/secret.txt", "secret");
  writeFile(outside + "/victim.txt", "victim");
  fs::create_directories(outside + "/dir");
  // Task side: a link to a file outside, and a folder link.
  fs::create_symlink(outside + "/secret.txt", taskFolder + "/outputs/images/link.txt");
  fs::create_symlink(outside, taskFolder + "/outputs/images/linked-dir");
  // Shared side: a link where a folder of the dataset goes, and one where a file goes.
  fs::create_directories(share + "/set1/images");
  fs::create_symlink(outside + "/dir", share + "/set1/images/sub");
  fs::create_symlink(outside + "/victim.txt", share + "/set1/images/a.txt");
  output("outputs/images/a.txt", "A");
  output("outputs/images/sub/b.txt", "B");
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  d->deliveryPass(true);
  EXPECT_EQ(d->deliveredCount(), 1);
  EXPECT_EQ(d->failedCount(), 1);
  // a.txt replaced the link itself; the file it pointed to is untouched.
  EXPECT_FALSE(fs::is_symlink(share + "/set1/images/a.txt"));
  EXPECT_EQ(readFile(share + "/set1/images/a.txt"), "A");
  EXPECT_EQ(readFile(outside + "/victim.txt"), "victim");
  EXPECT_TRUE(fs::is_empty(outside + "/dir"));
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not write " + share + "/set1/images/sub/b.txt: " + share +
                                             "/set1/images/sub is a link or a file, not a folder"}));
  EXPECT_EQ(d->summary(), "1 output file(s) sent to their dataset, 1 could not be sent (they stay in " + taskFolder + ")");
  EXPECT_EQ(reported(), (std::vector<std::string>{"outputs/images/a.txt 1"}));

  // An "outputs" folder that is a link is not walked at all.
  fs::remove_all(taskFolder + "/outputs");
  fs::create_directories(outside + "/images");
  writeFile(outside + "/images/c.txt", "C");
  fs::create_symlink(outside, taskFolder + "/outputs");
  auto again = make(R"({"ports": ["images"], "folder": 3, "root": "set2"})");
  again->deliveryPass(true);
  EXPECT_EQ(again->deliveredCount(), 0);
  EXPECT_FALSE(fs::exists(share + "/set2"));
}

TEST_F(DeliveryTest, AMissingSharedFolderIsNotMadeAgain) {
  fs::remove_all(share);  // a disk that is not mounted
  output("outputs/images/a.txt", "A");
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  d->deliveryPass(true);
  EXPECT_EQ(d->failedCount(), 1);
  EXPECT_FALSE(fs::exists(share));
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not write " + share + "/set1/images/a.txt: Not found on this machine: " +
                                             share}));
  EXPECT_TRUE(fs::exists(taskFolder + "/outputs/images/a.txt"));
}

// The shared folder swapped for a link to another folder after it was listed: nothing is
// written there, and the file stays for the final pass.
TEST_F(DeliveryTest, ASharedFolderSwappedAfterItWasListedIsNotWrittenIn) {
  identifyDataFolders(folders);
  fs::rename(share, share + "-moved");
  fs::create_directory_symlink(outside, share);
  output("outputs/images/a.txt", "A");
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  d->deliveryPass(true);
  EXPECT_EQ(d->failedCount(), 1);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(share + "-moved"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Could not write " + share + "/set1/images/a.txt: The shared folder \"Share 3\" changed since "
                       "it was shared: " + share + " leads to another folder now. Nothing is read or written there; "
                       "if the change is meant, share the folder again in its Worker settings or restart the worker."}));
  EXPECT_TRUE(reported().empty());
}

// A second thread keeps turning a folder of the outputs into a link to an outside folder, a
// link to an outside file and a FIFO while moving deliveries run: nothing outside is moved,
// removed or copied into the shared folder, to the server or anywhere.
TEST_F(DeliveryTest, MovesRaceWithAFolderThatKeepsChanging) {
  writeFile(outside + "/b.txt", "secret");
  const std::string name = taskFolder + "/outputs/images/sub";
  output("outputs/images/sub/b.txt", "inside");
  auto first = make(R"({"ports": ["images"], "folder": 3, "root": "set1", "move": true})");
  first->deliveryPass(true);
  ASSERT_EQ(first->deliveredCount(), 1) << (lines.empty() ? "" : lines.back());
  // Now and then the real folder stays a moment, so that some deliveries go through.
  NameFlipper flipper(name, {NameFlipper::folderWithFile("b.txt", "inside", 1ms), NameFlipper::folderLinkTo(outside),
                             NameFlipper::linkTo(outside + "/b.txt"), NameFlipper::fifo()});
  while (flipper.flips() < 16) std::this_thread::yield();
  int delivered = 0;
  for (int i = 0; i < 300; ++i) {
    auto d = make(i % 2 == 0 ? R"({"ports": ["images"], "folder": 3, "root": "set1", "move": true})"
                             : R"({"ports": ["images"], "move": true})");
    d->deliveryPass(true);
    delivered += d->deliveredCount();
    ASSERT_EQ(readFile(outside + "/b.txt"), "secret");
  }
  RecordProperty("delivered", delivered);
  flipper.stop();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"b.txt"});
  // What arrived is the inside file, whole or caught while the flipper wrote it.
  const auto inside = [](const std::string& bytes) { return std::string("inside").substr(0, bytes.size()) == bytes; };
  if (fs::exists(share + "/set1/images/sub/b.txt")) {
    EXPECT_TRUE(inside(readFile(share + "/set1/images/sub/b.txt")));
  }
  for (const auto& r : server.requests("POST", api("/tasks/812/deliver"))) EXPECT_TRUE(inside(r.body)) << r.body;
}

TEST_F(DeliveryTest, ToTheServer) {
  output("outputs/images/a b.txt", "AB");
  output("outputs/images/c.txt", "C");
  server.enqueue("POST", api("/tasks/812/deliver"), Reply::error(403, "refused", "No room in the dataset."));
  auto d = make(R"({"ports": ["images"], "move": true})");
  d->deliveryPass(true);
  EXPECT_EQ(d->deliveredCount(), 1);
  EXPECT_EQ(d->failedCount(), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not send outputs/images/a b.txt to its dataset: No room in the dataset."}));
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/tasks/812/deliver"), "outputs/images/c.txt")), "C");
  EXPECT_FALSE(fs::exists(taskFolder + "/outputs/images/c.txt"));  // moved: sent, then removed
  EXPECT_TRUE(fs::exists(taskFolder + "/outputs/images/a b.txt"));
  // A failed file is tried again by the final pass only.
  d->deliveryPass(true);
  EXPECT_EQ(d->deliveredCount(), 2);
  EXPECT_EQ(d->failedCount(), 0);
  EXPECT_TRUE(reported().empty());  // the server knows of what it received
}

TEST_F(DeliveryTest, FailuresThatDoNotUndoADelivery) {
  // A read-only shared folder: every file fails, without a line of its own.
  output("outputs/images/a.txt", "A");
  auto readOnly = make(R"({"ports": ["images"], "folder": 4, "root": "set1"})");
  readOnly->deliveryPass(true);
  EXPECT_EQ(readOnly->failedCount(), 1);
  EXPECT_TRUE(lines.empty());
  // A report the server refuses: the file is delivered all the same.
  server.always("POST", api("/tasks/812/delivered"), Reply::error(500, "oops"));
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  d->deliveryPass(true);
  EXPECT_EQ(d->deliveredCount(), 1);
  EXPECT_EQ(d->failedCount(), 0);
}

TEST_F(DeliveryTest, FilesTheBlockRemovedAreNotCountedAsLeft) {
  auto d = make(R"({"ports": ["images"], "folder": 3, "root": "set1"})");
  output("outputs/images/a.txt", "A");
  output("outputs/images/b.txt", "B");
  d->deliveryPass(false);
  // The block removes a file between listing and copying, and another after a failed copy.
  fs::remove(taskFolder + "/outputs/images/a.txt");
  EXPECT_FALSE(d->deliverFile("outputs/images/a.txt", taskFolder + "/outputs/images/a.txt", 1));
  EXPECT_EQ(d->failedCount(), 1);
  d->deliveryPass(true);
  EXPECT_EQ(d->deliveredCount(), 1);
  EXPECT_EQ(d->failedCount(), 0);
  EXPECT_EQ(d->summary(), "1 output file(s) sent to their dataset");
}

TEST_F(DeliveryTest, ManyFilesWrittenWhileTheThreadRuns) {
  // Reports go nowhere (a closed port) so that the test measures files, not requests.
  WorkerConfig closed = config;
  closed.server = "http://127.0.0.1:1";
  closed.ca_bundle.clear();
  ApiClient nowhere(closed);
  JobSpec spec;
  spec.taskId = 812;
  spec.dataFolders = folders;
  spec.block = parseJsonText(R"({"dest": {"ports": ["images"], "folder": 3, "root": "many"}})");
  RecordingContext context(taskFolder);
  constexpr int kFiles = 1000;
  {
    TaskDelivery delivery(spec, taskFolder, nowhere, context, 20ms);
    for (int i = 0; i < kFiles; ++i) {
      writeFile(taskFolder + "/outputs/images/f" + std::to_string(i) + ".txt", std::to_string(i));
      if (i % 1000 == 0) fs::remove(taskFolder + "/outputs/images/f" + std::to_string(i / 2) + ".txt");
    }
    delivery.finish();
    EXPECT_EQ(delivery.failedCount(), 0);
  }
  // Every file still in the outputs is in the dataset; the summary counts what the dataset got.
  std::size_t delivered = 0;
  for (const auto& e : fs::directory_iterator(share + "/many/images")) delivered += e.is_regular_file() ? 1 : 0;
  for (const auto& e : fs::directory_iterator(taskFolder + "/outputs/images")) {
    const std::string name = e.path().filename().string();
    ASSERT_EQ(readFile(share + "/many/images/" + name), readFile(e.path().string())) << name;
  }
  EXPECT_GE(delivered, static_cast<std::size_t>(kFiles - 1));
  EXPECT_TRUE(context.has("system: " + std::to_string(delivered) + " output file(s) sent to their dataset"));
}

TEST_F(DeliveryTest, NoDestNoDelivery) {
  JobSpec spec;
  spec.block = parseJsonText(R"({"dest": "share"})");
  RecordingContext context(taskFolder);
  TaskDelivery delivery(spec, taskFolder, client, context, 5ms);
  output("outputs/images/a.txt", "A");
  delivery.finish();
  EXPECT_EQ(delivery.failedCount(), 0);
  EXPECT_TRUE(context.lines().empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tarnix::test

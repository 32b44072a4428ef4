// Datasets of a task: downloaded file by file, read in a shared folder, delivered files as
// inputs, and the dataset target; what stays inside its folder whatever the server sends.

#include "jobs/datasets.h"

#include <filesystem>
#include <sstream>

#include "config/json.h"
#include "jobs/inputs.h"
#include "net_fixture.h"
#include "recording_context.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

using fake::Reply;

// An input for a dataset downloaded from its manifest, which the block carries under files by the
// given name.
TaskInput downloadedDataset(const std::string& manifest = "dataset-cats.json") {
  TaskInput in;
  in.isDataset = true;
  in.datasetDownload = true;
  in.datasetManifest = manifest;
  in.datasetName = "Cats";
  in.port = "photos";
  in.fromNode = "cats";
  return in;
}

// A shared folder numbered id and named Share id; writable decides whether a dataset target may be
// made in it.
DataFolder shared(int id, const std::string& path, bool writable) {
  return DataFolder{.id = id, .name = "Share " + std::to_string(id), .path = path, .writable = writable};
}

// Every file below a folder, relative, sorted.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), folder).generic_string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class DatasetTest : public NetTest {
 protected:
  // The task folder sits under data/jobs/41, and the context keeps the lines logged during a run
  // for has() and lines().
  DatasetTest() : taskFolder(dir.file("data/jobs/41/task-01-1")), context(taskFolder) {
    fs::create_directories(taskFolder);
    spec.jobId = 41;
    spec.taskId = 812;
    spec.block = Json::Value(Json::objectValue);
    // Data file N holds "N" repeated N times.
    server.onPrefix("GET", api("/jobs/41/datafiles/"), [](const fake::Request& r) {
      // The file id is the last path segment. Id 404 answers an error, and any other id N sends
      // its digits N mod 1000 times, so 3 gives 333 and 120 gives 360 bytes.
      const std::string id = r.path.substr(r.path.find_last_of('/') + 1);
      if (id == "404") return Reply::error(404, "file_gone", "The file is gone.");
      std::string bytes;
      for (int i = 0; i < std::stoi(id) % 1000; ++i) bytes += id;
      return Reply::text(200, bytes, "application/octet-stream");
    });
  }

  // Puts the manifest text in the block's files map, where the dataset input looks it up by name.
  void manifest(const std::string& text, const std::string& name = "dataset-cats.json") {
    spec.block["files"][name] = text;
  }
  // Resolves the task inputs against the data folder and the task folder; the returned text is the
  // error, empty on success.
  std::string bring() { return bringInputs(spec, dir.file("data"), taskFolder, context, client); }
  std::size_t downloads() const {
    std::size_t n = 0;
    // Counts data file requests, telling fetched files from kept ones.
    for (const auto& r : server.requests()) n += r.path.find("/datafiles/") != std::string::npos ? 1 : 0;
    return n;
  }
  std::string datasetFolder() const { return taskFolder + "/inputs/ds-cats"; }

  std::string taskFolder;
  RecordingContext context;
  JobSpec spec;
};

TEST(DatasetFilePath, WhatStaysInsideTheDataset) {
  // A dataset path must be relative, use / between non-empty parts, and have no part equal to . or
  // ..; it may not hold a backslash, colon, trailing slash or NUL byte. A name of three dots is
  // allowed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.txt", true},   {"sub/b.txt", true},  {"...", true},      {"", false},      {"/etc/passwd", false},
      {"a\\b", false},   {"c:x", false},       {"a//b", false},    {"./a", false},   {"a/.", false},
      {"../x", false},   {"a/../b", false},    {"a/", false},      {"..", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(isDatasetFilePath(path), ok) << path;
}

TEST_F(DatasetTest, DownloadedDatasetFileByFile) {
  // 120 good files, then entries the worker skips without a word.
  std::string list = R"({"files": [)";
  // Entry i has path img/i.txt, size i as its second field and file id i as its last.
  for (int i = 1; i <= 120; ++i) list += "[\"img/" + std::to_string(i) + ".txt\", " + std::to_string(i) + ", 0, " +
                                        std::to_string(i) + "], ";
  // Each of these eleven entries breaks one rule. Four have a path that climbs, is absolute, or
  // holds a backslash or colon; one has a path that is not text. Three have an id that is zero,
  // negative or too large; one is not an array and one is too short. The last has a negative size,
  // yet it still downloads.
  list += R"(["../secret", 1, 0, 500], ["/etc/x", 1, 0, 501], ["a\\b", 1, 0, 502], ["c:d", 1, 0, 503],
             ["no-id", 1, 0, 0], ["neg", 1, 0, -4], [5, 1, 0, 504], "text", ["short"], ["big-id", 1, 0, 5000000000],
             ["bad-size", -3, 0, 505]]})";
  manifest(list);
  // One file already there with its size, one with another size.
  fs::create_directories(datasetFolder() + "/img");
  // 2.txt already holds 2 bytes, its listed size, so it is kept; 3.txt has a different size and is
  // fetched again.
  writeFile(datasetFolder() + "/img/2.txt", "22");
  writeFile(datasetFolder() + "/img/3.txt", "stale");
  spec.inputs = {downloadedDataset()};
  EXPECT_EQ(bring(), "");
  EXPECT_EQ(spec.inputs[0].resolvedPath, datasetFolder());
  EXPECT_EQ(downloads(), 119u + 1u);  // 2.txt kept; bad-size (id 505) reads as size 0 and is fetched
  EXPECT_EQ(readFile(datasetFolder() + "/img/3.txt"), "333");
  EXPECT_EQ(readFile(datasetFolder() + "/img/120.txt").size(), 360u);
  // The announcement counts all 131 entries, the skipped ones included, and sizes this small show
  // as 0 MB.
  EXPECT_TRUE(context.has("system: Downloading the dataset \"Cats\": 131 file(s), 0 MB"));
  std::vector<std::string> notes;
  for (const std::string& line : context.lines()) {
    if (line.rfind("progress:", 0) == 0) notes.push_back(line);
  }
  // Progress lines appear only at 50 and 100 of 131.
  EXPECT_EQ(notes, (std::vector<std::string>{"progress: 0 Downloaded 50 of 131 dataset files",
                                             "progress: 0 Downloaded 100 of 131 dataset files"}));
  EXPECT_FALSE(fs::exists(taskFolder + "/inputs/secret"));
  EXPECT_EQ(filesBelow(dir.file("data/jobs/41")).size(), 121u);  // nothing else anywhere

  // A dataset without files is an empty folder; its input is listed all the same.
  fs::remove_all(taskFolder);
  fs::create_directories(taskFolder);
  manifest(R"({"files": []})");
  spec.inputs = {downloadedDataset()};
  EXPECT_EQ(bring(), "");
  EXPECT_TRUE(fs::is_directory(datasetFolder()));
}

TEST_F(DatasetTest, DatasetErrors) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string error;
  };
  // Every way the list can be absent or unreadable gives this same message.
  const std::string missingList = "The file list of the dataset \"Cats\" did not come with the block.";
  std::string hostile = R"({"files": [)";
  // Here 100000 entries point outside the dataset, followed by one good entry whose download
  // fails. An error naming ok.txt shows the bad entries were passed over and the list was read to
  // its end.
  for (int i = 0; i < 50000; ++i) hostile += R"(["../../x", 1, 0, 1], ["/root/.ssh/id", 1, 0, 2], )";
  hostile += R"(["ok.txt", 1, 0, 404]]})";
  const std::vector<Case> cases = {
      {"no list", [] {}, missingList},
      {"not JSON", [&] { manifest("{files: nope"); }, missingList},
      {"not text", [&] { spec.block["files"]["dataset-cats.json"] = Json::Value(Json::objectValue); }, missingList},
      {"no array", [&] { manifest(R"({"files": {"a": 1}})"); }, missingList},
      {"files not an object", [&] { spec.block["files"] = "dataset-cats.json"; }, missingList},
      {"download fails", [&] { manifest(R"({"files": [["sub/a.txt", 1, 0, 404]]})"); },
       "Cannot download sub/a.txt of the dataset \"Cats\": The file is gone."},
      {"a file in the way", [&] {
         // a is written as a file, so a/b cannot make a folder there.
         manifest(R"({"files": [["a", 1, 0, 1], ["a/b", 2, 0, 2]]})");
       }, "Cannot download a/b of the dataset \"Cats\": " + datasetFolder() + "/a is a link or a file, not a folder"},
      {"hostile list", [&] { manifest(hostile); },
       "Cannot download ok.txt of the dataset \"Cats\": The file is gone."},
      {"cancelled", [&] {
         manifest(R"({"files": [["a", 1, 0, 1]]})");
         context.cancel = true;
       }, "Canceled"},
  };
  // Each row starts from an empty task folder, an empty block and no cancel request, so no row
  // sees another row's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(taskFolder);
    fs::create_directories(taskFolder);
    spec.block = Json::Value(Json::objectValue);
    context.cancel = false;
    c.setUp();
    spec.inputs = {downloadedDataset()};
    EXPECT_EQ(bring(), c.error);
    // An input that failed keeps an empty resolved path.
    EXPECT_EQ(spec.inputs[0].resolvedPath, "");
  }
  // The climbing entries created nothing above the task folder.
  EXPECT_FALSE(fs::exists(dir.file("data/jobs/x")));
  EXPECT_FALSE(fs::exists(dir.file("x")));
}

TEST_F(DatasetTest, SharedFoldersAsInputs) {
  const std::string share = dir.file("share");
  fs::create_directories(share + "/sub/a");
  fs::create_directories(share + "/out");
  writeFile(share + "/out/part.csv", "p");
  // Share 3 is listed read-only, and folder 9 is not listed at all.
  spec.dataFolders = {shared(3, share, false)};
  const std::string notShared =
      "This machine does not share the folder that holds this data (shared folder #9). Add it in its Worker settings.";
  struct Case {
    const char* name;
    int datasetFolder;
    std::string root;
    int destFolder;
    std::string destPath;
    std::string resolved;
    std::string error;
  };
  // Dataset rows name a shared folder and a root inside it, which must already exist as a folder.
  // Delivered rows name a folder and a path that must be an existing file, so out/ with its
  // trailing slash is refused even though out exists.
  const std::vector<Case> cases = {
      {"dataset", 3, "sub/a", 0, "", share + "/sub/a", ""},
      {"whole folder", 3, "", 0, "", share, ""},
      {"dataset elsewhere", 3, "sub/b", 0, "", "",
       "The folder of the dataset \"Cats\" is not on this machine: " + share + "/sub/b"},
      {"dataset not shared", 9, "sub/a", 0, "", "", notShared},
      {"dataset climbing out", 3, "sub/../../x", 0, "", "", "A dataset subfolder cannot contain \"..\"."},
      {"delivered file", 0, "", 3, "out/part.csv", share + "/out/part.csv", ""},
      {"delivered file missing", 0, "", 3, "out/none.csv", "",
       "The input out/none.csv is not in its folder on this machine: " + share + "/out/none.csv"},
      {"delivered folder", 0, "", 3, "out/", "", "The input out/ is not in its folder on this machine: " + share + "/out/"},
      {"delivered file not shared", 0, "", 9, "part.csv", "", notShared},
      {"delivered file absolute", 0, "", 3, "/etc/passwd", "", "A dataset subfolder must be relative to its shared folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskInput in;
    in.isDataset = c.datasetFolder > 0;
    in.datasetFolder = c.datasetFolder;
    in.datasetRoot = c.root;
    in.datasetName = "Cats";
    in.destFolder = c.destFolder;
    in.destPath = c.destPath;
    // path is set in every row, but the resolved path comes from the shared folder in each case.
    in.path = "outputs/part.csv";
    spec.inputs = {in};
    EXPECT_EQ(bring(), c.error);
    EXPECT_EQ(spec.inputs[0].resolvedPath, c.resolved);
  }
  // Inputs in shared folders are resolved without any server request.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DatasetTest, DatasetTarget) {
  const std::string share = dir.file("share");
  const std::string outside = dir.file("outside");
  fs::create_directories(share);
  fs::create_directories(outside);
  // escape is a link leading outside the share. A target through it must be refused, and outside
  // must stay empty.
  fs::create_symlink(outside, share + "/escape");
  writeFile(share + "/file", "x");
  // Share 3 may be written; share 4 is read-only and its folder does not exist.
  spec.dataFolders = {shared(3, share, true), shared(4, dir.file("ro"), false)};
  struct Case {
    const char* target;
    std::string error;
    std::string folder;  // TARNIX_DATASET_TARGET when it works
  };
  // The root must be non-empty text, and the folder must be a number, since the string 3 reads as
  // #0. Each existing part of the path must be a real folder, not a link or a file.
  const std::vector<Case> cases = {
      {R"({"folder": 3, "root": "sets/cats"})", "", share + "/sets/cats"},
      {R"({"folder": 3, "root": ""})", "A dataset needs its own subfolder inside the shared folder.", ""},
      {R"({"folder": 3})", "A dataset needs its own subfolder inside the shared folder.", ""},
      {R"({"folder": 4, "root": "x"})",
       "Blocks may not write in the shared folder \"Share 4\" (Worker settings: Blocks may write).", ""},
      {R"({"folder": "3", "root": "x"})",
       "This machine does not share the folder that holds this data (shared folder #0). Add it in its Worker "
       "settings.",
       ""},
      {R"({"folder": 3, "root": "escape/cats"})",
       "Cannot create " + share + "/escape/cats: " + share + "/escape is a link or a file, not a folder", ""},
      {R"({"folder": 3, "root": "file/cats"})",
       "Cannot create " + share + "/file/cats: " + share + "/file is a link or a file, not a folder", ""},
      {R"({"folder": 3, "root": ["x"]})", "A dataset needs its own subfolder inside the shared folder.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The variable is cleared before each row, so a failing row cannot pass because of an earlier
    // row's value.
    spec.env.clear();
    RecordingContext log;
    ASSERT_TRUE(parseJson(c.target, spec.block["target"]));
    EXPECT_EQ(prepareDatasetTarget(spec, log), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(spec.env["TARNIX_DATASET_TARGET"], c.folder);
      EXPECT_TRUE(fs::is_directory(c.folder));
      EXPECT_TRUE(log.has("system: Saving the dataset in " + c.folder));
    } else {
      EXPECT_EQ(spec.env.count("TARNIX_DATASET_TARGET"), 0u);
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // No target object: nothing to do.
  spec.block["target"] = "share";
  EXPECT_EQ(prepareDatasetTarget(spec, context), "");
}

// A shared folder swapped for a link to another folder after it was listed: a dataset read in
// it, a delivered file as an input and a dataset target are all refused, and nothing is made in
// the other folder. A missing shared folder is not made again by its name.
TEST_F(DatasetTest, ASharedFolderSwappedAfterItWasListedIsRefused) {
  const std::string share = dir.file("share");
  const std::string outside = dir.file("outside");
  for (const std::string& folder : {share, outside}) {
    fs::create_directories(folder + "/sub/a");
    writeFile(folder + "/part.csv", "p");
  }
  spec.dataFolders = {shared(3, share, true)};
  // identifyDataFolders runs before the swap, so later checks can tell that the path now leads to
  // another folder.
  identifyDataFolders(spec.dataFolders);
  fs::rename(share, share + "-moved");
  // The share path becomes a link to outside, which holds the same sub/a and part.csv, so only the
  // folder's identity tells them apart.
  fs::create_directory_symlink(outside, share);
  const std::string changed = "The shared folder \"Share 3\" changed since it was shared: " + share +
                              " leads to another folder now. Nothing is read or written there; if the change is "
                              "meant, share the folder again in its Worker settings or restart the worker.";
  TaskInput dataset;
  dataset.isDataset = true;
  dataset.datasetFolder = 3;
  dataset.datasetRoot = "sub/a";
  dataset.datasetName = "Cats";
  TaskInput delivered;
  delivered.destFolder = 3;
  delivered.destPath = "part.csv";
  delivered.path = "outputs/part.csv";
  for (const TaskInput& input : {dataset, delivered}) {
    spec.inputs = {input};
    EXPECT_EQ(bring(), changed);
    EXPECT_EQ(spec.inputs[0].resolvedPath, "");
  }
  RecordingContext log;
  ASSERT_TRUE(parseJson(R"({"folder": 3, "root": "sets/cats"})", spec.block["target"]));
  EXPECT_EQ(prepareDatasetTarget(spec, log), changed);
  EXPECT_FALSE(fs::exists(outside + "/sets"));
  EXPECT_EQ(spec.env.count("TARNIX_DATASET_TARGET"), 0u);

  fs::remove(share);
  // With the link gone, the target is refused as missing, and the share is not created again under
  // its name.
  EXPECT_EQ(prepareDatasetTarget(spec, log), "Not found on this machine: " + share);
  EXPECT_FALSE(fs::exists(share));
  fs::rename(share + "-moved", share);
  // Putting the first folder back makes the target work again, creating sets/cats inside it.
  EXPECT_EQ(prepareDatasetTarget(spec, log), "");
  EXPECT_TRUE(fs::is_directory(share + "/sets/cats"));
}

}  // namespace
}  // namespace tarnix::test

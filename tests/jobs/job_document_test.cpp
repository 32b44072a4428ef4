/*
 * Tests for parseJobSpec and taskLabel: claim documents are built from JSON text, parsed into a
 * JobSpec, and checked for acceptance, for defaults and clamps, and for which inputs survive. A
 * missing or mistyped required member refuses the whole document, while a bad entry in "inputs" is
 * only dropped and the document still parses.
 */
#include <gtest/gtest.h>

#include "config/json.h"
#include "jobs/job_document.h"
#include "json_text.h"

using namespace tarnix;
using tarnix::test::parseJsonText;

namespace {

// A runnable document with the given extra top-level members and job/task members.
Json::Value task(const std::string& job = "", const std::string& task = "", const std::string& rest = "") {
  // The strings are spliced in as raw text: job members after the preset, task members after the
  // task id, rest at top level after the task object, so each must start with a comma. With no
  // arguments this is the smallest accepted document: job 5, preset code sweep-demo, task 9.
  return parseJsonText(R"({"job": {"id": 5, "preset": {"code": "sweep-demo"})" + job + R"(}, "task": {"id": 9)" + task +
             "}" + rest + "}");
}

// The spec is copied out even when parsing fails, and the out pointer may be left null.
bool parses(const Json::Value& d, JobSpec* out = nullptr) {
  JobSpec s;
  bool ok = parseJobSpec(d, s);
  if (out) *out = s;
  return ok;
}

// The document must still parse when its one input is rejected, so a result of 0 means the entry
// was dropped, not that the document was refused.
size_t inputsKept(const std::string& inputJson) {
  JobSpec s;
  EXPECT_TRUE(parseJobSpec(task("", "", R"(, "inputs": [)" + inputJson + "]"), s)) << inputJson;
  return s.inputs.size();
}

}  // namespace

// A document needs an integer job id in a bounded range (a string, 1.5 and 4294967296 are all
// refused), a task object, and either a preset object with a code or a block object. A mistyped
// optional member such as gpus refuses the whole document, but a numeric preset code is accepted.
TEST(ParseJobSpec, RequiredMembers) {
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"job": {"id": 1, "preset": {"code": "x"}}, "task": {"id": 2}})", true},
      {R"({"job": {"id": 1}, "task": {"id": 2}, "block": {"block": "b"}})", true},
      {R"({"job": {"id": 1}, "task": {"id": 2}})", false},
      {R"({"job": {"id": 1}, "task": {"id": 2}, "block": "text"})", false},
      {R"({"job": {"id": "1", "preset": {"code": "x"}}, "task": {"id": 2}})", false},
      {R"({"job": {"id": 1.5, "preset": {"code": "x"}}, "task": {"id": 2}})", false},
      {R"({"job": {"id": 4294967296, "preset": {"code": "x"}}, "task": {"id": 2}})", false},
      {R"({"job": {"id": 1, "preset": {"code": "x"}}})", false},
      {R"({"job": [], "task": {"id": 2}})", false},
      {R"([1, 2])", false},
      {R"({"job": {"id": 1, "preset": {"code": "x"}, "gpus": "two"}, "task": {"id": 2}})", false},
      {R"({"job": {"id": 1, "preset": {"code": 3}}, "task": {"id": 2}})", true},
      {R"({"job": {"id": 1, "preset": "sweep"}, "task": {"id": 2}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses(parseJsonText(c.json)), c.ok) << c.json;
}

TEST(ParseJobSpec, MembersDefaultsAndClamps) {
  JobSpec s;
  // Unaccepted values are replaced: params given as an array becomes an empty object,
  // max_runtime_min 0 is raised to 1, uppercase COMBINE falls back to run, and the unknown upload
  // value ALL falls back to Small.
  ASSERT_TRUE(parses(task(R"(, "name": "J", "params": [1], "gpus": 2, "max_runtime_min": 0)",
                          R"(, "index": 2, "count": 8, "kind": "COMBINE", "attempt": 3, "gpus_needed": 1)",
                          R"(, "results": {"upload": "ALL", "max_file": 1000, "chunk": 5, "keep_folders": true})"),
                     &s));
  EXPECT_EQ(s.jobId, 5);
  EXPECT_EQ(s.taskId, 9);
  EXPECT_EQ(s.name, "J");
  EXPECT_EQ(s.presetCode, "sweep-demo");
  EXPECT_TRUE(s.params.isObject());
  EXPECT_EQ(s.params.size(), 0u);
  EXPECT_EQ(s.gpus, 2);
  EXPECT_EQ(s.gpusNeeded, 1);
  EXPECT_EQ(s.maxRuntimeMin, 1);
  EXPECT_EQ(s.kind, "run");
  EXPECT_EQ(s.attempt, 3);
  EXPECT_EQ(s.upload, UploadPolicy::Small);
  EXPECT_EQ(s.maxFile, 1000u);
  EXPECT_EQ(s.chunk, 5u);
  EXPECT_TRUE(s.keepFolders);
  // index is zero-based and the label counts from one: index 2 of 8 reads task 3 of 8.
  EXPECT_EQ(taskLabel(s), "task 3 of 8");

  ASSERT_TRUE(parses(task(R"(, "max_runtime_min": 20000)", R"(, "count": -4, "kind": "combine")",
                          R"(, "results": {"upload": "none"})"),
                     &s));
  // 20000 is cut to 10080 minutes (seven days), and a count of -4 becomes 1.
  EXPECT_EQ(s.maxRuntimeMin, 10080);
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.kind, "combine");
  EXPECT_EQ(s.upload, UploadPolicy::None);
  // With nothing given: 120 minutes, gpusNeeded -1, upload Small, and a bare task label.
  ASSERT_TRUE(parses(task(), &s));
  EXPECT_EQ(s.maxRuntimeMin, 120);
  EXPECT_EQ(s.gpusNeeded, -1);
  EXPECT_EQ(s.upload, UploadPolicy::Small);
  EXPECT_EQ(taskLabel(s), "task");
}

// File inputs: the path must be non-empty and relative, with no leading slash or backslash, no
// drive colon and no two dots anywhere, even inside a..b. An id of 0 needs a local_folder like
// task-01-1 (a dot or slash refuses it) or a positive dest_folder with a relative dest_path. A
// port with a space or a non-ASCII from_node is refused, an empty port is not, and a non-object
// entry is dropped.
TEST(ParseJobSpec, FileInputChecks) {
  struct Case {
    const char* input;
    size_t kept;
  } cases[] = {
      {R"({"id": 3, "path": "outputs/result/part.csv", "port": "data", "from_node": "n-1"})", 1},
      {R"({"id": 3, "path": "a/../b"})", 0},
      {R"({"id": 3, "path": "a..b"})", 0},
      {R"({"id": 3, "path": "/etc/passwd"})", 0},
      {R"({"id": 3, "path": "\\share\\x"})", 0},
      {R"({"id": 3, "path": "C:secret"})", 0},
      {R"({"id": 3, "path": ""})", 0},
      {R"({"id": 0, "path": "r.csv", "local_folder": "task-01-1"})", 1},
      {R"({"id": 0, "path": "r.csv", "local_folder": "task.01"})", 0},
      {R"({"id": 0, "path": "r.csv", "local_folder": "a/b"})", 0},
      {R"({"id": 0, "path": "r.csv"})", 0},
      {R"({"id": 0, "path": "r.csv", "dest_folder": 2, "dest_path": "x/r.csv"})", 1},
      {R"({"id": 0, "path": "r.csv", "dest_folder": 2, "dest_path": "../r.csv"})", 0},
      {R"({"id": 0, "path": "r.csv", "dest_folder": 0, "dest_path": "x"})", 0},
      {R"({"id": 3, "path": "r.csv", "port": "my port"})", 0},
      {R"({"id": 3, "path": "r.csv", "port": ""})", 1},
      {R"({"id": 3, "path": "r.csv", "from_node": "nödé"})", 0},
      {R"(7)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(inputsKept(c.input), c.kept) << c.input;
}

// Dataset inputs: the manifest is dataset-, a non-empty name and lowercase .json, with no slash;
// dots, underscores and dashes may appear in the name. A positive folder or download true is
// needed.
TEST(ParseJobSpec, DatasetInputChecks) {
  struct Case {
    const char* input;
    size_t kept;
  } cases[] = {
      {R"({"dataset": {"manifest": "dataset-.json", "folder": 1}})", 0},
      {R"({"dataset": {"manifest": "dataset-a.json", "folder": 1}})", 1},
      {R"({"dataset": {"manifest": "dataset-a.json", "folder": 0}})", 0},
      {R"({"dataset": {"manifest": "dataset-a.json", "download": true}})", 1},
      {R"({"dataset": {"manifest": "dataset-a.JSON", "folder": 1}})", 0},
      {R"({"dataset": {"manifest": "dataset-a/b.json", "folder": 1}})", 0},
      {R"({"dataset": {"manifest": "dataset-a.b_c-d.json", "folder": 1}, "port": "in"})", 1},
      {R"({"dataset": {"manifest": "dataset-a.json", "folder": 1}, "port": "in put"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(inputsKept(c.input), c.kept) << c.input;
  std::string longest = "dataset-" + std::string(50, 'x') + ".json";  // 63 characters
  EXPECT_EQ(inputsKept(R"({"dataset": {"manifest": ")" + longest + R"(", "folder": 1}})"), 1u);
  // One more leading x gives 64 characters that no longer start with dataset-, so this input is
  // dropped.
  EXPECT_EQ(inputsKept(R"({"dataset": {"manifest": "x)" + longest + R"(", "folder": 1}})"), 0u);
}

TEST(ParseJobSpec, InputMembers) {
  JobSpec s;
  ASSERT_TRUE(parses(task("", "",
                          R"(, "inputs": [{"id": 4, "path": "p.csv", "task_index": 2, "size_bytes": 10, "port": "a",
                              "from_node": "n", "from_port": "o", "part": 12000, "dest_folder": 3, "dest_path": "d",
                              "local_folder": "lf"},
                             {"dataset": {"folder": 2, "root": "r", "manifest": "dataset-abcde.json", "name": "N"},
                              "dest_folder": 9, "local_folder": "ignored"}])"),
                     &s));
  ASSERT_EQ(s.inputs.size(), 2u);
  const TaskInput& f = s.inputs[0];
  EXPECT_FALSE(f.isDataset);
  // part 12000 is capped at 9999.
  EXPECT_EQ(f.part, 9999);
  EXPECT_EQ(f.sizeBytes, 10u);
  EXPECT_EQ(f.destFolder, 3);
  EXPECT_EQ(f.localFolder, "lf");
  const TaskInput& d = s.inputs[1];
  EXPECT_TRUE(d.isDataset);
  EXPECT_EQ(d.datasetFolder, 2);
  EXPECT_EQ(d.datasetRoot, "r");
  EXPECT_EQ(d.datasetName, "N");
  // A dataset input ignores dest_folder and local_folder from the document.
  EXPECT_EQ(d.destFolder, 0);
  EXPECT_EQ(d.localFolder, "");
}

// Without a block the label is the task position or combine step; with one it quotes the title,
// else the block id, then adds the position or the kind. The largest int index prints as
// 2147483648 without wrapping, and an index past count is not refused.
TEST(TaskLabel, Forms) {
  struct Case {
    std::string json;
    std::string label;
  } cases[] = {
      {R"({"job": {"id": 1, "preset": {"code": "x"}}, "task": {"id": 2, "index": 2, "count": 8}})", "task 3 of 8"},
      {R"({"job": {"id": 1, "preset": {"code": "x"}}, "task": {"id": 2, "kind": "combine", "count": 8}})",
       "combine step"},
      {R"({"job": {"id": 1}, "task": {"id": 2, "index": 0, "count": 2}, "block": {"title": "Fit", "block": "b"}})",
       "block \"Fit\" task 1 of 2"},
      {R"({"job": {"id": 1}, "task": {"id": 2}, "block": {"block": "fit.v1"}})", "block \"fit.v1\""},
      {R"({"job": {"id": 1}, "task": {"id": 2, "kind": "combine"}, "block": {}})", "block \"\" (combine)"},
      {R"({"job": {"id": 1, "preset": {"code": "x"}}, "task": {"id": 2, "index": 2147483647, "count": 9}})",
       "task 2147483648 of 9"},
  };
  for (const auto& c : cases) {
    JobSpec s;
    ASSERT_TRUE(parseJobSpec(parseJsonText(c.json), s)) << c.json;
    EXPECT_EQ(taskLabel(s), c.label);
  }
}

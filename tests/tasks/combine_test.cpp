// Sweep combine: the merge of split sweeps, the summary files and bad inputs.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/json.h"
#include "tasks/sweep_combine.h"
#include "tasks/task_output.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::tasks;
using namespace tarnix::test;

namespace {

// Column header that every combined all-results.csv must begin with. The tests compare it byte for
// byte, and a combine that finds no rows is expected to write only this line.
const char* const kHeader =
    "scenario,wind_ms,gust_ms,gust_hz,pad_speed_ms,start_offset_m,noise_m,error_m,rel_speed_ms,time_s,"
    "success_rate,worst_error_m\n";

// Creates the missing parent folders first, so a test can place a task result at any depth under
// the input folder, as with c/deeper/results.json below.
void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeFile(path, content);
}

// Rewinds the stream, reads it in 4096-byte chunks until fread returns 0, then closes it. The
// handle must not be used after this call.
std::string drain(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// What one in-process combine produced: the exit code and the full text written to its out and err
// streams.
struct Combined {
  int exitCode;
  std::string out, err;
};

// Runs runSweepCombine in this process with two fresh temporary files as its streams. Both are
// read back only after it returns, so everything it wrote is captured.
Combined combine(const std::string& inputs, const std::string& folder) {
  CombineOptions o;
  o.inputs = inputs;
  o.folder = folder;
  o.out = std::tmpfile();
  o.err = std::tmpfile();
  Combined c;
  c.exitCode = runSweepCombine(o);
  c.out = drain(o.out);
  c.err = drain(o.err);
  return c;
}


}  // namespace

// The same 10-scenario, 2-trial sweep is run once whole, then as 3 tasks in inputs/task-0..2. The
// combine must rebuild exactly the single run's CSV.
TEST(SweepCombine, MergesASplitSweepIntoTheSingleRunRows) {
  TempDir whole, job;
  ProcessOptions o;
  // All four runs share one worker name, which is why the summary counts 1 worker and the task
  // table shows node-a.
  o.env["TARNIX_WORKER_NAME"] = "node-a";
  o.workingFolder = whole.path();
  ASSERT_EQ(runWorker({"task", "sweep", "--scenarios", "10", "--trials", "2"}, o).exitCode, 0);
  for (int index = 0; index < 3; ++index) {
    std::string part = job.file("inputs/task-" + std::to_string(index));
    // Task folders go under inputs, the folder a combine without options searches, as its first
    // output line shows.
    std::filesystem::create_directories(part);
    o.workingFolder = part;
    ASSERT_EQ(runWorker({"task", "sweep", "--scenarios", "10", "--trials", "2", "--count", "3", "--index",
                         std::to_string(index)},
                        o)
                  .exitCode,
              0);
  }
  o.workingFolder = job.path();
  ProcessOutput r = runWorker({"task", "sweep-combine"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(job.file("all-results.csv")), readFile(whole.file("results.csv")));

  Json::Value single, summary;
  ASSERT_TRUE(parseJson(readFile(whole.file("results.json")), single));
  ASSERT_TRUE(parseJson(readFile(job.file("summary.json")), summary));
  EXPECT_EQ(summary["scenarios"].asInt(), 10);
  EXPECT_EQ(summary["trials_per_scenario"].asInt(), 2);
  // 10 scenarios × 2 trials = 20 landings, added up from the three task summaries.
  EXPECT_EQ(summary["landings"].asInt(), 20);
  EXPECT_EQ(summary["workers"].asInt(), 1);
  // The merged statistics come from the rounded CSV values, so they agree to the rounding.
  EXPECT_NEAR(summary["success_rate"].asDouble(), single["success_rate"].asDouble(), 0.0015);
  EXPECT_NEAR(summary["mean_error_m"].asDouble(), single["mean_error_m"].asDouble(), 0.0015);
  EXPECT_NEAR(summary["max_error_m"].asDouble(), single["max_error_m"].asDouble(), 0.0015);
  ASSERT_EQ(summary["tasks"].size(), 3u);
  // Tasks are listed in task_index order 0, 1, 2.
  for (Json::ArrayIndex i = 0; i < 3; ++i) EXPECT_EQ(summary["tasks"][i]["task_index"].asUInt(), i);
  // Here the worst list has one entry for each of the 10 scenarios.
  EXPECT_EQ(summary["worst"].size(), 10u);

  // The success rate line is 100 × the summary's rate with one decimal, so a rate of 0.5 prints as
  // 50.0%.
  std::string expectedOut = "Combining the results of every task in inputs\n"
                            "::progress 30 Merging 3 task results\n"
                            "::progress 60 Computing statistics\n" +
                            format("Combined 3 tasks from 1 worker(s): 10 scenarios, 20 landings, success rate %.1f%%\n",
                                   100 * summary["success_rate"].asDouble()) +
                            "::progress 100 Done\n";
  EXPECT_EQ(r.out, expectedOut);
  std::string md = readFile(job.file("summary.md"));
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
  EXPECT_EQ(md.rfind("# Landing sweep summary\n\n**Success rate ", 0), 0u);
  EXPECT_NE(md.find("%** over 10 scenarios \xC3\x97 2 noise trials (20 simulated landings), run as 3 task(s) on 1 worker(s)."),
            std::string::npos);
  // The third task row: task number 3 is task_index 2 plus one. The last of three slices of 10
  // scenarios is 6 to 9, which is 4 scenarios.
  EXPECT_NE(md.find("| 3 | node-a | 4 | "), std::string::npos);
}

// Hand-written task folders given in a scrambled task order. The tasks are sorted by task_index: b
// (0), c (1), a (2). Hosts alpha and beta give 2 workers, and 20 + 10 + 10 = 40 landings. The
// scenario count of 3 comes from the distinct numbered rows 5, 9 and 17, not from the summaries,
// whose scenarios add up to 4. The row statistics are: success (0.5 + 0.0 + 1.0) / 3 = 0.5, and
// error_m (0.1 + 0.6 + 0.2) / 3 = 0.3. With three values, p95 and max are both 0.6.
TEST(SweepCombine, WritesTheSummaryOfHandMadeResults) {
  TempDir dir;
  const std::string inputs = dir.file("in");
  put(inputs + "/a/results.json",
      R"({"task_index":2,"scenarios":2,"landings":20,"success_rate":0.5,"mean_error_m":0.25,"hostname":"alpha",)"
      R"("duration_s":1.26,"trials_per_scenario":10})");
  put(inputs + "/b/results.json",
      R"({"task_index":0,"scenarios":1,"landings":10,"success_rate":1,"mean_error_m":0.1,"hostname":"beta",)"
      R"("duration_s":2,"trials_per_scenario":10})");
  put(inputs + "/c/deeper/results.json",
      R"({"task_index":1,"scenarios":1,"landings":10,"success_rate":0.0,"mean_error_m":0.5,"hostname":"alpha",)"
      R"("duration_s":0.04})");
  // Windows line ends, a duplicate scenario, a line without a number.
  put(inputs + "/a/results.csv",
      "header\r\n17,3.000,0,0,1.500,0,0,0.2000,0,0,1.000,0.3\r\n5,2.999,0,0,0.250,0,0,0.1000,0,0,0.500,0.2\r\n"
      "bad,1,2\r\n\r\n");
  // A short row (kept in the table, not counted), and a number followed by text.
  put(inputs + "/b/results.csv",
      "header\n17,3.000,0,0,1.500,0,0,0.2000,0,0,1.000,0.3\n 40x,short,row\n9,7.5,0,0,2.000,0,0,0.6000,0,0,0.000,0.9");
  // A CSV under another name in a task folder. Its row never shows up in the output, so only files
  // named results.csv are merged.
  put(inputs + "/b/other.csv", "header\n1,2,3,4,5,6,7,8,9,10,11,12\n");

  Combined c = combine(inputs, dir.path());
  ASSERT_EQ(c.exitCode, 0) << c.err;
  // Bad rows and duplicates are dropped or kept without producing any error output.
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out, "Combining the results of every task in " + inputs +
                       "\n::progress 30 Merging 3 task results\n::progress 60 Computing statistics\n"
                       "Combined 3 tasks from 2 worker(s): 3 scenarios, 40 landings, success rate 50.0%\n"
                       "::progress 100 Done\n");
  // Rows come out sorted by scenario number with \n line ends. The duplicate 17 appears once, and
  // "bad,1,2" and the empty line are gone. The row beginning " 40x" comes last, after 17.
  EXPECT_EQ(readFile(dir.file("all-results.csv")),
            std::string(kHeader) +
                "5,2.999,0,0,0.250,0,0,0.1000,0,0,0.500,0.2\n9,7.5,0,0,2.000,0,0,0.6000,0,0,0.000,0.9\n"
                "17,3.000,0,0,1.500,0,0,0.2000,0,0,1.000,0.3\n 40x,short,row\n");

  // by_wind uses 3 m/s buckets with an inclusive lower bound: 2.999 falls in 0–3 and 3.0 in 3–6.
  // The worst list is ordered by the error_m column (0.6, 0.2, 0.1), not by the last column.
  // Per-task values keep the number form they had in their input, so a success_rate of 1 stays 1
  // and 0.0 stays 0.0.
  EXPECT_EQ(readFile(dir.file("summary.json")), R"({
  "by_wind" : 
  [
    {
      "scenarios" : 1,
      "success_rate" : 0.5,
      "wind_from_ms" : 0,
      "wind_to_ms" : 3
    },
    {
      "scenarios" : 1,
      "success_rate" : 1.0,
      "wind_from_ms" : 3,
      "wind_to_ms" : 6
    },
    {
      "scenarios" : 1,
      "success_rate" : 0.0,
      "wind_from_ms" : 6,
      "wind_to_ms" : 9
    }
  ],
  "landings" : 40,
  "max_error_m" : 0.6,
  "mean_error_m" : 0.3,
  "p95_error_m" : 0.6,
  "scenarios" : 3,
  "success_rate" : 0.5,
  "tasks" : 
  [
    {
      "duration_s" : 2,
      "hostname" : "beta",
      "landings" : 10,
      "mean_error_m" : 0.1,
      "scenarios" : 1,
      "success_rate" : 1,
      "task_index" : 0
    },
    {
      "duration_s" : 0.04,
      "hostname" : "alpha",
      "landings" : 10,
      "mean_error_m" : 0.5,
      "scenarios" : 1,
      "success_rate" : 0.0,
      "task_index" : 1
    },
    {
      "duration_s" : 1.26,
      "hostname" : "alpha",
      "landings" : 20,
      "mean_error_m" : 0.25,
      "scenarios" : 2,
      "success_rate" : 0.5,
      "task_index" : 2
    }
  ],
  "trials_per_scenario" : 10,
  "workers" : 2,
  "worst" : 
  [
    {
      "error_m" : 0.6,
      "pad_speed_ms" : 2.0,
      "scenario" : 9,
      "wind_ms" : 7.5
    },
    {
      "error_m" : 0.2,
      "pad_speed_ms" : 1.5,
      "scenario" : 17,
      "wind_ms" : 3.0
    },
    {
      "error_m" : 0.1,
      "pad_speed_ms" : 0.25,
      "scenario" : 5,
      "wind_ms" : 2.999
    }
  ]
}
)");

  // In the task table the time has one decimal, so 1.26 prints as 1.3 and 0.04 as 0.0. Rates are
  // shown as percentages, and the task number is task_index plus one.
  EXPECT_EQ(readFile(dir.file("summary.md")),
            "# Landing sweep summary\n\n"
            "**Success rate 50.0%** over 3 scenarios \xC3\x97 10 noise trials (40 simulated landings), run as 3 "
            "task(s) on 2 worker(s).\n\n"
            "Mean landing error 0.300 m, 95th percentile 0.600 m, worst 0.600 m.\n\n"
            "## Tasks\n\n"
            "| Task | Worker | Scenarios | Success rate | Mean error (m) | Time (s) |\n"
            "|---|---|---|---|---|---|\n"
            "| 1 | beta | 1 | 100.0% | 0.100 | 2.0 |\n"
            "| 2 | alpha | 1 | 0.0% | 0.500 | 0.0 |\n"
            "| 3 | alpha | 2 | 50.0% | 0.250 | 1.3 |\n"
            "\n## Success by wind\n\n"
            "| Wind (m/s) | Scenarios | Success |\n"
            "|---|---|---|\n"
            "| 0\xE2\x80\x93" "3 | 1 | 50.0% |\n"
            "| 3\xE2\x80\x93" "6 | 1 | 100.0% |\n"
            "| 6\xE2\x80\x93" "9 | 1 | 0.0% |\n"
            "\n## Worst landings\n\n"
            "| Scenario | Error (m) | Wind (m/s) | Pad speed (m/s) |\n"
            "|---|---|---|---|\n"
            "| 9 | 0.600 | 7.500 | 2.000 |\n"
            "| 17 | 0.200 | 3.000 | 1.500 |\n"
            "| 5 | 0.100 | 2.999 | 0.250 |\n");
}

// A run that finds no usable results.json exits with 2 and leaves the output folder untouched. A
// CSV with rows, a truncated, non-JSON or empty results.json, and a JSON file under another name
// do not count as task results.
TEST(SweepCombine, WithoutTaskResultsEndsWithTwoAndWritesNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"missing folder", {}},
      {"only rows and broken summaries",
       {{"t0/results.csv", std::string(kHeader) + "1,2,3,4,5,6,7,8,9,10,11,12\n"},
        {"t0/results.json", "{\"task_index\": 0, \"scenarios\": "},
        {"t1/results.json", "not json at all"},
        {"t2/results.json", ""},
        {"t3/summary.json", "{}"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string inputs = dir.file("in" + std::to_string(n));
    std::string outFolder = dir.file("out" + std::to_string(n++));
    // The output folder exists but is empty before the run, so is_empty below shows that nothing
    // was written.
    std::filesystem::create_directories(outFolder);
    for (const auto& [name, content] : c.files) put(inputs + "/" + name, content);
    Combined r = combine(inputs, outFolder);
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_EQ(r.err, "No task results found in " + inputs + "\n") << c.name;
    // Neither all-results.csv nor summary.json nor summary.md is created when there are no tasks.
    EXPECT_TRUE(std::filesystem::is_empty(outFolder)) << c.name;
  }

  // The program with its default folder "inputs".
  ProcessOptions o;
  // Run as a process with no --inputs option, so the relative folder "inputs" under the working
  // folder is searched. The "Combining" line is printed before the failure is found.
  o.workingFolder = dir.path();
  ProcessOutput p = runWorker({"task", "sweep-combine"}, o);
  EXPECT_EQ(p.exitCode, 2);
  EXPECT_EQ(p.out, "Combining the results of every task in inputs\n");
  EXPECT_EQ(p.err, "No task results found in inputs\n");
}

// Malformed summaries and rows are skipped or tolerated. The merge still exits with 0, and four of
// the five summaries are counted as tasks.
TEST(SweepCombine, BadSummariesAndRowsDoNotStopTheMerge) {
  TempDir dir;
  const std::string inputs = dir.file("in");
  // Members of the wrong type, a document that is not an object, a half-written file.
  put(inputs + "/t1/results.json",
      R"({"task_index":"one","landings":[5],"hostname":{"x":1},"scenarios":"2","success_rate":"high",)"
      R"("duration_s":null,"trials_per_scenario":"many"})");
  put(inputs + "/t2/results.json", "[1, 2, 3]");
  put(inputs + "/t3/results.json", "{\"task_index\": 3, \"landings\": 40");
  // task_index and landings at the largest signed 64-bit value.
  put(inputs + "/t4/results.json", R"({"task_index":9223372036854775807,"landings":9223372036854775807})");
  // A task_index far outside any integer range, and a landings value above the signed 64-bit
  // maximum.
  put(inputs + "/t5/results.json", R"({"task_index":1e300,"landings":18446744073709551615})");
  // A half-written CSV: its last row is cut short, and a number too large for 64 bits.
  put(inputs + "/t1/results.csv",
      std::string(kHeader) + "3,1.000,0,0,1.0,0,0,0.5000,0,0,1.000,0.6\n99999999999999999999,1,2,3,4,5,6,7,8,9,10,11\n4,2.0");
  Combined c = combine(inputs, dir.path());
  ASSERT_EQ(c.exitCode, 0) << c.err;
  // Scenario 3 is kept. The row whose number is too large for 64 bits is dropped. The cut-short
  // row "4,2.0" is kept and gets a \n added.
  EXPECT_EQ(readFile(dir.file("all-results.csv")), std::string(kHeader) + "3,1.000,0,0,1.0,0,0,0.5000,0,0,1.000,0.6\n4,2.0\n");
  Json::Value summary;
  ASSERT_TRUE(parseJson(readFile(dir.file("summary.json")), summary));
  // Only scenario 3 counts, because the short row 4 appears in the table but not in the
  // statistics.
  EXPECT_EQ(summary["scenarios"].asInt(), 1);
  EXPECT_EQ(summary["tasks"].size(), 4u);
  // With one summary at INT64_MAX and another beyond the signed range, the total shown is
  // INT64_MAX.
  EXPECT_EQ(summary["landings"].asInt64(), INT64_MAX);
  EXPECT_NE(c.out.find("Combined 4 tasks from "), std::string::npos);
  std::string md = readFile(dir.file("summary.md"));
  EXPECT_NE(md.find("\n## Worst landings\n"), std::string::npos);
}

// One summary with no CSV rows.
TEST(SweepCombine, SummariesWithoutRowsGiveEmptyStatistics) {
  TempDir dir;
  put(dir.file("in/a/results.json"), R"({"task_index":0,"hostname":"h","landings":0})");
  Combined c = combine(dir.file("in"), dir.path());
  ASSERT_EQ(c.exitCode, 0);
  Json::Value s;
  ASSERT_TRUE(parseJson(readFile(dir.file("summary.json")), s));
  EXPECT_EQ(s["scenarios"].asInt(), 0);
  // The summary gives no trials_per_scenario, and 1 is reported.
  EXPECT_EQ(s["trials_per_scenario"].asInt(), 1);
  for (const char* name : {"success_rate", "mean_error_m", "p95_error_m", "max_error_m"}) {
    // The empty statistics are written as doubles, not as the integer 0.
    EXPECT_TRUE(s[name].isDouble()) << name;
    EXPECT_EQ(s[name].asDouble(), 0) << name;
  }
  EXPECT_EQ(s["by_wind"].size(), 0u);
  EXPECT_EQ(s["worst"].size(), 0u);
  // With no rows, all-results.csv holds only the header.
  EXPECT_EQ(readFile(dir.file("all-results.csv")), kHeader);
  // The members this task's summary lacks appear as 0.0% success, 0.000 m mean error and 0.0 s.
  EXPECT_NE(readFile(dir.file("summary.md")).find("| 1 | h | 0 | 0.0% | 0.000 | 0.0 |\n"), std::string::npos);
}

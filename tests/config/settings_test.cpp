/*
 * Checks how dashboard settings are read, kept in bounds and applied. parseSettings turns a JSON
 * object into WorkerSettings, clamping numbers, replacing unknown words with defaults and dropping
 * list items of the wrong type. insideWorkingHours reads the hours window. applySettings parses
 * the document, checks the data folder, saves the config file and returns a one-line summary. A
 * refused data folder or a failed save still leaves the other settings applied in memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "config/json.h"
#include "config/paths.h"
#include "config/settings.h"
#include "test_support.h"

using namespace tarnix;
using tarnix::test::TempDir;

namespace {

// EXPECT rather than ASSERT lets one bad case report and the rest still run. The data folder is
// returned through an optional out-pointer because parseSettings keeps it apart from
// WorkerSettings.
WorkerSettings parse(const std::string& json, std::string* dataFolder = nullptr) {
  Json::Value v;
  EXPECT_TRUE(parseJson(json, v)) << json;
  WorkerSettings s;
  std::string folder;
  EXPECT_TRUE(parseSettings(v, s, folder)) << json;
  if (dataFolder) *dataFolder = folder;
  return s;
}

// Only hour and minute are set, and every other field is zero.
std::tm at(int hour, int minute) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

}  // namespace

// Slots clamp to 1..32 and max_disk_gb to 0..1000000, and a string "4" counts as missing. Words
// match only exactly, so "GROUPS" gives the default "shared". A non-boolean allow_code keeps true,
// and an hours object lacking "to" gets 07:00.
TEST(ParseSettings, ClampsAndDefaults) {
  EXPECT_EQ(parse(R"({"slots": 0})").slots, 1);
  EXPECT_EQ(parse(R"({"slots": 99})").slots, 32);
  EXPECT_EQ(parse(R"({})").slots, 1);
  EXPECT_EQ(parse(R"({"slots": "4"})").slots, 1);
  EXPECT_EQ(parse(R"({"max_disk_gb": -5})").max_disk_gb, 0);
  EXPECT_EQ(parse(R"({"max_disk_gb": 2000000})").max_disk_gb, 1000000);
  // Integers beyond 64 signed bits are clamped as well.
  EXPECT_EQ(parse(R"({"slots": 18446744073709551615})").slots, 32);
  EXPECT_EQ(parse(R"({"max_disk_gb": 18446744073709551615})").max_disk_gb, 1000000);
  EXPECT_EQ(parse(R"({"gpu_mode": "GROUPS"})").gpu_mode, "shared");
  EXPECT_EQ(parse(R"({"gpu_mode": "each"})").gpu_mode, "each");
  EXPECT_EQ(parse(R"({"disk_full": "clean"})").disk_full, "clean");
  EXPECT_EQ(parse(R"({"disk_full": 1})").disk_full, "wait");
  EXPECT_EQ(parse(R"({"keep_awake": "never"})").keep_awake, "never");
  EXPECT_EQ(parse(R"({"keep_awake": "rarely"})").keep_awake, "always");
  EXPECT_EQ(parse(R"({"block_runner": "Docker"})").block_runner, "python");
  EXPECT_TRUE(parse(R"({"allow_code": "no"})").allow_code);
  EXPECT_FALSE(parse(R"({"allow_code": false})").allow_code);
  EXPECT_EQ(parse(R"({"hours": "22-06"})").hours_mode, "always");
  WorkerSettings h = parse(R"({"hours": {"mode": "window", "from": "22:00"}})");
  EXPECT_EQ(h.hours_mode, "window");
  EXPECT_EQ(h.hours_from, "22:00");
  EXPECT_EQ(h.hours_to, "07:00");
  // Only integers survive, so "1" and 2.5 are dropped.
  EXPECT_EQ(parse(R"({"gpus": [0, "1", 2.5, 3]})").gpus, (std::vector<int>{0, 3}));
  EXPECT_EQ(parse(R"({"presets": ["a", 1, "b"]})").presets, (std::vector<std::string>{"a", "b"}));
}

// Empty groups, out-of-range or non-integer indexes and non-array entries are dropped. At most 64
// groups are kept: the first 64, so the last is [63].
TEST(ParseSettings, GpuGroups) {
  WorkerSettings s = parse(R"({"gpu_groups": [[0, 1], [], [2, 300, -1], ["x"], 7]})");
  EXPECT_EQ(s.gpu_groups, (std::vector<std::vector<int>>{{0, 1}, {2}}));
  std::string many = "{\"gpu_groups\": [";
  for (int i = 0; i < 70; ++i) many += (i ? ",[" : "[") + std::to_string(i) + "]";
  many += "]}";
  WorkerSettings m = parse(many);
  ASSERT_EQ(m.gpu_groups.size(), 64u);
  EXPECT_EQ(m.gpu_groups.back(), std::vector<int>{63});
}

// An entry needs an integer id and a path: "3", the pathless id 4 and the bare 9 are dropped.
// Paths are trimmed and "~" expands through HOME, and a negative max_bytes becomes 0.
TEST(ParseSettings, DataFolders) {
  setenv("HOME", "/home/owner", 1);
  std::string dataFolder;
  WorkerSettings s = parse(R"({"data_folder": "  /new  ", "data_folders": [
      {"id": "3", "path": "/a"}, {"id": 4}, 9,
      {"id": 5, "path": "  ~/data  ", "name": "d", "writable": true, "max_bytes": 100},
      {"id": 6, "path": "/b", "max_bytes": -1}]})",
                           &dataFolder);
  EXPECT_EQ(dataFolder, "/new");
  ASSERT_EQ(s.data_folders.size(), 2u);
  EXPECT_EQ(s.data_folders[0].id, 5);
  EXPECT_EQ(s.data_folders[0].path, "/home/owner/data");
  EXPECT_TRUE(s.data_folders[0].writable);
  EXPECT_EQ(s.data_folders[0].max_bytes, 100u);
  EXPECT_EQ(s.data_folders[1].max_bytes, 0u);
}

// A non-object document returns false and leaves both outputs untouched.
TEST(ParseSettings, NotAnObjectChangesNothing) {
  WorkerSettings s;
  s.slots = 7;
  std::string folder = "keep";
  for (const char* text : {"[1]", "null", "3", "\"x\""}) {
    Json::Value v;
    ASSERT_TRUE(parseJson(text, v));
    EXPECT_FALSE(parseSettings(v, s, folder));
    EXPECT_EQ(s.slots, 7);
    EXPECT_EQ(folder, "keep");
  }
}

// The window includes "from" and excludes "to", and it wraps past midnight when "from" is later.
// For 22:00-06:00, 23:30 is inside and 06:00 is not.
TEST(WorkingHours, Windows) {
  WorkerSettings s;
  EXPECT_TRUE(insideWorkingHours(s, at(12, 0)));  // "always"
  s.hours_mode = "window";
  s.hours_from = "22:00";
  s.hours_to = "06:00";
  struct Case {
    int h, m;
    bool inside;
  } night[] = {{23, 30, true}, {5, 59, true}, {6, 0, false}, {21, 59, false}, {22, 0, true}, {0, 0, true}};
  for (const auto& c : night) EXPECT_EQ(insideWorkingHours(s, at(c.h, c.m)), c.inside) << c.h << ":" << c.m;

  s.hours_from = "09:00";
  s.hours_to = "17:30";
  EXPECT_TRUE(insideWorkingHours(s, at(9, 0)));
  EXPECT_FALSE(insideWorkingHours(s, at(17, 30)));
  EXPECT_FALSE(insideWorkingHours(s, at(8, 59)));

  // Equal times mean the whole day.
  s.hours_from = "08:00";
  s.hours_to = "08:00";
  EXPECT_TRUE(insideWorkingHours(s, at(3, 0)));

  // Unreadable times fall back to 20:00 and 07:00.
  struct Bad {
    const char* from;
    const char* to;
  } bad[] = {{"25:00", "07:00"}, {"20", "07:00"}, {"20:00:00", "7:00"}, {"x:y", "07:60"}, {"20:00", "-1:00"}};
  for (const auto& b : bad) {
    s.hours_from = b.from;
    s.hours_to = b.to;
    EXPECT_TRUE(insideWorkingHours(s, at(21, 0))) << b.from << " " << b.to;
    EXPECT_FALSE(insideWorkingHours(s, at(12, 0))) << b.from << " " << b.to;
  }
  // Spaces around the numbers are tolerated.
  s.hours_from = " 9 : 05 ";
  s.hours_to = "10:00";
  EXPECT_TRUE(insideWorkingHours(s, at(9, 5)));
  EXPECT_FALSE(insideWorkingHours(s, at(9, 4)));
}

TEST(ApplySettings, ReplacesTheWholeSetSavesAndSummarises) {
  TempDir dir;
  WorkerConfig c;
  c.data_folder = dir.file("data");
  c.settings.presets = {"old"};
  Json::Value v;
  ASSERT_TRUE(parseJson(R"({"version": 3, "slots": 2, "gpus": [0, 2], "gpu_mode": "groups",
      "gpu_groups": [[0, 1], [2]], "max_disk_gb": 50, "disk_full": "clean", "presets": ["a", "b"],
      "hours": {"mode": "window", "from": "20:00", "to": "07:00"}, "paused": true, "keep_awake": "busy",
      "block_runner": "docker", "docker_image": "img:1", "data_role": true,
      "data_folders": [{"id": 1, "path": "/x"}]})",
                        v));
  // The summary lists only what differs from plain defaults and always ends with the data folder.
  // The save creates the missing "cfg" folder.
  std::string summary = applySettings(c, dir.file("cfg/w.json"), v);
  EXPECT_EQ(summary,
            "Settings v3 from the dashboard: 2 task(s) at a time, accelerators #0 #2, accelerator groups [#0 #1] [#2], "
            "job files up to 50 GB (oldest deleted), 2 preset(s), working 20:00-07:00, paused, kept awake while it "
            "runs tasks, blocks in Docker (img:1), sharing 1 folder(s), data folder " +
                dir.file("data"));
  // Presets are replaced, not merged, so "old" is gone.
  EXPECT_EQ(c.settings.presets, (std::vector<std::string>{"a", "b"}));
  WorkerConfig saved = readConfig(dir.file("cfg/w.json"));
  EXPECT_EQ(saved.settings.slots, 2);
  EXPECT_TRUE(saved.settings.paused);
  EXPECT_EQ(saved.settings.gpu_mode, "groups");
  EXPECT_EQ(saved.settings.gpu_groups, (std::vector<std::vector<int>>{{0, 1}, {2}}));
  EXPECT_EQ(saved.settings.max_disk_gb, 50);
  EXPECT_EQ(saved.settings.disk_full, "clean");

  Json::Value minimal;
  ASSERT_TRUE(parseJson(R"({"keep_awake": "never"})", minimal));
  // Fields the document leaves out return to their defaults: version 0, one slot. "never" reads as
  // "may sleep".
  EXPECT_EQ(applySettings(c, dir.file("cfg/w.json"), minimal),
            "Settings v0 from the dashboard: 1 task(s) at a time, may sleep, data folder " + dir.file("data"));
}

TEST(ApplySettings, RefusedDataFolderKeepsTheOldOneAndAppliesTheRest) {
  TempDir dir;
  WorkerConfig c;
  c.data_folder = dir.file("data");
  Json::Value v;
  ASSERT_TRUE(parseJson(R"({"slots": 3, "data_folder": "relative/path"})", v));
  // The data folder is refused but slots is still applied. The error is kept in settings_error,
  // saved to the file and appended to the summary after ". NOT applied: ".
  std::string summary = applySettings(c, dir.file("w.json"), v);
  EXPECT_EQ(c.data_folder, dir.file("data"));
  EXPECT_EQ(c.settings.slots, 3);
  EXPECT_EQ(c.settings_error, "The data folder must be a full path on this machine: relative/path");
  EXPECT_EQ(summary, "Settings v0 from the dashboard: 3 task(s) at a time, kept awake, data folder " +
                         dir.file("data") + ". NOT applied: The data folder must be a full path on this machine: "
                         "relative/path");
  EXPECT_EQ(readConfig(dir.file("w.json")).settings_error, c.settings_error);

  Json::Value good;
  ASSERT_TRUE(parseJson("{\"data_folder\": \"" + dir.file("moved") + "\"}", good));
  // A later accepted folder moves the data folder and clears the stored error.
  applySettings(c, dir.file("w.json"), good);
  EXPECT_EQ(c.data_folder, dir.file("moved"));
  EXPECT_EQ(c.settings_error, "");
}

TEST(ApplySettings, FailedSaveKeepsTheSettingsInMemory) {
  TempDir dir;
  // A directory at the lock path makes the lock fail, so the save fails.
  std::filesystem::create_directory(dir.file("w.json.lock"));
  WorkerConfig c;
  c.data_folder = dir.file("data");
  Json::Value v;
  ASSERT_TRUE(parseJson(R"({"slots": 5})", v));
  // Capture starts before the call so its warning line is caught.
  testing::internal::CaptureStderr();
  std::string summary = applySettings(c, dir.file("w.json"), v);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(summary.empty());
  EXPECT_EQ(c.settings.slots, 5);
  EXPECT_NE(err.find("WARN  Cannot save the settings: Cannot lock " + dir.file("w.json.lock") + ": "), std::string::npos)
      << err;
}

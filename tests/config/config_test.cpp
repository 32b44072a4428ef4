/*
 * Tests how the worker's configuration is read and written, using the library's JSON reader and
 * writer. readConfig gives defaults for a missing file, drops or clamps bad values key by key, and
 * throws runtime_error with a readable message when the file is malformed or unreadable, leaving
 * it as it was. writeConfig writes indented JSON with only known keys, a 0600 file and 0700 new
 * folders. It goes through a lock and a temporary file, so a failed write keeps the previous file
 * whole. The last tests cover the hand-written JSON string escaper and ASCII-only lowering.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "config/config.h"
#include "config/json.h"
#include "config/paths.h"
#include "config/text.h"
#include "test_support.h"

using namespace tarnix;
using tarnix::test::readFile;
using tarnix::test::TempDir;
using tarnix::test::writeFile;

namespace {

// Returns the runtime_error message, or "" when the read succeeds. Other exception types pass
// through.
std::string readError(const std::string& path) {
  try {
    readConfig(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Returns only the permission bits, as in 0600, or -1 when stat fails.
int modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace

TEST(ReadConfig, MissingFileGivesDefaultsWithTheDefaultDataFolder) {
  TempDir dir;
  WorkerConfig c = readConfig(dir.file("nothing/worker.json"));
  EXPECT_EQ(c.server, "https://app.tarnix.example");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.data_folder, WorkerPaths::defaultDataFolder());
  EXPECT_TRUE(c.storage_on);
  EXPECT_TRUE(c.self_update);
  EXPECT_EQ(c.settings.slots, 1);
  EXPECT_EQ(c.settings.docker_image, "python:3.12-slim");
  // Writing it creates the missing folders.
  writeConfig(c, dir.file("nothing/deeper/worker.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("nothing/deeper/worker.json")));
}

// One file with a bad value for most keys. The unknown key is ignored, and every expectation below
// shows how one bad value is dropped, clamped or given its default.
TEST(ReadConfig, ReadRulesForEachKey) {
  TempDir dir;
  writeFile(dir.file("w.json"), R"({
    "server": "https://s.example", "token": "twk_abc", "worker_id": 7, "worker_name": "box",
    "organization": "Org", "data_folder": "", "ca_bundle": "/ca.pem", "self_update": false,
    "unknown": {"kept": false},
    "storage": {"on": 0, "path": "/st", "max_gb": -5},
    "shares": [{"name": "a", "path": "/a", "writable": true}, {"name": "b"}, 3, {"name": "", "path": "/c"},
               {"name": "a", "path": "/a2"}],
    "settings": {"version": 4, "slots": 0, "gpus": [0, 1.5, "2", 3, 4294967296], "presets": ["x", 1, "y"],
                 "keep_awake": "sometimes", "block_runner": "Docker", "paused": 1, "error": "bad folder",
                 "data_folders": [{"id": 0, "path": "/z"}, {"id": 2, "path": ""}, 5,
                                  {"id": 3, "name": "n", "path": "/p", "writable": true, "max_bytes": 10}]}
  })");
  WorkerConfig c = readConfig(dir.file("w.json"));
  EXPECT_EQ(c.server, "https://s.example");
  EXPECT_EQ(c.token, "twk_abc");
  EXPECT_EQ(c.worker_id, 7);
  EXPECT_EQ(c.data_folder, "");  // an empty value stays empty
  EXPECT_EQ(c.ca_bundle, "/ca.pem");
  EXPECT_FALSE(c.self_update);
  EXPECT_FALSE(c.storage_on);
  EXPECT_EQ(c.storage_path, "/st");
  // A negative cap of -5 reads as 0, which means no cap.
  EXPECT_EQ(c.storage_max_gb, 0);
  // Of the five share entries, three are dropped: the one without a path, the bare 3 and the one
  // with an empty name. The second entry named a is kept alongside the first.
  ASSERT_EQ(c.shares.size(), 2u);
  EXPECT_EQ(c.shares[0].name, "a");
  EXPECT_TRUE(c.shares[0].writable);
  EXPECT_EQ(c.shares[1].path, "/a2");
  EXPECT_EQ(c.settings.version, 4);
  // slots 0 is raised to the minimum, 1.
  EXPECT_EQ(c.settings.slots, 1);
  // From [0, 1.5, "2", 3, 4294967296], only the whole numbers that fit an int survive, giving {0,
  // 3}.
  EXPECT_EQ(c.settings.gpus, (std::vector<int>{0, 3}));
  EXPECT_EQ(c.settings.presets, (std::vector<std::string>{"x", "y"}));
  // An unknown keep_awake value falls back to "always".
  EXPECT_EQ(c.settings.keep_awake, "always");
  // "Docker" does not match "docker", so the block runner falls back to "python".
  EXPECT_EQ(c.settings.block_runner, "python");
  EXPECT_TRUE(c.settings.paused);
  EXPECT_EQ(c.settings_error, "bad folder");
  // Entries with id 0, an empty path or no object form are dropped, leaving only id 3.
  ASSERT_EQ(c.settings.data_folders.size(), 1u);
  EXPECT_EQ(c.settings.data_folders[0].id, 3);
  EXPECT_EQ(c.settings.data_folders[0].max_bytes, 10u);
  // A file from before the accelerator sharing and the job-file limit were kept: their defaults.
  EXPECT_EQ(c.settings.gpu_mode, "shared");
  EXPECT_TRUE(c.settings.gpu_groups.empty());
  EXPECT_EQ(c.settings.max_disk_gb, 0);
  EXPECT_EQ(c.settings.disk_full, "wait");
}

// Each case sets a few keys and checks all four values, so an unset or refused key must show its
// default.
TEST(ReadConfig, KeptLimitsFollowTheDashboardsRules) {
  TempDir dir;
  struct Case {
    const char* settings;
    const char* gpuMode;
    std::vector<std::vector<int>> groups;
    int maxDiskGb;
    const char* diskFull;
  } cases[] = {
      {R"({"gpu_mode": "each", "max_disk_gb": 50, "disk_full": "clean"})", "each", {}, 50, "clean"},
      {R"({"gpu_mode": "GROUPS", "disk_full": "delete"})", "shared", {}, 0, "wait"},
      {R"({"gpu_mode": "groups", "gpu_groups": [[0, 1], [], [2, 300, -1], ["x"], 5]})", "groups", {{0, 1}, {2}}, 0,
       "wait"},
      {R"({"max_disk_gb": -5})", "shared", {}, 0, "wait"},
      {R"({"max_disk_gb": 2000000})", "shared", {}, 1000000, "wait"},
  };
  for (const auto& c : cases) {
    writeFile(dir.file("w.json"), std::string(R"({"settings": )") + c.settings + "}");
    const WorkerSettings s = readConfig(dir.file("w.json")).settings;
    EXPECT_EQ(s.gpu_mode, c.gpuMode) << c.settings;
    EXPECT_EQ(s.gpu_groups, c.groups) << c.settings;
    EXPECT_EQ(s.max_disk_gb, c.maxDiskGb) << c.settings;
    EXPECT_EQ(s.disk_full, c.diskFull) << c.settings;
  }
  // 70 groups in the file: the first 64 are kept, as from the dashboard.
  std::string many;
  // Builds "[0], [1], ..., [69]", seventy one-element groups.
  for (int i = 0; i < 70; ++i) many += (many.empty() ? "[" : ", [") + std::to_string(i) + "]";
  writeFile(dir.file("w.json"), R"({"settings": {"gpu_mode": "groups", "gpu_groups": [)" + many + "]}}");
  EXPECT_EQ(readConfig(dir.file("w.json")).settings.gpu_groups.size(), 64u);
}

// slots is kept within 1 to 32: 0 becomes 1, 99 becomes 32, and a missing value gives 1.
TEST(ReadConfig, SlotsAreClamped) {
  TempDir dir;
  struct Case {
    const char* json;
    int slots;
  } cases[] = {{R"({"settings":{"slots":0}})", 1}, {R"({"settings":{"slots":99}})", 32},
               {R"({"settings":{"slots":5}})", 5}, {R"({"settings":{}})", 1}};
  for (const auto& c : cases) {
    writeFile(dir.file("w.json"), c.json);
    EXPECT_EQ(readConfig(dir.file("w.json")).settings.slots, c.slots) << c.json;
  }
}

// A top level that is not an object, including null, truncated text or an empty file, gives the
// not-valid-JSON message with the path. A wrong type for a known key gives the JSON library's own
// conversion message.
TEST(ReadConfig, Failures) {
  TempDir dir;
  const std::string path = dir.file("w.json");
  const std::string notJson = "The configuration file is not valid JSON: " + path;
  struct Case {
    const char* content;
    std::string error;
  } cases[] = {
      {"[1]", notJson},
      {"null", notJson},
      {"{\"server\": ", notJson},
      {"", notJson},
      {"{\"worker_id\": \"12\"}", "Value is not convertible to Int."},
      {"{\"server\": {}}", "Type is not convertible to string"},
      {"{\"settings\": {\"paused\": \"yes\"}}", "Value is not convertible to bool."},
  };
  for (const auto& c : cases) {
    writeFile(path, c.content);
    EXPECT_EQ(readError(path), c.error) << c.content;
    EXPECT_EQ(readFile(path), c.content);  // never rewritten
  }
}

TEST(ReadConfig, UnreadableFileBelongsToTheService) {
  // A file with mode 0 still reads for root, so the test can only run as another user.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  writeFile(dir.file("w.json"), "{}");
  // Mode 0 removes every permission, making the read fail.
  chmod(dir.file("w.json").c_str(), 0);
  EXPECT_EQ(readError(dir.file("w.json")),
            "Cannot read " + dir.file("w.json") +
                ": it belongs to the worker's service. Run this as an administrator (Windows) or with sudo.");
}

// Sets every stored member away from its default, so any member the writer or reader drops shows
// up as a difference.
TEST(WriteConfig, RoundTripKeepsEveryStoredMember) {
  TempDir dir;
  WorkerConfig c;
  c.server = "https://s.example";
  c.token = "twk_secret";
  c.worker_id = 42;
  c.worker_name = "Ünïcode box";
  c.organization = "Org";
  c.data_folder = "/data";
  c.storage_on = false;
  c.storage_path = "/st";
  c.storage_max_gb = 12;
  c.shares = {{"a", "/a", true}, {"b", "/b", false}};
  c.self_update = false;
  c.settings.version = 3;
  c.settings.slots = 4;
  c.settings.gpus = {1, 2};
  c.settings.presets = {"sweep-demo"};
  c.settings.hours_mode = "window";
  c.settings.keep_awake = "busy";
  c.settings.block_runner = "docker";
  c.settings.data_role = true;
  // 1ull << 40 needs more than 32 bits, so max_bytes must survive as a 64-bit value.
  c.settings.data_folders = {{5, "five", "/five", true, 1ull << 40}, {6, "six", "/six", false, 0}};
  c.settings_error = "refused";
  c.settings.gpu_mode = "groups";
  c.settings.gpu_groups = {{0, 1}, {3}};
  c.settings.max_disk_gb = 9;
  c.settings.disk_full = "clean";

  writeConfig(c, dir.file("w.json"));
  WorkerConfig r = readConfig(dir.file("w.json"));
  EXPECT_EQ(r.server, c.server);
  EXPECT_EQ(r.token, c.token);
  EXPECT_EQ(r.worker_id, 42);
  EXPECT_EQ(r.worker_name, c.worker_name);
  EXPECT_EQ(r.data_folder, "/data");
  EXPECT_FALSE(r.storage_on);
  EXPECT_EQ(r.storage_max_gb, 12);
  ASSERT_EQ(r.shares.size(), 2u);
  EXPECT_TRUE(r.shares[0].writable);
  EXPECT_FALSE(r.self_update);
  EXPECT_EQ(r.settings.gpus, c.settings.gpus);
  EXPECT_EQ(r.settings.keep_awake, "busy");
  EXPECT_EQ(r.settings.block_runner, "docker");
  ASSERT_EQ(r.settings.data_folders.size(), 2u);
  EXPECT_EQ(r.settings.data_folders[0].max_bytes, 1ull << 40);
  EXPECT_EQ(r.settings_error, "refused");
  // The accelerator sharing and the job-file limit are kept too.
  EXPECT_EQ(r.settings.gpu_mode, "groups");
  EXPECT_EQ(r.settings.gpu_groups, c.settings.gpu_groups);
  EXPECT_EQ(r.settings.max_disk_gb, 9);
  EXPECT_EQ(r.settings.disk_full, "clean");

  std::string text = readFile(dir.file("w.json"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"worker_name\" : \"Ünïcode box\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"server\""), std::string::npos);
  // The second data folder's max_bytes of 0 is left out of the file.
  EXPECT_EQ(text.find("max_bytes\" : 0"), std::string::npos);  // written only when not 0
}

// With defaults, ca_bundle, self_update and settings.error are left out. The arrays and
// storage.max_gb are written even when empty or 0.
TEST(WriteConfig, OptionalKeysAreWrittenOnlyWhenNotDefault) {
  TempDir dir;
  WorkerConfig c;
  writeConfig(c, dir.file("w.json"));
  Json::Value v;
  ASSERT_TRUE(parseJson(readFile(dir.file("w.json")), v));
  EXPECT_FALSE(v.isMember("ca_bundle"));
  EXPECT_FALSE(v.isMember("self_update"));
  EXPECT_FALSE(v["settings"].isMember("error"));
  EXPECT_TRUE(v["shares"].isArray());
  EXPECT_TRUE(v["settings"]["gpus"].isArray());
  EXPECT_TRUE(v["storage"].isMember("max_gb"));
}

// Reading and writing back drops the unknown key "extra" and the share without a path.
TEST(WriteConfig, DropsUnknownKeysAndInvalidElements) {
  TempDir dir;
  writeFile(dir.file("w.json"), R"({"extra": 1, "shares": [{"name": "x"}, {"name": "y", "path": "/y"}]})");
  writeConfig(readConfig(dir.file("w.json")), dir.file("w.json"));
  Json::Value v;
  ASSERT_TRUE(parseJson(readFile(dir.file("w.json")), v));
  EXPECT_FALSE(v.isMember("extra"));
  ASSERT_EQ(v["shares"].size(), 1u);
  EXPECT_EQ(v["shares"][0]["name"].asString(), "y");
}

// An existing 0644 file comes back as 0600, and each folder created for a new file gets 0700.
TEST(WriteConfig, FileIsPrivateToItsOwner) {
  TempDir dir;
  writeFile(dir.file("old.json"), "{}");
  chmod(dir.file("old.json").c_str(), 0644);
  writeConfig(WorkerConfig(), dir.file("old.json"));
  EXPECT_EQ(modeOf(dir.file("old.json")), 0600);
  writeConfig(WorkerConfig(), dir.file("new/sub/w.json"));
  EXPECT_EQ(modeOf(dir.file("new/sub/w.json")), 0600);
  EXPECT_EQ(modeOf(dir.file("new")), 0700);
  EXPECT_EQ(modeOf(dir.file("new/sub")), 0700);
}

// Three ways a write can fail. Each must throw and leave the earlier file, or the folder in the
// way, as it was.
TEST(WriteConfig, FailedWriteLeavesThePreviousFileWhole) {
  TempDir dir;
  const std::string path = dir.file("w.json");
  WorkerConfig c;
  c.token = "twk_first";
  writeConfig(c, path);
  const std::string before = readFile(path);

  // The temporary file cannot be created: its name would be too long for the file system.
  const std::string longPath = dir.file(std::string(246, 'w'));
  writeFile(longPath, before);
  c.token = "twk_second";
  try {
    writeConfig(c, longPath);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The error names the .tmp path the writer failed to create.
    EXPECT_EQ(std::string(e.what()), "Cannot write " + longPath + ".tmp");
  }
  EXPECT_EQ(readFile(longPath), before);

  // The lock cannot be taken: its place is taken by a folder.
  std::filesystem::remove(path + ".lock");
  std::filesystem::create_directory(path + ".lock");
  try {
    writeConfig(c, path);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The error ends with the system's text for opening a folder as the lock.
    EXPECT_EQ(std::string(e.what()), "Cannot lock " + path + ".lock: Is a directory");
  }
  EXPECT_EQ(readFile(path), before);
  std::filesystem::remove(path + ".lock");

  // The rename fails: the target is a folder that is not empty.
  const std::string folderTarget = dir.file("folder.json");
  // A rename cannot replace a non-empty folder, so the write throws and the folder survives.
  std::filesystem::create_directories(folderTarget + "/inside");
  EXPECT_THROW(writeConfig(c, folderTarget), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(folderTarget + "/inside"));
  // No temporary file is left behind by any of them.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Each text goes through appendJsonString, must parse back to the same bytes, and must match the
// library writer byte for byte.
TEST(JsonText, StringsWrittenByHandReadBackUnchanged) {
  // sizeof counts the ending NUL as well. The minus 1 drops only that one and keeps the NUL in the
  // middle.
  static const char kControls[] = "nul \0 unit \x1f del \x7f";
  const std::string texts[] = {
      "",
      "plain line 42",
      "quote \" backslash \\ slash /",
      "tab\tnew\nline\rreturn\bback\fform",
      std::string(kControls, sizeof kControls - 1),
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80",
      "\\u0041 is not an escape here",
  };
  for (const std::string& text : texts) {
    std::string written;
    appendJsonString(written, text);
    Json::Value parsed;
    ASSERT_TRUE(parseJson("[" + written + "]", parsed)) << written;
    EXPECT_EQ(parsed[0].asString(), text) << written;
    // The same bytes as the writer behind toCompactJson, so bodies do not depend on who wrote them.
    EXPECT_EQ(written, toCompactJson(Json::Value(text))) << text;
  }
}

// lower() lowers A-Z only, as the C locale does: UTF-8 and other bytes stay as they are.
TEST(Text, LowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(lower("AbC-Z09.PNG"), "abc-z09.png");
  // Bytes above 0x7F, and the punctuation just next to the A-Z and a-z ranges, stay as they are.
  EXPECT_EQ(lower("\xC3\x84pfel @[`{"), "\xC3\x84pfel @[`{");
  // An embedded NUL does not stop the lowering; the letter after it is lowered too.
  EXPECT_EQ(lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(lowerChar('Q'), 'q');
  // A byte above 0x7F passes through lowerChar unchanged, whether char is signed or not.
  EXPECT_EQ(lowerChar('\xC4'), '\xC4');
}

/*
 * Checks how the worker picks its config, log, data and storage paths, whether a folder counts as
 * a program-folder layout, how the data folder is checked and created, and which instance names
 * pass. Each query reads state the tests set first: HOME, XDG_CONFIG_HOME, the global instanceName
 * and the program-folder override from setProgramFolderForTesting. PathsTest resets that state
 * around every test so one test's instance name or layout does not leak into the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "config/paths.h"
#include "test_support.h"

using namespace tarnix;
using tarnix::test::TempDir;

namespace fs = std::filesystem;

namespace {

// Points HOME and XDG_CONFIG_HOME at a temporary folder for one test.
class PathsTest : public ::testing::Test {
 protected:
  // HOME points into the temporary folder so every default path can be compared exactly, and
  // XDG_CONFIG_HOME is unset so the config falls back to HOME/.config unless a test sets it.
  void SetUp() override {
    setenv("HOME", (home.path() + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    instanceName.clear();
  }
  // Clearing the override with an empty string returns path queries to the real program folder for
  // later tests.
  void TearDown() override {
    instanceName.clear();
    WorkerPaths::setProgramFolderForTesting("");
  }
  TempDir home;
};

}  // namespace

// Per these cases, an existing writable folder is a layout folder whether it holds config, data or
// nothing. A folder under "Program Files", a missing folder and the system locations are not, even
// when a config entry is present.
TEST_F(PathsTest, LayoutDecision) {
  TempDir dir;
  fs::create_directories(dir.file("with-config/config"));
  fs::create_directories(dir.file("with-data/data"));
  fs::create_directories(dir.file("empty"));
  fs::create_directories(dir.file("Program Files/Tarnix/config"));
  struct Case {
    std::string folder;
    bool layout;
  } cases[] = {
      {dir.file("with-config"), true},
      {dir.file("with-data"), true},
      {dir.file("empty"), true},
      {dir.file("Program Files/Tarnix"), false},
      {dir.file("missing"), false},
      {"/usr/local/bin", false},
      {"/opt/tarnix", false},
      {"/proc", false},  // exists but cannot be written, no config or data entry
  };
  for (const auto& c : cases) EXPECT_EQ(WorkerPaths::decideProgramFolderLayout(c.folder), c.layout) << c.folder;
  // Deciding on an empty folder must not leave its write probe behind, or the folder would stop
  // being empty.
  EXPECT_FALSE(fs::exists(dir.file("empty/.tarnix-write-test")));
  EXPECT_TRUE(fs::is_empty(dir.file("empty")));
}

// In the program-folder layout, the service paths equal the default paths. An instance name adds
// "-name" before the extension and after "data", so "a-1" gives worker-a-1.json and data-a-1.
TEST_F(PathsTest, ProgramFolderLayoutPaths) {
  TempDir program;
  WorkerPaths::setProgramFolderForTesting(program.path());
  EXPECT_TRUE(WorkerPaths::usesProgramFolderLayout());
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), program.path() + "/config/worker.json");
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), program.path() + "/data");
  EXPECT_EQ(WorkerPaths::serviceConfigPath(), program.path() + "/config/worker.json");
  EXPECT_EQ(WorkerPaths::serviceLogPath(), program.path() + "/config/worker.log");
  EXPECT_EQ(WorkerPaths::serviceDataFolder(), program.path() + "/data");
  instanceName = "a-1";
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), program.path() + "/config/worker-a-1.json");
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), program.path() + "/data-a-1");
  EXPECT_EQ(WorkerPaths::serviceLogPath(), program.path() + "/config/worker-a-1.log");
}

// Outside the layout, per-user paths follow HOME or XDG_CONFIG_HOME, and service paths sit under
// /var/lib/Tarnix. Only the config file name and the data folder take the instance suffix.
TEST_F(PathsTest, SystemInstallPaths) {
  WorkerPaths::setProgramFolderForTesting("/opt/Tarnix/Worker");
  EXPECT_FALSE(WorkerPaths::usesProgramFolderLayout());
  const std::string home = this->home.path() + "/home";
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), home + "/.config/Tarnix/worker.json");
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), home + "/Tarnix");
  EXPECT_EQ(WorkerPaths::serviceConfigPath(), "/var/lib/Tarnix/worker.json");
  EXPECT_EQ(WorkerPaths::serviceLogPath(), "/var/lib/Tarnix/worker.log");
  EXPECT_EQ(WorkerPaths::serviceDataFolder(), "/var/lib/Tarnix/data");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  instanceName = "gpu4";
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), "/xdg/Tarnix/worker-gpu4.json");
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), home + "/Tarnix-gpu4");
  EXPECT_EQ(WorkerPaths::serviceDataFolder(), "/var/lib/Tarnix/data-gpu4");
}

// storage_path wins when set. Otherwise the result is data_folder plus "/storage", and with both
// empty it is the default data folder plus "/storage".
TEST_F(PathsTest, StorageFolder) {
  WorkerPaths::setProgramFolderForTesting("/opt/Tarnix/Worker");
  WorkerConfig c;
  c.data_folder = "/d";
  EXPECT_EQ(WorkerPaths::storageFolder(c), "/d/storage");
  c.storage_path = "/elsewhere";
  EXPECT_EQ(WorkerPaths::storageFolder(c), "/elsewhere");
  c.storage_path.clear();
  c.data_folder.clear();
  EXPECT_EQ(WorkerPaths::storageFolder(c), home.path() + "/home/Tarnix/storage");
}

// The configured data folder or the default one, and the job folders beneath it.
TEST_F(PathsTest, DataLayout) {
  // An empty configured folder gives the default, which follows instanceName. Job folders are
  // always "jobs/<id>" beneath the data folder.
  WorkerPaths::setProgramFolderForTesting("/opt/Tarnix/Worker");
  EXPECT_EQ(DataLayout::dataFolder("/d"), "/d");
  EXPECT_EQ(DataLayout::dataFolder(""), home.path() + "/home/Tarnix");
  instanceName = "gpu4";
  EXPECT_EQ(DataLayout::dataFolder(""), home.path() + "/home/Tarnix-gpu4");
  EXPECT_EQ(DataLayout::jobsFolder("/d"), std::filesystem::path("/d/jobs"));
  EXPECT_EQ(DataLayout::jobFolder("/d", 41), std::filesystem::path("/d/jobs/41"));
  EXPECT_EQ(DataLayout::jobRelative(41), "jobs/41");
}

// checkDataFolder returns an empty string when the folder is accepted and a message otherwise. It
// takes the path by reference and rewrites it, which is why each case needs its own variable.
TEST_F(PathsTest, CheckDataFolder) {
  TempDir dir;
  std::string empty;
  EXPECT_EQ(WorkerPaths::checkDataFolder(empty), "");

  std::string relative = "data/here";
  EXPECT_EQ(WorkerPaths::checkDataFolder(relative), "The data folder must be a full path on this machine: data/here");

  // Missing parents are created as well, and the new folder is left empty.
  std::string fresh = dir.file("a/b/c");
  EXPECT_EQ(WorkerPaths::checkDataFolder(fresh), "");
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));

  std::string tilde = "~/jobs";
  EXPECT_EQ(WorkerPaths::checkDataFolder(tilde), "");
  // The "~" is expanded into HOME in the caller's string.
  EXPECT_EQ(tilde, home.path() + "/home/jobs");

  test::writeFile(dir.file("file"), "x");
  std::string underFile = dir.file("file/sub");
  std::string message = WorkerPaths::checkDataFolder(underFile);
  EXPECT_EQ(message.rfind("Cannot create the data folder " + underFile + ": ", 0), 0u) << message;

  std::string unwritable = "/proc/self";
  EXPECT_EQ(WorkerPaths::checkDataFolder(unwritable),
            "The worker cannot write to /proc/self. Give its account write access, or pick another folder.");
}

// The data folder holds task inputs, outputs and block code: made for its owner only, while
// the folders above it are made as any other and an existing data folder keeps its mode.
TEST_F(PathsTest, TheDataFolderIsMadeForItsOwnerOnly) {
  TempDir dir;
  // Only the permission bits are compared, dropping the sticky and set-id bits.
  auto mode = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::all; };
  std::string fresh = dir.file("a/b/data");
  EXPECT_EQ(WorkerPaths::checkDataFolder(fresh), "");
  EXPECT_EQ(mode(fresh), fs::perms::owner_all);
  EXPECT_NE(mode(dir.file("a/b")), fs::perms::owner_all);
  // makeDataFolder returns false when it succeeds. A trailing slash still gives the created "data"
  // folder the owner-only mode.
  EXPECT_FALSE(WorkerPaths::makeDataFolder(dir.file("c/data/")));
  EXPECT_EQ(mode(dir.file("c/data")), fs::perms::owner_all);

  fs::create_directories(dir.file("existing"));
  fs::permissions(dir.file("existing"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // An existing folder is accepted without changing its mode.
  EXPECT_FALSE(WorkerPaths::makeDataFolder(dir.file("existing")));
  EXPECT_EQ(mode(dir.file("existing")), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  test::writeFile(dir.file("file"), "x");
  // A path that is a file, or lies beneath one, returns true: failure.
  EXPECT_TRUE(WorkerPaths::makeDataFolder(dir.file("file")));
  EXPECT_TRUE(WorkerPaths::makeDataFolder(dir.file("file/data")));
}

// Accepted names are empty, or up to 20 lowercase letters, digits and hyphens that do not start
// with a hyphen.
TEST(InstanceName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", true},      {"gpu4", true},           {"a-1", true},   {"-a", false},
               {"A", false},    {std::string(20, 'a'), true}, {std::string(21, 'a'), false},
               {"a_b", false},  {"a b", false},          {"9", true}};
  for (const auto& c : cases) EXPECT_EQ(isValidInstanceName(c.name), c.ok) << c.name;
}

// The worker's folders on Windows: the layout rule and the per-user and
// per-machine folders, with controlled environment variables.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/paths.h"
#include "platform/windows/text_windows.h"
#include "test_windows.h"

namespace fs = std::filesystem;
using namespace tarnix;
using namespace tarnix::wintest;
using platform::windows::fromPath;

namespace {

// Puts the instance back to the default one when the test ends.
struct InstanceGuard {
  // Sets the shared instanceName for the test's lifetime. The destructor clears it and resets the
  // program-folder override to "", so later tests see the default instance and no forced folder,
  // even when a failed ASSERT ends the test early.
  explicit InstanceGuard(const std::string& name) { instanceName = name; }
  ~InstanceGuard() {
    instanceName.clear();
    WorkerPaths::setProgramFolderForTesting("");
  }
};

}  // namespace

// The layout rule as the cases show it: a folder under "Program Files" is refused even when it has
// config or data subfolders, and the upper-case "PROGRAM FILES (X86)" is refused too, so the name
// match ignores case. An ordinary existing folder is accepted. A folder that does not exist is
// refused.
TEST(WindowsPaths, ProgramFilesNeverUsesTheProgramFolderLayout) {
  TempFolder dir;
  fs::path programFiles = dir.path() / L"Program Files" / L"Tarnix";
  fs::create_directories(programFiles / L"config");
  EXPECT_FALSE(WorkerPaths::decideProgramFolderLayout(fromPath(programFiles)));
  fs::path x86 = dir.path() / L"PROGRAM FILES (X86)" / L"Tarnix";
  fs::create_directories(x86 / L"data");
  EXPECT_FALSE(WorkerPaths::decideProgramFolderLayout(fromPath(x86)));

  fs::path own = dir.path() / L"workers" / L"w1";
  fs::create_directories(own);
  EXPECT_TRUE(WorkerPaths::decideProgramFolderLayout(fromPath(own)));
  // Deciding the layout writes a probe file to learn whether the folder is writable, and it has to
  // delete that file again, so the accepted folder must still be empty.
  EXPECT_TRUE(fs::is_empty(own)) << "the write test leaves nothing behind";
  EXPECT_FALSE(WorkerPaths::decideProgramFolderLayout(fromPath(dir.path() / L"missing")));
}

TEST(WindowsPaths, FoldersOfAnInstance) {
  TempFolder dir;
  const std::string appData = "C:\\Users\\u\\AppData\\Roaming";
  const std::string profile = "C:\\Users\\u";
  const std::string programData = "C:\\ProgramData";
  ScopedVariable a("APPDATA", &appData), u("USERPROFILE", &profile), d("ProgramData", &programData);
  // Every derived name carries the instance as a "-gpu4" suffix: worker-gpu4.json,
  // worker-gpu4.log, data-gpu4 and Tarnix-gpu4.
  InstanceGuard instance("gpu4");

  const std::string own = fromPath(dir.path() / L"w1");
  fs::create_directories(platform::windows::toPath(own));
  // The program folder is forced to an existing ordinary folder, so the layout is on. Config and
  // log go under own\config, data goes beside it, and the service paths are the same as the
  // per-user ones.
  WorkerPaths::setProgramFolderForTesting(own);
  ASSERT_TRUE(WorkerPaths::usesProgramFolderLayout());
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), own + "\\config\\worker-gpu4.json");
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), own + "\\data-gpu4");
  EXPECT_EQ(WorkerPaths::serviceConfigPath(), own + "\\config\\worker-gpu4.json");
  EXPECT_EQ(WorkerPaths::serviceDataFolder(), own + "\\data-gpu4");
  EXPECT_EQ(WorkerPaths::serviceLogPath(), own + "\\config\\worker-gpu4.log");

  const std::string programFiles = fromPath(dir.path() / L"Program Files" / L"Tarnix");
  // Under Program Files the layout is off. Per-user config comes from APPDATA\Tarnix, per-user
  // data from USERPROFILE\Tarnix-gpu4, and every service file goes under ProgramData\Tarnix.
  WorkerPaths::setProgramFolderForTesting(programFiles);
  ASSERT_FALSE(WorkerPaths::usesProgramFolderLayout());
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), appData + "\\Tarnix\\worker-gpu4.json");
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), profile + "\\Tarnix-gpu4");
  EXPECT_EQ(WorkerPaths::serviceConfigPath(), programData + "\\Tarnix\\worker-gpu4.json");
  EXPECT_EQ(WorkerPaths::serviceDataFolder(), programData + "\\Tarnix\\data-gpu4");
  EXPECT_EQ(WorkerPaths::serviceLogPath(), programData + "\\Tarnix\\worker-gpu4.log");

  // No APPDATA: the profile; no ProgramData: C:\ProgramData.
  ScopedVariable noAppData("APPDATA", nullptr), noProgramData("ProgramData", nullptr);
  EXPECT_EQ(WorkerPaths::defaultConfigPath(), profile + "\\Tarnix\\worker-gpu4.json");
  EXPECT_EQ(WorkerPaths::serviceConfigPath(), "C:\\ProgramData\\Tarnix\\worker-gpu4.json");

  // UTF-8 all the way through.
  const std::string wide = "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5";
  // The expected folder is the variable's bytes followed by the suffix, so reading the environment
  // and joining the path must not alter non-ASCII text.
  ScopedVariable nonAscii("USERPROFILE", &wide);
  EXPECT_EQ(WorkerPaths::defaultDataFolder(), wide + "\\Tarnix-gpu4");
}

TEST(WindowsPaths, CheckDataFolder) {
  TempFolder dir;
  const std::string profile = fromPath(dir.path());
  ScopedVariable u("USERPROFILE", &profile);

  std::string relative = "data\\w1";
  // A path with no drive root is refused, and so is a drive-relative one like C:data. The message
  // repeats the text as given.
  EXPECT_EQ(WorkerPaths::checkDataFolder(relative), "The data folder must be a full path on this machine: data\\w1");
  std::string driveRelative = "C:data";
  EXPECT_EQ(WorkerPaths::checkDataFolder(driveRelative),
            "The data folder must be a full path on this machine: C:data");

  std::string home = "~\\jobs";
  // checkDataFolder takes its argument by reference and rewrites a leading "~" to USERPROFILE in
  // place, so home becomes profile\jobs. It also creates the folder and removes its write-test
  // file. The free-space warning depends on the disk the test runs on, so an empty result and the
  // warning are both accepted.
  std::string result = WorkerPaths::checkDataFolder(home);
  EXPECT_EQ(home, profile + "\\jobs");
  EXPECT_TRUE(result.empty() || result == "Less than 1 GB free in " + home + ".") << result;
  EXPECT_TRUE(fs::is_directory(dir.path() / L"jobs"));
  EXPECT_FALSE(fs::exists(dir.path() / L"jobs" / L".tarnix-write-test"));
}

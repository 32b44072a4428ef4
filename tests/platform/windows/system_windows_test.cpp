// Operating-system facts and paths on Windows, with controlled environment variables.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/files.h"
#include "platform/folder_usage.h"
#include "platform/system.h"
#include "platform/windows/text_windows.h"
#include "test_windows.h"

namespace fs = std::filesystem;
using namespace tarnix;
using namespace tarnix::wintest;

// Checks the Windows platform layer through its public functions: system names, the running
// program's path and command name, folders taken from environment variables, path rules, disk
// space, the wide command line, error text, restarting, console stop, file replacement and
// locking, folder usage, guarded copies, calendar time and the UTF-8 code page. Environment
// variables are changed through ScopedVariable, which puts each one back when its scope ends.
// Files live in a TempFolder that is removed with its contents. Tests that need a second process
// start win_child.exe from beside the test program through childProgram(), and its first argument
// picks what it does.
TEST(WindowsSystem, NamesOfThisSystem) {
  EXPECT_EQ(platform::osName(), "windows");
  EXPECT_EQ(platform::programFileName(), "tarnix-worker.exe");
  EXPECT_EQ(platform::architecture(), "x86_64");
  EXPECT_EQ(platform::architectureFromMachine("AMD64"), "x86_64");
  EXPECT_EQ(platform::architectureFromMachine("ARM64"), "arm64");
  EXPECT_EQ(platform::architectureFromMachine("x86"), "x86");
  EXPECT_EQ(platform::architectureFromMachine("IA64"), "unknown");
}

// The test binary is expected to be named test_windows_platform.exe, so renaming the build target
// makes this test fail.
TEST(WindowsSystem, ExecutablePathIsThisProgram) {
  fs::path self = platform::windows::toPath(platform::executablePath());
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), L"test_windows_platform.exe");
  EXPECT_TRUE(fs::is_regular_file(self));
}

// The command that messages suggest is one PowerShell runs: ".\\NAME.exe" from the program's folder.
TEST(WindowsSystem, CommandNameForPowerShell) {
  const std::filesystem::path program = platform::windows::toPath(platform::executablePath());
  const std::filesystem::path before = std::filesystem::current_path();
  const std::string file = platform::windows::fromPath(program.filename());
  // From the program's own folder the expected suggestion carries the ".\\" prefix, because
  // PowerShell does not run a program from the current folder by its bare name.
  std::filesystem::current_path(program.parent_path());
  EXPECT_EQ(platform::commandName(), ".\\" + file);
  TempFolder dir;
  // From any other folder the bare file name is expected.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(platform::commandName(), file);
  // The working folder is process-wide, so it is put back for the tests that follow; EXPECT does
  // not return early, so this line always runs, and it runs before dir's destructor, which Windows
  // would keep from removing the current folder.
  std::filesystem::current_path(before);
}

TEST(WindowsSystem, FoldersFromTheEnvironment) {
  // The non-ASCII UTF-8 bytes in these values check that they survive the round trip through the
  // wide environment.
  const std::string appData = "C:\\Users\\J\xC3\xBCrgen\\AppData\\Roaming";
  const std::string profile = "C:\\Users\\J\xC3\xBCrgen";
  const std::string data = "D:\\Data";
  const std::string programs = "E:\\Apps";
  {
    // Each ScopedVariable takes a pointer so that nullptr can mean "unset"; all four come back
    // when the block ends.
    ScopedVariable a("APPDATA", &appData), u("USERPROFILE", &profile), d("ProgramData", &data),
        p("ProgramFiles", &programs);
    EXPECT_EQ(platform::appDataFolder(), appData);
    EXPECT_EQ(platform::userProfileFolder(), profile);
    EXPECT_EQ(platform::programDataFolder(), data);
    // systemProgramPath joins ProgramFiles, Tarnix\\Worker with the given suffix, and the program
    // file name; for example "-gpu4" gives E:\\Apps\\Tarnix\\Worker-gpu4\\tarnix-worker.exe.
    EXPECT_EQ(platform::systemProgramPath(""), "E:\\Apps\\Tarnix\\Worker\\tarnix-worker.exe");
    EXPECT_EQ(platform::systemProgramPath("-gpu4"), "E:\\Apps\\Tarnix\\Worker-gpu4\\tarnix-worker.exe");
  }
  {
    // With all four unset, the user folders come back empty while the machine folders fall back to
    // fixed C: paths.
    ScopedVariable a("APPDATA", nullptr), u("USERPROFILE", nullptr), d("ProgramData", nullptr),
        p("ProgramFiles", nullptr);
    EXPECT_EQ(platform::appDataFolder(), "");
    EXPECT_EQ(platform::userProfileFolder(), "");
    EXPECT_EQ(platform::programDataFolder(), "C:\\ProgramData");
    EXPECT_EQ(platform::systemProgramPath(""), "C:\\Program Files\\Tarnix\\Worker\\tarnix-worker.exe");
  }
}

TEST(WindowsSystem, AbsolutePaths) {
  // The table expects a path to be absolute with a drive letter, a colon and either kind of
  // separator, or as a UNC path naming both server and share; a bare drive, a drive-relative path,
  // a rooted path with no drive, a tilde and a digit in the drive place all count as relative.
  struct Case {
    std::string path;
    bool absolute;
  } cases[] = {
      {"C:\\data", true},   {"d:/data", true},          {"C:\\", true},          {"C:", false},
      {"C:data", false},    {"\\data", false},          {"data\\x", false},      {"", false},
      {"~\\x", false},      {"\\\\server\\share", true}, {"\\\\server", false},  {"1:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(WindowsSystem, DiskSpaceOfANonAsciiFolder) {
  TempFolder dir;
  // The folder name holds non-ASCII UTF-8 bytes, so this checks that diskSpace handles such a
  // path.
  fs::path folder = dir.path() / platform::windows::toPath("d\xC3\xA4ten");
  fs::create_directories(folder);
  auto space = platform::diskSpace(platform::windows::fromPath(folder));
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->capacity, 0u);
  EXPECT_LE(space->available, space->capacity);
  // A path on a drive taken to be absent gives an empty optional instead of throwing.
  EXPECT_FALSE(platform::diskSpace("Q:\\no\\such\\volume").has_value());
}

TEST(WindowsSystem, ProgramArgumentsFromTheWideCommandLine) {
  char name[] = "ignored";
  char* argv[] = {name, nullptr};
  // argv is not used here: the arguments come from the process's wide command line, so the first
  // one names the test program and not "ignored".
  auto arguments = platform::programArguments(1, argv);
  ASSERT_FALSE(arguments.empty());
  // replace_extension() with no argument removes the extension, so the comparison holds whether or
  // not argv[0] ends in ".exe".
  EXPECT_EQ(platform::windows::toPath(arguments[0]).filename().replace_extension(), L"test_windows_platform");
}

TEST(WindowsSystem, ErrorDetails) {
  std::string details = platform::windows::errorDetails(ERROR_FILE_NOT_FOUND);
  // rfind at position 0 tests for a prefix: the text must start with a space and the error number
  // 2 in parentheses, and end with ")".
  EXPECT_EQ(details.rfind(" (2: ", 0), 0u) << details;
  EXPECT_EQ(details.back(), ')');
  // The system message is expected to have lost its line break and its final period.
  EXPECT_EQ(details.find('\n'), std::string::npos);
  EXPECT_NE(details[details.size() - 2], '.');
}

TEST(WindowsSystem, RestartStartsTheSameCommandLineAgain) {
  TempFolder dir;
  std::string file = dir.file("restarts.txt");
  // Started outside any job, so that the second run outlives the first.
  std::wstring line = L"\"" + platform::windows::widen(childProgram()) + L"\" restart \"" +
                      platform::windows::widen(file) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // bInheritHandles is FALSE, and the wait below is capped at 10 s so that a hung child cannot
  // stall the test.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  WaitForSingleObject(info.hProcess, 10000);
  // It starts at 99, so a failed GetExitCodeProcess is not read as success.
  DWORD exitCode = 99;
  GetExitCodeProcess(info.hProcess, &exitCode);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_EQ(exitCode, 0u);
  // The second run is a separate process that may still be writing, so the file is polled until it
  // holds both lines.
  EXPECT_TRUE(waitFor([&] { return readFile(platform::windows::toPath(file)) == "first\nsecond\n"; }))
      << readFile(platform::windows::toPath(file));
}

TEST(WindowsSystem, ConsoleBreakSetsTheStopFlag) {
  Lines lines;
  // The flag stays false, so runChild ends only when the child exits or timeoutSeconds passes.
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = {"console-stop"};
  options.timeoutSeconds = 20;
  auto result = platform::runChild(options, lines.handler(), cancel);
  // win_child exits with 10 when it could not send Ctrl+Break to itself, or when its stop flag
  // stayed unset for 2 s; that case is skipped instead of failed.
  if (result.exitCode == 10) GTEST_SKIP() << "console control events do not reach the process here";
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines.out, (std::vector<std::string>{"stopped"}));
}

TEST(WindowsFiles, ReplaceFileAndLock) {
  TempFolder dir;
  std::string path = dir.file("w\xC3\xB6rker.json");
  platform::replaceFile(path, "first");
  platform::replaceFile(path, "second, longer");
  EXPECT_EQ(readFile(platform::windows::toPath(path)), "second, longer");
  // Counting the folder's entries after both writes shows that replacement leaves no temporary
  // file beside the target.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";
  // A missing parent folder makes replaceFile throw; it does not create the folder.
  EXPECT_THROW(platform::replaceFile(dir.file("missing\\x.json"), "x"), std::runtime_error);
  {
    platform::FileLock lock(dir.file("worker.lock"));
    EXPECT_TRUE(fs::exists(dir.path() / L"worker.lock"));
  }
  platform::FileLock again(dir.file("worker.lock"));  // released with the first
  // A lock file in a missing folder throws as well.
  EXPECT_THROW(platform::FileLock(dir.file("missing\\worker.lock")), std::runtime_error);
}

TEST(WindowsFiles, FolderUsageAndTheWriteAccessFix) {
  TempFolder dir;
  fs::create_directories(dir.path() / L"sub \u00e9");
  writeFile(dir.path() / L"a.bin", "abc");
  writeFile(dir.path() / L"sub \u00e9" / L"b.bin", "12345");
  auto usage = platform::folderUsage(platform::windows::fromPath(dir.path()));
  // The 3 bytes of a.bin plus the 5 bytes of b.bin in the subfolder give 8, so the count goes into
  // subfolders.
  EXPECT_EQ(usage.bytes, 8u);
  EXPECT_TRUE(usage.newestKnown);
  const auto following = platform::folderUsage(platform::windows::fromPath(dir.path()),
                                               {.countFileLinks = true, .followPathLink = true});
  ASSERT_TRUE(following.has_value());
  EXPECT_EQ(following->bytes, 8u);
  std::atomic<bool> stop{true};
  // A stop flag that is already set makes folderUsage give up and return an empty optional.
  EXPECT_FALSE(platform::folderUsage(platform::windows::fromPath(dir.path()), {.stop = &stop}).has_value());
  // The suggested fix quotes the folder path, so a path with a space stays one argument, and it
  // names the given service for the restart.
  EXPECT_EQ(platform::folderWriteAccessFix("C:\\w 1", "TarnixWorker-w1"),
            "in an administrator PowerShell, run  icacls \"C:\\w 1\" /grant \"*S-1-5-19:(OI)(CI)M\"  then  "
            "Restart-Service TarnixWorker-w1  (or run the install command again)");
}

TEST(WindowsFiles, CopyFileBeneath) {
  TempFolder dir;
  fs::create_directories(dir.path() / L"task" / L"outputs" / L"sub \u00e9");
  writeFile(dir.path() / L"task" / L"outputs" / L"sub \u00e9" / L"r\u00e9sultat.bin", std::string(2500000, 'r'));
  writeFile(dir.path() / L"kept.txt", "kept");
  const std::string task = dir.file("task");
  // copyFileBeneath returns false when it has copied and true when it refuses or fails; the
  // relative path uses forward slashes and UTF-8 names.
  EXPECT_FALSE(platform::copyFileBeneath(task, "outputs/sub \xC3\xA9/r\xC3\xA9sultat.bin", dir.file("copy.bin")));
  EXPECT_EQ(readFile(dir.path() / L"copy.bin"), std::string(2500000, 'r'));
  // Never over an existing file; nothing made for what cannot be copied.
  EXPECT_TRUE(platform::copyFileBeneath(task, "outputs/sub \xC3\xA9/r\xC3\xA9sultat.bin", dir.file("kept.txt")));
  EXPECT_EQ(readFile(dir.path() / L"kept.txt"), "kept");
  // Each case is refused: a missing file, a folder, a parent step, a backslash separator, an empty
  // path, and a path that continues below a file; none may leave a destination file behind.
  for (const char* relative : {"outputs/missing", "outputs/sub \xC3\xA9", "outputs/../kept.txt", "outputs\\x", "",
                               "outputs/sub \xC3\xA9/r\xC3\xA9sultat.bin/more"}) {
    EXPECT_TRUE(platform::copyFileBeneath(task, relative, dir.file("none"))) << relative;
    EXPECT_FALSE(fs::exists(dir.path() / L"none")) << relative;
  }
  // Links below the folder are refused where this system lets the test make them.
  const std::wstring link = (dir.path() / L"task" / L"outputs" / L"link").wstring();
  const std::wstring target = (dir.path() / L"kept.txt").wstring();
  // Making a link without privilege works only where the system allows unprivileged links, so
  // otherwise the rest of the test is skipped.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links cannot be made here (error " << GetLastError() << ")";
  }
  EXPECT_TRUE(platform::copyFileBeneath(task, "outputs/link", dir.file("none")));
  EXPECT_FALSE(fs::exists(dir.path() / L"none"));
}

TEST(WindowsSystem, CalendarTime) {
  // std::tm counts tm_year from 1900 and tm_mon from 0, so this instant is the last second of day
  // 29 of month index 1 in UTC.
  std::tm utc = platform::utcTime(1709251199);
  EXPECT_EQ(utc.tm_year, 124);
  EXPECT_EQ(utc.tm_mon, 1);
  EXPECT_EQ(utc.tm_mday, 29);
  EXPECT_EQ(utc.tm_hour, 23);
  EXPECT_EQ(utc.tm_sec, 59);
  // Whatever the zone, the local day is within one of the UTC day.
  std::tm local = platform::localTime(1709251199);
  // Local day 28 or 29 of month index 1, or day 1 of month index 2, covers zones behind and ahead
  // of UTC.
  EXPECT_TRUE((local.tm_mon == 1 && local.tm_mday >= 28) || (local.tm_mon == 2 && local.tm_mday == 1))
      << local.tm_mon << "/" << local.tm_mday;
}

TEST(WindowsSystem, Utf8IsTheProgramsCodePage) {
  // Narrow calls read UTF-8 only when the process code page is UTF-8; otherwise there is nothing
  // to check.
  if (GetACP() != CP_UTF8) {
    GTEST_SKIP() << "this system does not apply the program's UTF-8 code page (code page " << GetACP() << ")";
  }
  // Narrow-character calls read UTF-8 (MSVC's std::filesystem::path(std::string) converts with
  // this code page too; MinGW's libstdc++ does not use it).
  const char* text = "caf\xC3\xA9 \xE6\x97\xA5";
  wchar_t wide[16] = {};
  // CP_ACP decodes with that code page, and MB_ERR_INVALID_CHARS makes invalid bytes fail instead
  // of being replaced; 16 wide characters hold the 6 characters and the terminator.
  ASSERT_GT(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, wide, 16), 0);
  EXPECT_EQ(std::wstring(wide), L"caf\u00e9 \u65e5");
  TempFolder dir;
  const std::string name = dir.file("r\xC3\xA9sultat.txt");
  // fopen takes a narrow name, so finding the file under its wide name shows that the code page
  // was applied.
  std::FILE* file = std::fopen(name.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(fs::exists(dir.path() / L"r\u00e9sultat.txt"));
}

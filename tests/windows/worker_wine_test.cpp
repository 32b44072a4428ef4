// The Windows worker under wine, over HTTPS through Schannel to the development server running
// here: its version line; a landing sweep from pairing to the combined results, with its
// configuration and data folder below a folder named with a non-ASCII letter and a space; the
// Windows service from install to uninstall.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "sweep_rows.h"
#include "test_support.h"
#include "wine_worker.h"

using namespace tarnix;
using namespace tarnix::test;

namespace fs = std::filesystem;

namespace {

class WindowsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = wine::findWineWorker();
    if (worker_.program.empty()) GTEST_SKIP() << worker_.why;
  }
  wine::WineWorker worker_;
};

TEST_F(WindowsWorker, VersionNamesWindows) {
  ProcessOutput out = wine::runWine(worker_, {"version"});
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("tarnix-worker "), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("(windows, x86_64)"), std::string::npos) << out.out;
}

TEST_F(WindowsWorker, PairsRunsASweepAndItsRowsEqualTheLinuxBuilds) {
  TempDir dir;
  const std::string state = dir.file("state");
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--sweep", "2", "--scenarios", "12", "--trials", "4",
                                               "--seed", "5", "--wind-max", "11", "--heartbeat-seconds", "10",
                                               "--exit-when-done"});
  const auto [code, address, ca] = wine::readPairing(server);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();

  // The configuration and the data folder below "Räume 2".
  const std::string home = dir.file("Räume 2");
  fs::create_directories(home);
  const std::string config = wine::windowsPath(home + "/config/worker.json");
  ProcessOutput paired = wine::runWine(worker_, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                                 "--config", config, "--data-folder", wine::windowsPath(home + "/data")});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find("Paired as \""), std::string::npos) << paired.out;
  EXPECT_TRUE(fs::is_regular_file(home + "/config/worker.json")) << paired.out;

  ProcessOutput status = wine::runWine(worker_, {"status", "--config", config});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_NE(status.out.find(address), std::string::npos) << status.out;

  auto run = wine::startWine(worker_, {"run", "--config", config});
  std::optional<int> serverExit = server.wait(400);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << run->err();
  EXPECT_EQ(*serverExit, 0) << server.out() << run->err();
  // Ctrl+C: wine hands SIGINT to the console program as a console control event.
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(60).value_or(-1), 0) << run->out() << run->err();
  EXPECT_TRUE(fs::is_directory(home + "/data/jobs")) << run->err();

  // The combined rows are those of the Linux build sweeping every scenario in one task.
  const std::string combined = combinedSweepRows(state);
  ASSERT_FALSE(combined.empty()) << server.out();
  const std::string single = oneTaskSweepRows({.scenarios = 12, .seed = 5, .windMax = 11, .trials = 4});
  std::string difference;
  EXPECT_TRUE(wine::sameRows(combined, single, difference)) << difference;
}

}  // namespace

namespace {

// The service under wine's service control manager: installed from a program folder of its
// own (which keeps its configuration and data), paired, running and sending heartbeats; then
// stopped and removed.
TEST_F(WindowsWorker, ServiceInstallStatusStopUninstall) {
  TempDir dir;
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state"), "--heartbeat-seconds", "10"});
  const auto [code, address, ca] = wine::readPairing(server);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string programFolder = dir.file("program");
  fs::create_directories(programFolder);
  wine::WineWorker copy = worker_;
  copy.program = programFolder + "/tarnix-worker.exe";
  fs::copy_file(worker_.program, copy.program);
  // A name of the test's own, so that a service left by an interrupted run is never taken over.
  const std::string name = "TarnixWineTest" + std::to_string(::getpid());

  ProcessOutput installed = wine::runWine(copy, {"service", "install", "--code", code, "--server", address,
                                                 "--ca-bundle", wine::windowsPath(ca), "--service-name", name});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("is installed and running"), std::string::npos) << installed.out;
  EXPECT_TRUE(fs::is_regular_file(programFolder + "/config/worker.json")) << installed.out;

  ProcessOutput status = wine::runWine(copy, {"service", "status", "--service-name", name});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Service      " + name + ", running"), std::string::npos) << status.out;
  // The service itself talks to the server.
  const std::string heartbeat = dir.file("state/workers/1/heartbeat.json");
  (void)eventually([&] { return fs::exists(heartbeat); }, std::chrono::seconds(30), "the service's first heartbeat",
                   std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(heartbeat)) << readFile(programFolder + "/config/worker.log");

  ProcessOutput stopped = wine::runWine(copy, {"service", "stop", "--service-name", name});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("service is stopped"), std::string::npos) << stopped.out;
  ProcessOutput removed = wine::runWine(copy, {"service", "uninstall", "--service-name", name});
  EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("The service " + name + " is removed."), std::string::npos) << removed.out;
  ProcessOutput gone = wine::runWine(copy, {"service", "status", "--service-name", name});
  EXPECT_NE(gone.out.find("Service      " + name + ", not installed"), std::string::npos) << gone.out;
}

}  // namespace
namespace {

// Folders named with non-ASCII letters reach the system as UTF-8 texts (wine, like Windows before
// version 1903, ignores the manifest that makes UTF-8 the ANSI code page): a shared folder that
// exists is taken without the "does not exist yet" note, and the storage report gives the free
// space of a storage folder below "Räume 2".
TEST_F(WindowsWorker, SharesAndStorageInFoldersWithNonAsciiNames) {
  TempDir dir;
  const std::string shared = dir.file("Räume 2/geteilt");
  const std::string storage = dir.file("Räume 2/Speicher");
  fs::create_directories(shared);
  fs::create_directories(storage);
  const std::string config = wine::windowsPath(dir.file("config/worker.json"));
  ProcessOutput added = wine::runWine(worker_, {"share", "add", "Räume", wine::windowsPath(shared), "--config", config});
  EXPECT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_EQ(added.out.find("does not exist yet"), std::string::npos) << added.out;
  ProcessOutput stored =
      wine::runWine(worker_, {"storage", "--path", wine::windowsPath(storage), "--on", "--config", config});
  EXPECT_EQ(stored.exitCode, 0) << stored.out << stored.err;
  ProcessOutput report = wine::runWine(worker_, {"storage", "--config", config});
  EXPECT_EQ(report.exitCode, 0) << report.out << report.err;
  EXPECT_NE(report.out.find("GB free on the disk"), std::string::npos) << report.out;
}

// Names Windows would read as another file: a put of "trail." beside a file "trail" is refused
// with the reason and "trail" stays as it was; a put of "x./keep.txt" makes no folder "x".
TEST_F(WindowsWorker, RefusesPutsOfNamesWindowsWouldRewrite) {
  TempDir dir;
  const std::string shared = dir.file("Räume 2");
  fs::create_directories(shared);
  writeFile(shared + "/trail", "original");
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state"), "--data-folder", shared, "--transfer",
                                               "put:trail.", "--transfer", "put:x./keep.txt", "--exit-when-done"});
  const auto [code, address, ca] = wine::readPairing(server);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string config = wine::windowsPath(dir.file("config/worker.json"));
  ProcessOutput paired = wine::runWine(worker_, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                                 "--config", config, "--data-folder", wine::windowsPath(dir.file("data"))});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  auto run = wine::startWine(worker_, {"run", "--config", config});
  EXPECT_EQ(server.wait(120).value_or(-1), 0) << server.out() << run->err();
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(60).value_or(-1), 0) << run->err();
  const std::string dot = "cannot be used on Windows: Windows drops the dot at the end of a name, so it would name "
                          "another file.";
  EXPECT_NE(server.out().find("transfer 1 (put trail.): failed: The name \"trail.\" " + dot), std::string::npos)
      << server.out();
  EXPECT_NE(server.out().find("transfer 2 (put x./keep.txt): failed: The name \"x.\" in \"x./keep.txt\" " + dot),
            std::string::npos)
      << server.out();
  EXPECT_EQ(readFile(shared + "/trail"), "original");
  EXPECT_FALSE(fs::exists(shared + "/x"));
  EXPECT_FALSE(fs::exists(shared + "/x."));
}

// The data role: the dashboard puts a file named "über.csv" into a shared folder "Räume 2" of
// the machine (given to the worker as a Linux path, which wine reads on drive Z:).
TEST_F(WindowsWorker, PutsAFileWithANonAsciiNameIntoASharedFolder) {
  TempDir dir;
  const std::string shared = dir.file("Räume 2");
  fs::create_directories(shared);
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state"), "--data-folder", shared, "--transfer",
                                               "put:Unterordner/über.csv", "--exit-when-done"});
  const auto [code, address, ca] = wine::readPairing(server);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string config = wine::windowsPath(dir.file("config/worker.json"));
  ProcessOutput paired = wine::runWine(worker_, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                                 "--config", config, "--data-folder", wine::windowsPath(dir.file("data"))});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  auto run = wine::startWine(worker_, {"run", "--config", config});
  EXPECT_EQ(server.wait(120).value_or(-1), 0) << server.out() << run->err();
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(60).value_or(-1), 0) << run->err();
  EXPECT_NE(server.out().find("transfer 1 (put Unterordner/über.csv): done"), std::string::npos) << server.out();
  EXPECT_TRUE(fs::is_regular_file(shared + "/Unterordner/über.csv")) << run->err();
}

}  // namespace
namespace {

// A blueprint block run directly by a Windows Python under wine, over a dataset folder "Räume 2"
// holding "über.csv". Wine brings no Python of its own: without one installed in the prefix the
// test is skipped.
TEST_F(WindowsWorker, RunsAPythonBlockOverADatasetWithNonAsciiNames) {
  const ProcessOutput scan = wine::runWine(worker_, {"scan"});
  if (scan.out.find("Python       not found") != std::string::npos) {
    GTEST_SKIP() << "no Windows Python in the wine prefix (the worker's scan says: Python not found)";
  }
  TempDir dir;
  writeFile(dir.file("count.py"),
            "import tarnix_runtime as rt\n"
            "files = rt.dataset_files(\"dataset\")\n"
            "open(\"count.txt\", \"w\", encoding=\"utf-8\").write(\" \".join(sorted(r for r, _ in files)) + \"\\n\")\n");
  fs::create_directories(dir.file("Räume 2"));
  writeFile(dir.file("Räume 2/über.csv"), "a,b\n1,2\n");
  const std::string state = dir.file("state");
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--block", dir.file("count.py"), "--block-dataset",
                                               dir.file("Räume 2"), "--exit-when-done"});
  const auto [code, address, ca] = wine::readPairing(server);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string config = wine::windowsPath(dir.file("config/worker.json"));
  ProcessOutput paired = wine::runWine(worker_, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                                 "--config", config, "--data-folder", wine::windowsPath(dir.file("data"))});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  auto run = wine::startWine(worker_, {"run", "--config", config});
  EXPECT_EQ(server.wait(300).value_or(-1), 0) << server.out() << run->err();
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(60).value_or(-1), 0) << run->err();
  std::string counted;
  for (const auto& entry : fs::recursive_directory_iterator(state + "/jobs")) {
    if (entry.path().filename() == "count.txt") counted = readFile(entry.path().string());
  }
  EXPECT_EQ(counted, "über.csv\n") << server.out();
}

}  // namespace
namespace {

// The version in the worker's last heartbeat the server kept; empty before the first.
std::string reportedVersion(const std::string& heartbeatFile) {
  std::error_code ec;
  if (!fs::is_regular_file(heartbeatFile, ec)) return {};
  const std::string text = readFile(heartbeatFile);
  const std::string key = "\"version\" : \"";
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto end = text.find('"', at + key.size());
  return end == std::string::npos ? std::string() : text.substr(at + key.size(), end - at - key.size());
}

// An update offer taken from the download to the new program running: the running program file
// is renamed aside (Windows does not let it be replaced), the new one put in its place, and the
// worker starts it as a new process and ends; the new program removes what the old one left.
// The program folder is named with a non-ASCII letter and a space ("Räume 2").
TEST_F(WindowsWorker, TakesAnUpdateOfferAndRunsTheNewProgram) {
  const std::string next = (fs::path(worker_.program).parent_path() / "tarnix-worker-next.exe").string();
  if (!fs::is_regular_file(next)) GTEST_SKIP() << next << " is not built (make build-windows)";
  TempDir dir;
  const std::string programFolder = dir.file("Räume 2");
  fs::create_directories(programFolder);
  wine::WineWorker copy = worker_;
  copy.program = programFolder + "/tarnix-worker.exe";
  fs::copy_file(worker_.program, copy.program);

  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state"), "--update-version", TARNIX_NEXT_VERSION,
                                               "--update-program", next, "--update-platform", "windows-x64"});
  const auto [code, address, ca] = wine::readPairing(server, 60);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string config = wine::windowsPath(dir.file("config/worker.json"));
  ProcessOutput paired = wine::runWine(copy, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                              "--config", config, "--data-folder", wine::windowsPath(dir.file("data"))});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  auto run = wine::startWine(copy, {"run", "--no-jobs", "--config", config});
  std::optional<std::string> restarting;
  for (int i = 0; i < 120 && !restarting && server.out().find("Worker 1 update failed: ") == std::string::npos; ++i) {
    restarting = server.waitForLine("Worker 1 update restarting: ", 1);
  }
  ASSERT_TRUE(restarting.has_value()) << server.out();
  EXPECT_EQ(*restarting, std::string("Restarting into ") + TARNIX_NEXT_VERSION);
  const std::string heartbeat = dir.file("state/workers/1/heartbeat.json");
  (void)eventually([&] { return reportedVersion(heartbeat) == TARNIX_NEXT_VERSION; }, std::chrono::seconds(60),
                   "the new version's heartbeat", std::chrono::milliseconds(100));
  EXPECT_EQ(reportedVersion(heartbeat), TARNIX_NEXT_VERSION) << server.out();

  // The new program runs on in wine after the first one (and the wine command) ended; it is
  // ended by its image name, as with the task manager.
  ProcessOutput killed = runProcess(worker_.wine, {"taskkill", "/F", "/IM", "tarnix-worker.exe"});
  EXPECT_EQ(killed.exitCode, 0) << killed.out << killed.err;
  EXPECT_TRUE(fs::is_regular_file(copy.program));
  EXPECT_EQ(fs::file_size(copy.program), fs::file_size(next));
  // Besides the program only what the clean-up at the new program's start removes: the set-aside
  // copies and the download folder (still there when the old process had not ended by then).
  for (const auto& entry : fs::directory_iterator(programFolder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "tarnix-worker.exe" || name == "updates" ||
                (name.rfind("tarnix-worker.exe", 0) == 0 && entry.path().extension() == ".old"))
        << name;
  }
  ProcessOutput version = wine::runWine(copy, {"version"});
  EXPECT_EQ(version.out.rfind(std::string("tarnix-worker ") + TARNIX_NEXT_VERSION + " (", 0), 0u) << version.out;
}

}  // namespace
namespace {

// Wine's processes, one "NAME PID" line each ("wine wmic process get Name,ProcessId": wine's
// tasklist is a stub), or nullopt with the reason in why when the listing cannot be read.
std::optional<std::vector<std::string>> wineProcessLines(const wine::WineWorker& worker, std::string& why) {
  ProcessOutput listedOut = runProcess(worker.wine, {"wmic", "process", "get", "Name,ProcessId"});
  // wmic writes UTF-16 into a pipe; the names and numbers read here are ASCII, so dropping the
  // zero bytes and the byte order mark leaves them as text.
  std::string text;
  for (char c : listedOut.out) {
    if (c != '\0' && static_cast<unsigned char>(c) < 0x80) text += c;
  }
  if (listedOut.exitCode != 0 || text.find("Name") == std::string::npos) {
    why = "wine's wmic does not list processes here (exit code " + std::to_string(listedOut.exitCode) + "): " + text +
          listedOut.err;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a line of the listing names a process with this image name and (unless empty) id.
bool listed(const std::vector<std::string>& lines, const std::string& image, const std::string& pid) {
  for (const std::string& line : lines) {
    std::stringstream fields(line);
    std::string name, id;
    fields >> name >> id;
    if (name == image && (pid.empty() || id == pid)) return true;
  }
  return false;
}

// A block task cancelled from the dashboard once it runs ends with its whole process tree. The
// block's Python is a stand-in (fake-python/python.exe of the Windows build, on wine's PATH)
// that starts a child, which starts a grandchild; each writes its process id into the task
// folder. The worker reports the task cancelled, and wine lists none of the three afterwards.
TEST_F(WindowsWorker, ACancelFromTheDashboardEndsTheTasksProcessTree) {
  const fs::path fakePython = fs::path(worker_.program).parent_path() / "fake-python" / "python.exe";
  if (!fs::is_regular_file(fakePython)) GTEST_SKIP() << fakePython.string() << " is not built (make build-windows)";
  TempDir dir;
  writeFile(dir.file("block.py"), "print('the stand-in Python does not read this')\n");
  const std::string state = dir.file("state");
  WatchedProcess server(TARNIX_DEVSERVER_BIN,
                        {"--state", state, "--block", dir.file("block.py"), "--cancel-running", "--exit-when-done"});
  const auto [code, address, ca] = wine::readPairing(server);
  ASSERT_FALSE(code.empty()) << server.out() << server.err();
  const std::string config = wine::windowsPath(dir.file("config/worker.json"));
  // Below a folder with a non-ASCII letter: the block's TEMP is the data folder's "tmp" (read as
  // UTF-8, not in the ANSI code page, which would put it beside the data folder).
  const std::string data = dir.file("Räume 3/data");
  ProcessOutput paired = wine::runWine(worker_, {"pair", code, "--server", address, "--ca-bundle", wine::windowsPath(ca),
                                                 "--config", config, "--data-folder", wine::windowsPath(data)});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  ProcessOptions withPython;
  withPython.env["WINEPATH"] = wine::windowsPath(fakePython.parent_path().string());
  auto run = wine::startWine(worker_, {"run", "--config", config}, withPython);
  // The only task did not succeed: the server ends with exit code 1.
  EXPECT_EQ(server.wait(120).value_or(-1), 1) << server.out() << run->err();
  EXPECT_NE(server.out().find(": cancel sent"), std::string::npos) << server.out();
  EXPECT_NE(server.out().find(": canceled (exit code "), std::string::npos) << server.out() << run->err();

  // The three processes had started: their process ids are in the task folder, which a
  // cancelled task keeps on this machine.
  std::map<std::string, std::string> pids;
  // Whatever the outcome, no process of the tree outlives the test.
  struct EndLeftovers {
    const wine::WineWorker& worker;
    const std::map<std::string, std::string>& pids;
    ~EndLeftovers() {
      for (const auto& [role, pid] : pids) runProcess(worker.wine, {"taskkill", "/F", "/PID", pid});
    }
  } endLeftovers{worker_, pids};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".pid") pids[it->path().stem().string()] = readFile(it->path().string());
  }
  ASSERT_EQ(pids.size(), 3u) << server.out() << run->err();
  for (const char* role : {"python", "child", "grandchild"}) EXPECT_FALSE(pids[role].empty()) << role;
  std::string temp;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "temp.txt") temp = readFile(it->path().string());
  }
  EXPECT_EQ(temp, wine::windowsPath(data + "/tmp"));
  EXPECT_TRUE(fs::is_directory(data + "/tmp"));

  // None of them is left. Ending a job object's processes may take wine a moment after the
  // worker's finish report: the listing is read again for a while.
  std::string why;
  std::optional<std::vector<std::string>> lines;
  const auto anyLeft = [&] {
    for (const auto& [role, pid] : pids) {
      if (listed(*lines, "python.exe", pid)) return role;
    }
    return std::string();
  };
  (void)eventually(
      [&] {
        lines = wineProcessLines(worker_, why);
        return !lines || anyLeft().empty();
      },
      std::chrono::seconds(60), "the task's processes to end", std::chrono::milliseconds(100));
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(60).value_or(-1), 0) << run->err();
  if (!lines) GTEST_SKIP() << why;
  // The listing is read right: it holds the worker, which ran until just now.
  EXPECT_TRUE(listed(*lines, "tarnix-worker.exe", "")) << "no tarnix-worker.exe in wine's process list";
  EXPECT_EQ(anyLeft(), "") << "still running";
}

}  // namespace

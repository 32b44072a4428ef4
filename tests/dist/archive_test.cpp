// The release archive for Linux as a user gets it (TARNIX_DIST_FOLDER, written by make dist):
// checked against SHA256SUMS, unpacked with tar, and its program run against the development
// server running here: what the archive holds, the libraries and C library symbols the program
// needs, pairing and a landing sweep from the first task to the combined results, and the
// system's certificates found through OpenSSL's default locations; the development server
// offering the archived programs as updates, and an older worker updating itself to the
// archived program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "sweep_rows.h"
#include "test_support.h"

using namespace tarnix::test;

namespace fs = std::filesystem;

namespace {

// A program of the system, found on PATH (the test support starts programs by path).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return name;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The Linux archive of the dist folder, unpacked into a folder of the test's own.
class DistArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("TARNIX_DIST_FOLDER");
    if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "TARNIX_DIST_FOLDER is not set (make test-dist)";
    dist_ = folder;
    for (const auto& entry : fs::directory_iterator(dist_)) {
      const std::string name = entry.path().filename().string();
      const std::string suffix = "-linux-x86_64.tar.gz";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        archive_ = name;
        base_ = name.substr(0, name.size() - std::string(".tar.gz").size());
      }
    }
    ASSERT_FALSE(archive_.empty()) << "no Linux archive in " << dist_;
    ProcessOutput unpacked = runProcess(onPath("tar"), {"-xzf", dist_ + "/" + archive_, "-C", unpacked_.path()});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    program_ = unpacked_.file(base_ + "/tarnix-worker");
  }

  ProcessOutput run(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
    return runProcess(program_, args, options);
  }

  std::string dist_, archive_, base_, program_;
  TempDir unpacked_;
};

TEST_F(DistArchive, MatchesItsChecksumAndHoldsOneStrippedProgramWithADebugLink) {
  ProcessOptions inDist;
  inDist.workingFolder = dist_;
  ProcessOutput checked = runProcess(onPath("sha256sum"), {"--check", "--strict", "SHA256SUMS"}, inDist);
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find(archive_ + ": OK"), std::string::npos) << checked.out;

  // The folder and the program, owned by root, nothing else.
  ProcessOutput listed = runProcess(onPath("tar"), {"-tvzf", dist_ + "/" + archive_, "--numeric-owner"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::vector<std::string> entries = lines(listed.out);
  ASSERT_EQ(entries.size(), 2u) << listed.out;
  EXPECT_TRUE(startsWith(entries[0], "drwxr-xr-x 0/0")) << entries[0];
  EXPECT_TRUE(startsWith(entries[1], "-rwxr-xr-x 0/0")) << entries[1];
  EXPECT_NE(entries[1].find(" " + base_ + "/tarnix-worker"), std::string::npos) << entries[1];

  // The version in the archive's name is the program's own, and the development build's.
  ProcessOutput version = run({"version"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  ProcessOutput developed = runWorker({"version"});
  EXPECT_EQ(version.out, developed.out);
  const std::string versionText = version.out.substr(0, version.out.find(" ("));
  EXPECT_EQ("tarnix-worker-" + versionText.substr(std::string("tarnix-worker ").size()) + "-linux-x86_64", base_);

  // No debug sections and no symbol table; the debug link names the debug file beside the archive.
  ProcessOutput sections = runProcess(onPath("readelf"), {"-S", "-W", program_});
  ASSERT_EQ(sections.exitCode, 0) << sections.err;
  EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos);
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
  ProcessOutput link = runProcess(onPath("readelf"), {"--string-dump=.gnu_debuglink", program_});
  EXPECT_NE(link.out.find(base_ + ".debug"), std::string::npos) << link.out << link.err;
  EXPECT_TRUE(fs::is_regular_file(dist_ + "/" + base_ + ".debug"));
}

// ldd lists the C library, libm, OpenSSL 3, the loader and the vDSO, nothing more; and no
// symbol of the C library newer than 2.35 is needed.
TEST_F(DistArchive, NeedsOnlyTheCLibraryAndOpenSSL) {
  const std::set<std::string> allowed = {"linux-vdso.so.1", "libc.so.6",      "libm.so.6",
                                         "libssl.so.3",     "libcrypto.so.3", "/lib64/ld-linux-x86-64.so.2"};
  ProcessOutput ldd = runProcess(onPath("ldd"), {program_});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  int openssl = 0;
  for (const std::string& line : lines(ldd.out)) {
    std::stringstream fields(line);
    std::string name;
    fields >> name;
    EXPECT_TRUE(allowed.count(name)) << name << " in\n" << ldd.out;
    if (name == "libssl.so.3" || name == "libcrypto.so.3") ++openssl;
  }
  EXPECT_EQ(openssl, 2) << ldd.out;

  ProcessOutput symbols = runProcess(onPath("objdump"), {"-T", program_});
  ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
  std::string newest = "0";
  const auto numbers = [](const std::string& v) {
    std::vector<int> out;
    std::stringstream in(v);
    for (std::string part; std::getline(in, part, '.');) out.push_back(std::stoi(part));
    return out;
  };
  for (std::size_t at = symbols.out.find("GLIBC_"); at != std::string::npos; at = symbols.out.find("GLIBC_", at + 1)) {
    const std::size_t end = symbols.out.find_first_not_of("0123456789.", at + 6);
    const std::string v = symbols.out.substr(at + 6, end - at - 6);
    if (!v.empty() && numbers(v) > numbers(newest)) newest = v;
  }
  EXPECT_LE(numbers(newest), numbers("2.35")) << "GLIBC_" << newest;
}

// What the development server prints for a worker to pair with it.
struct Pairing {
  std::string code, address, ca;
};
Pairing readPairing(WatchedProcess& server) {
  Pairing p;
  p.code = server.waitForLine("Pairing code: ").value_or("");
  p.address = server.waitForLine("Address: ").value_or("");
  p.ca = server.waitForLine("CA file: ").value_or("");
  return p;
}

TEST_F(DistArchive, PairsRunsASweepAndItsRowsEqualTheDevelopmentBuilds) {
  TempDir dir;
  const std::string state = dir.file("state");
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", state, "--sweep", "2", "--scenarios", "12", "--trials", "4",
                                               "--seed", "5", "--wind-max", "11", "--exit-when-done"});
  const Pairing pairing = readPairing(server);
  ASSERT_FALSE(pairing.code.empty()) << server.out() << server.err();
  const std::string config = dir.file("config/worker.json");
  ProcessOutput paired = run({"pair", pairing.code, "--server", pairing.address, "--ca-bundle", pairing.ca, "--config",
                              config, "--data-folder", dir.file("data")});
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find("Paired as \""), std::string::npos) << paired.out;

  WatchedProcess worker(program_, {"run", "--config", config});
  const std::optional<int> serverExit = server.wait(300);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*serverExit, 0) << server.out() << worker.err();
  worker.signal(SIGINT);
  EXPECT_EQ(worker.wait(60).value_or(-1), 0) << worker.err();

  const std::string combined = combinedSweepRows(state);
  ASSERT_FALSE(combined.empty()) << server.out();
  EXPECT_EQ(combined, oneTaskSweepRows({.scenarios = 12, .seed = 5, .windMax = 11, .trials = 4}));
}

// Without a CA file of its own the program trusts what the system's OpenSSL trusts: its default
// file, which SSL_CERT_FILE replaces here by the development server's CA. Without it the
// server's certificate is refused.
TEST_F(DistArchive, TrustsTheCertificatesOfTheSystemsOpenSSL) {
  TempDir dir;
  WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state")});
  const Pairing pairing = readPairing(server);
  ASSERT_FALSE(pairing.code.empty()) << server.out() << server.err();
  ProcessOptions noCaFile;
  noCaFile.env["SSL_CERT_FILE"] = dir.file("no-such-file.pem");
  noCaFile.env["SSL_CERT_DIR"] = dir.path();
  ProcessOutput refused = run({"pair", pairing.code, "--server", pairing.address, "--config",
                               dir.file("refused/worker.json"), "--data-folder", dir.file("data")},
                              noCaFile);
  EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(dir.file("refused/worker.json")));

  ProcessOptions serverCa;
  serverCa.env["SSL_CERT_FILE"] = pairing.ca;
  ProcessOutput paired = run({"pair", pairing.code, "--server", pairing.address, "--config",
                              dir.file("config/worker.json"), "--data-folder", dir.file("data")},
                             serverCa);
  EXPECT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find("Paired as \""), std::string::npos) << paired.out;
}

// The SHA-256 of a file, by sha256sum.
std::string sha256Of(const std::string& path) {
  ProcessOutput summed = runProcess(onPath("sha256sum"), {path});
  return summed.out.substr(0, summed.out.find(' '));
}

// The folder dist offered with --update-platform: the server takes the program out of the
// archive of that platform and offers it.
TEST_F(DistArchive, TheDevelopmentServerOffersTheProgramOfThePlatformsArchive) {
  TempDir dir;
  const std::string release = base_.substr(0, base_.size() - std::string("-linux-x86_64").size());
  ProcessOutput taken =
      runProcess(onPath("python3"), {"-m", "zipfile", "-e", dist_ + "/" + release + "-windows-x86_64.zip", dir.file("windows")});
  ASSERT_EQ(taken.exitCode, 0) << taken.err;
  const std::string windowsProgram = dir.file("windows/" + release + "-windows-x86_64/tarnix-worker.exe");
  const struct {
    std::string platform, program;
  } cases[] = {{"windows-x64", windowsProgram}, {"linux-x64", program_}};
  for (const auto& c : cases) {
    WatchedProcess server(TARNIX_DEVSERVER_BIN, {"--state", dir.file("state-" + c.platform), "--update-version", "9.9",
                                                 "--update-program", dist_, "--update-platform", c.platform});
    const std::optional<std::string> offered = server.waitForLine("Update: worker 9.9 ");
    ASSERT_TRUE(offered.has_value()) << server.out() << server.err();
    EXPECT_NE(offered->find("(" + c.platform + ", " + std::to_string(fs::file_size(c.program)) + " bytes, SHA-256 " +
                            sha256Of(c.program) + ")"),
              std::string::npos)
        << *offered;
  }
}

// A worker of an older version takes the archived Linux program as its update and goes on as it.
TEST_F(DistArchive, AnOlderWorkerUpdatesItselfToTheArchivedProgram) {
  TempDir dir;
  const std::string programFolder = dir.file("program");
  const std::string program = programFolder + "/tarnix-worker";
  fs::create_directories(programFolder);
  fs::copy_file(TARNIX_WORKER_PREVIOUS_BIN, program);
  ProcessOutput archivedVersion = run({"version"});
  const std::string version = archivedVersion.out.substr(14, archivedVersion.out.find(" (") - 14);

  WatchedProcess server(TARNIX_DEVSERVER_BIN,
                        {"--state", dir.file("state"), "--update-version", version, "--update-program", dist_});
  const Pairing pairing = readPairing(server);
  ASSERT_FALSE(pairing.code.empty()) << server.out() << server.err();
  ProcessOptions options;
  options.env["HOME"] = dir.path();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["PATH"] = dir.file("no-tools");  // the machine scans find no outside programs: quicker
  const std::string config = dir.file("config/worker.json");
  ProcessOutput paired = runProcess(program, {"pair", pairing.code, "--server", pairing.address, "--ca-bundle",
                                              pairing.ca, "--config", config, "--data-folder", dir.file("data")},
                                    options);
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;

  WatchedProcess worker(program, {"run", "--no-jobs", "--config", config}, options);
  const std::optional<std::string> restarting = server.waitForLine("Worker 1 update restarting: ", 60);
  ASSERT_TRUE(restarting.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*restarting, "Restarting into " + version);
  const std::string started = "INFO  Tarnix worker " + version + " started as";
  (void)eventually([&] { return worker.err().find(started) != std::string::npos; }, std::chrono::seconds(30),
                   "the new program's start", std::chrono::milliseconds(100));
  EXPECT_NE(worker.err().find(started), std::string::npos) << worker.err();
  EXPECT_EQ(sha256Of(program), sha256Of(program_));
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(30).value_or(-1), 0) << worker.err();
}

}  // namespace

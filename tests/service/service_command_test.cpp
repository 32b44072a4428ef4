// The service command of the real program, copied into a folder of its own (the program-folder
// layout), against the fake platform, with the system folders under a temporary root and fake
// systemctl, getent and useradd programs on PATH that record their calls. Every account the fake
// getent knows has the ids kAccountId, which are not this process's: what the install gives the
// account can be seen, and the service can be run with the account's ids.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "platform/service_ops.h"
#include "service/unit_texts.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kAccountId = 4242;

struct Owner {
  unsigned uid = 0, gid = 0;
  int mode = -1;  // the permission bits; -1 when the entry is missing
  bool operator==(const Owner&) const = default;
  friend void PrintTo(const Owner& o, std::ostream* os) {
    *os << o.uid << ":" << o.gid << " mode " << std::oct << o.mode << std::dec;
  }
};

// The owner and permission bits of the entry itself (a link is not followed).
Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

class ServiceCommandTest : public ::testing::Test {
 protected:
  ServiceCommandTest() : server({.folder = dir.path()}), folder(dir.file("w1")) {
    fake::serveWorker(server);
    useFolder("w1");
    fs::create_directories(unitFolder());
    const std::string calls = bin.file("calls");
    writeScript(bin.file("systemctl"),
                "#!/bin/sh\necho \"systemctl $*\" >> " + calls + "\n"
                "if [ \"$1\" = is-active ]; then cat " + bin.file("state") + " 2>/dev/null || echo inactive; fi\n"
                "[ -e " + bin.file("fail-") + "\"$1\" ] && exit 1\nexit 0\n");
    // Accounts: every name but "tarnix" exists; "tarnix" once useradd made it.
    const std::string id = std::to_string(kAccountId);
    writeScript(bin.file("getent"),
                "#!/bin/sh\nif [ \"$2\" = tarnix ] && [ ! -e " + bin.file("made") + " ]; then exit 2; fi\n"
                "echo \"$2:x:" + id + ":" + id + "::/nonexistent:/bin/false\"\n");
    writeScript(bin.file("useradd"), "#!/bin/sh\necho \"useradd $*\" >> " + calls + "\ntouch " + bin.file("made") + "\n");
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root (the CI runs the tests as root)";
  }

  // The program's folder from now on: dir/name, with a copy of the program.
  void useFolder(const std::string& name) {
    folder = dir.file(name);
    fs::create_directories(folder);
    if (!fs::exists(program())) fs::copy_file(workerBinary(), program());
  }

  std::string program() const { return folder + "/tarnix-worker"; }
  std::string configPath() const { return folder + "/config/worker.json"; }
  std::string dataFolder() const { return folder + "/data"; }
  std::string unitFolder() const { return root.file("etc/systemd/system"); }
  std::string unitFile(const std::string& name = "TarnixWorker") const { return unitFolder() + "/" + name + ".service"; }
  std::string calls() const { return fs::exists(bin.file("calls")) ? readFile(bin.file("calls")) : ""; }
  void clearCalls() const { fs::remove(bin.file("calls")); }

  ProcessOutput service(std::vector<std::string> args,
                        const std::map<std::string, std::optional<std::string>>& env = {}) const {
    args.insert(args.begin(), "service");
    args.insert(args.end(), {"--ca-bundle", server.caFile()});
    ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["SUDO_USER"] = std::nullopt;
    o.env["TARNIX_SYSTEM_ROOT"] = root.path();
    o.env["PATH"] = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const auto& [name, value] : env) o.env[name] = value;
    if (!workingFolder.empty()) o.workingFolder = workingFolder;
    return runProcess(program(), args, o);
  }
  std::string workingFolder;  // where service() runs the program; empty: this process's

  // The names of the unit files, sorted.
  std::vector<std::string> unitFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(unitFolder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // An older system-wide install, paired, its unit under the default name, its data in the
  // machine-wide data folder.
  struct OlderInstall {
    std::string program, config, data;
  };
  OlderInstall makeOlderInstall() const {
    OlderInstall older{root.file("opt/Tarnix/Worker/tarnix-worker"), root.file("var/lib/Tarnix/worker.json"),
                       root.file("var/lib/Tarnix/data")};
    fs::create_directories(fs::path(older.program).parent_path());
    writeFile(older.program, "old program");
    writeFile(unitFile(), "# Written by tarnix-worker service install.\n[Service]\nExecStart=\"" + older.program + "\" run\n");
    WorkerConfig c;
    c.server = server.baseUrl();
    c.token = "twk_test_token";
    c.worker_id = 7;
    c.worker_name = "test-box";
    c.data_folder = "";
    c.shares.push_back({"scratch", "/srv/scratch", true});
    writeConfig(c, older.config);
    fs::create_directories(older.data + "/jobs");
    writeFile(older.data + "/jobs/kept.txt", "job file");
    return older;
  }

  // The plan the install is expected to make.
  platform::ServicePlan plan(const std::string& name = "TarnixWorker") const {
    platform::ServicePlan p;
    p.name = name;
    p.programFolderLayout = true;
    p.program = program();
    p.configPath = configPath();
    p.dataFolder = dataFolder();
    p.runsAs = "tarnix";
    return p;
  }

  void writePairedConfig() const {
    WorkerConfig c;
    c.server = server.baseUrl();
    c.token = "twk_test_token";
    c.worker_id = 7;
    c.worker_name = "test-box";
    c.data_folder = dataFolder();
    writeConfig(c, configPath());
  }

  static int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  TempDir dir, root, bin, home;
  fake::FakePlatform server;
  std::string folder;
};

std::string summary(const std::string& folder, const std::string& name, const std::string& storage) {
  return "\nThe Tarnix worker is installed and running.\n"
         "  Service      " + name + "\n"
         "  Program      " + folder + "/tarnix-worker\n"
         "  Runs as      tarnix\n"
         "  Config       " + folder + "/config/worker.json\n"
         "  Data folder  " + folder + "/data\n"
         "  Storage      " + storage + "  (shared with Tarnix; change with tarnix-worker storage)\n"
         "  Log          journalctl -u " + name + " -f\n"
         "It starts with the machine. Everything else (tasks at a time, GPUs, presets, working hours, pause)\n"
         "is set in the dashboard: Computing > test-box > Worker settings.\n"
         "\nTo control the service later:\n" + platform::serviceControlHints(name, "");
}

}  // namespace

TEST_F(ServiceCommandTest, InstallStatusStopStartReinstallUninstall) {
  // Install, with the code as the argument after install.
  ProcessOutput r = service({"install", "ABC123", "--server", server.baseUrl(), "--storage-max-gb", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(r.out.rfind("Installing the Tarnix worker as a service...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Paired as \"test-box\" in Acme Labs.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Start the worker with"), std::string::npos);
  const std::string expectedSummary = summary(folder, "TarnixWorker", dataFolder() + "/storage (up to 5 GB)");
  ASSERT_GE(r.out.size(), expectedSummary.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expectedSummary.size()), expectedSummary);
  auto pairs = server.requests("POST", fake::FakePlatform::api("/pair"));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].json()["code"].asString(), "ABC123");
  EXPECT_EQ(calls(),
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin tarnix\n"
            "systemctl daemon-reload\nsystemctl enable TarnixWorker\nsystemctl restart TarnixWorker\n");
  EXPECT_EQ(readFile(unitFile()), systemdUnitText(plan()));
  EXPECT_EQ(modeOf(unitFile()), 0644);
  EXPECT_EQ(modeOf(folder + "/config"), 0700);
  EXPECT_EQ(modeOf(configPath()), 0600);
  WorkerConfig saved = readConfig(configPath());
  EXPECT_EQ(saved.token, "twk_test_token");
  EXPECT_EQ(saved.data_folder, dataFolder());
  EXPECT_EQ(saved.storage_max_gb, 5);
  EXPECT_TRUE(fs::is_directory(dataFolder()));

  // Status.
  writeFile(bin.file("state"), "active\n");
  r = service({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Service      TarnixWorker, running\n"
                   "Config       " + configPath() + "\n"
                   "Paired       yes, as \"test-box\"\n"
                   "Data folder  " + dataFolder() + "\n"
                   "Settings     version 0, 1 task(s) at a time\n"
                   "Log          journalctl -u TarnixWorker\n"
                   "\n" + platform::serviceControlHints("TarnixWorker", ""));

  // Stop and start.
  clearCalls();
  r = service({"stop"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "The Tarnix worker service is stopped. It starts again with the machine; remove it with: "
                   "tarnix-worker service uninstall\n");
  r = service({"start"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "The Tarnix worker service is running.\n");
  EXPECT_EQ(calls(), "systemctl stop TarnixWorker\nsystemctl start TarnixWorker\n");

  // Installing again without a code keeps the pairing and restarts the service.
  clearCalls();
  r = service({"install"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Installing the Tarnix worker as a service...\n"
                   "Already paired as \"test-box\": updating the program and restarting the service.\n" +
                       expectedSummary);
  EXPECT_EQ(calls(), "systemctl stop TarnixWorker\nsystemctl daemon-reload\nsystemctl enable TarnixWorker\n"
                     "systemctl restart TarnixWorker\n");

  // Uninstall.
  clearCalls();
  r = service({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected from the dashboard.\n"
                   "The service TarnixWorker is removed. This folder keeps the program and the job files (" +
                       dataFolder() + "); delete the folder to remove everything.\n");
  EXPECT_EQ(calls(), "systemctl disable --now TarnixWorker\nsystemctl daemon-reload\n");
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_TRUE(fs::exists(program()));
  EXPECT_TRUE(fs::is_directory(dataFolder()));
  EXPECT_EQ(server.requests("POST", fake::FakePlatform::api("/unpair")).size(), 1u);

  r = service({"status"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Service      TarnixWorker, not installed");
}

TEST_F(ServiceCommandTest, RefusalsAndUsage) {
  const std::string usage =
      "Use: tarnix-worker service install --code CODE [--server URL] [--data-folder PATH]\n"
      "     tarnix-worker service status | stop | start | uninstall\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"install"}, 2,
       "Give the pairing code from the dashboard (Computing > My computing > Add a machine):\n"
       "  tarnix-worker service install --code ABC123 --server https://app.tarnix.example\n"},
      {{"restart"}, 2, usage},
      {{}, 2, usage},
  };
  for (const auto& c : cases) {
    ProcessOutput r = service(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_EQ(calls().find("restart"), std::string::npos);
  // An install without a code and without a pairing makes nothing before it asks for the code.
  EXPECT_FALSE(fs::exists(dataFolder()));
  EXPECT_FALSE(fs::exists(folder + "/config"));
  fs::create_directories(folder + "/config");

  // A configuration that cannot be read: the service line, then why.
  writeFile(configPath(), "[1]");
  ProcessOutput r = service({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Service      TarnixWorker, not installed\n"
                   "Config       The configuration file is not valid JSON: " + configPath() + "\n");

  // A unit of the name that runs this program but was not written by the installer.
  writePairedConfig();
  writeFile(unitFile(), "[Service]\nExecStart=" + program() + " run\n");
  r = service({"install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "The unit file " + unitFile() +
                       " was not written by tarnix-worker: give another name with --service-name NAME.\n");
  EXPECT_EQ(readFile(unitFile()), "[Service]\nExecStart=" + program() + " run\n");

  // A name taken by another program's unit.
  writeFile(unitFile("Lab"), "# Written by tarnix-worker service install.\n[Service]\nExecStart=\"/srv/x/tarnix-worker\" run\n");
  r = service({"install", "--service-name", "Lab"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "The service Lab already runs /srv/x/tarnix-worker. Give another name with --service-name NAME.\n");
}

// systemctl failing at each step of an install: the message, exit code 1, and a whole unit file.
TEST_F(ServiceCommandTest, SystemctlFailures) {
  writePairedConfig();
  struct Case {
    std::string step, err;
  } cases[] = {
      {"daemon-reload", "systemctl daemon-reload failed\n"},
      {"enable", "systemctl enable TarnixWorker failed\n"},
      {"restart", "The service did not start (systemctl restart TarnixWorker failed; see journalctl -u TarnixWorker)\n"},
  };
  for (const auto& c : cases) {
    writeFile(bin.file("fail-" + c.step), "");
    ProcessOutput r = service({"install"});
    EXPECT_EQ(r.exitCode, 1) << c.step;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(unitFile()), systemdUnitText(plan())) << c.step;
    fs::remove(bin.file("fail-" + c.step));
  }
  for (const auto& entry : fs::directory_iterator(unitFolder())) {
    EXPECT_EQ(entry.path().filename(), "TarnixWorker.service");
  }
  // Removal that systemctl refuses keeps the unit; stop and start report it.
  writeFile(bin.file("fail-disable"), "");
  ProcessOutput r = service({"uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "systemctl disable --now TarnixWorker failed\n");
  EXPECT_TRUE(fs::exists(unitFile()));
  EXPECT_TRUE(fs::exists(configPath()));
  writeFile(bin.file("fail-stop"), "");
  r = service({"stop"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "systemctl stop TarnixWorker failed (is the service installed? run this with sudo)\n");
}

TEST_F(ServiceCommandTest, UninstallTellsTheDashboard) {
  struct Case {
    fake::Reply reply;
    std::string line;
  } cases[] = {
      {fake::Reply::error(401, "unauthorized", "Unknown token"), "Disconnected from the dashboard.\n"},
      {fake::Reply::error(500, "oops", "Broken"), "The dashboard could not be told (Broken); remove the worker there.\n"},
  };
  for (const auto& c : cases) {
    writePairedConfig();
    server.enqueue("POST", fake::FakePlatform::api("/unpair"), c.reply);
    ProcessOutput r = service({"uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.line);
    EXPECT_FALSE(fs::exists(configPath()));
  }
}

// An older system-wide install (program under /opt, configuration and data under /var/lib) is
// taken over by an install from a worker folder.
TEST_F(ServiceCommandTest, TakesOverAnOlderInstall) {
  auto makeOlder = [&] { return makeOlderInstall(); };
  const auto [olderProgram, olderConfig, olderData] = makeOlder();

  // The data moves into the new data folder, which does not exist yet.
  ProcessOutput r = service({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find("\nThe Tarnix worker is installed")),
            "Installing the Tarnix worker as a service...\n"
            "Moved the data of the older install (" + olderData + ") to " + dataFolder() + ".\n"
            "Took over the service installed before (" + olderProgram + "): still paired as \"test-box\".\n"
            "Already paired as \"test-box\": updating the program and restarting the service.\n"
            "Removed the program copy and configuration of the older install.\n");
  EXPECT_EQ(readFile(dataFolder() + "/jobs/kept.txt"), "job file");
  EXPECT_FALSE(fs::exists(root.file("opt/Tarnix")));
  EXPECT_FALSE(fs::exists(olderConfig));
  WorkerConfig saved = readConfig(configPath());
  EXPECT_EQ(saved.token, "twk_test_token");
  EXPECT_EQ(saved.data_folder, dataFolder());
  ASSERT_EQ(saved.shares.size(), 1u);
  EXPECT_EQ(readFile(unitFile()), systemdUnitText(plan()));
  EXPECT_NE(calls().find("systemctl stop TarnixWorker\n"), std::string::npos);

  // The new data folder has files: the older data stays and is reported.
  fs::remove(configPath());
  makeOlder();
  r = service({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("This folder already has data: the data of the older install is left in " + olderData + ".\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The data of the older install is still in " + olderData +
                       ": delete that folder when you no longer need it.\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(readConfig(configPath()).data_folder, dataFolder());

  // An older configuration that cannot be read: nothing is taken over and a code is asked for.
  fs::remove(configPath());
  makeOlder();
  writeFile(olderConfig, "{");
  r = service({"install"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("The older install's configuration cannot be read (The configuration file is not valid JSON: " +
                       olderConfig + "): pair this worker with a new code.\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Give the pairing code from the dashboard"), std::string::npos);
}

// A program folder whose path holds systemd's signs ("%", "$") and others: status, a second install
// and uninstall find this program's unit, and never act on the unit of another worker.
TEST_F(ServiceCommandTest, FolderWithSpecialSignsKeepsItsOwnUnit) {
  const std::string otherUnit =
      "# Written by tarnix-worker service install.\n[Service]\nExecStart=\"/srv/other/tarnix-worker\" run --service\n";
  writeFile(unitFile(), otherUnit);
  struct Case {
    std::string folderName, serviceName;
  } cases[] = {
      {"w 100%", "TarnixWorker-w-100"},
      {"w $HOME", "TarnixWorker-w-home"},
      {"R&D \xC3\xB6 100%% $$x", "TarnixWorker-r-d-100-x"},
  };
  for (const auto& c : cases) {
    useFolder(c.folderName);
    writePairedConfig();
    ProcessOutput r = service({"install"});
    ASSERT_EQ(r.exitCode, 0) << c.folderName << r.err << r.out;
    EXPECT_EQ(readFile(unitFile(c.serviceName)), systemdUnitText(plan(c.serviceName))) << c.folderName;

    writeFile(bin.file("state"), "active\n");
    r = service({"status"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Service      " + c.serviceName + ", running") << c.folderName;

    clearCalls();
    r = service({"install"});
    EXPECT_EQ(r.exitCode, 0) << c.folderName << r.err;
    EXPECT_EQ(unitFiles(), std::vector<std::string>({c.serviceName + ".service", "TarnixWorker.service"})) << c.folderName;
    EXPECT_EQ(calls(), "systemctl stop " + c.serviceName + "\nsystemctl daemon-reload\nsystemctl enable " + c.serviceName +
                           "\nsystemctl restart " + c.serviceName + "\n");

    clearCalls();
    r = service({"uninstall"});
    EXPECT_EQ(r.exitCode, 0) << c.folderName << r.err;
    EXPECT_EQ(calls(), "systemctl disable --now " + c.serviceName + "\nsystemctl daemon-reload\n") << c.folderName;
    EXPECT_EQ(unitFiles(), std::vector<std::string>({"TarnixWorker.service"})) << c.folderName;

    // Nothing of this program is installed now: the other worker's unit is neither reported nor removed.
    r = service({"status"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Service      " + c.serviceName + ", not installed") << c.folderName;
    clearCalls();
    writePairedConfig();
    r = service({"uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(calls(), "");
    writePairedConfig();
    r = service({"uninstall", "--service-name", "TarnixWorker"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "The service TarnixWorker runs /srv/other/tarnix-worker, not this program (" + program() +
                         "): it is left as it is. Give this program's service with --service-name NAME.\n");
    EXPECT_EQ(readFile(unitFile()), otherUnit);
    // Nor stopped or started.
    for (const std::string verb : {"stop", "start"}) {
      r = service({verb, "--service-name", "TarnixWorker"});
      EXPECT_EQ(r.exitCode, 1) << verb;
      EXPECT_EQ(r.err, "The service TarnixWorker runs /srv/other/tarnix-worker, not this program (" + program() +
                           "): it is left as it is. Give this program's service with --service-name NAME.\n");
    }
    EXPECT_EQ(calls(), "");
  }
}

// A control character in any value that goes into the unit, or a program path systemd would not
// run as written: refused with a sentence that names the value, before anything is written or started.
TEST_F(ServiceCommandTest, ValuesAUnitCannotCarryAreRefusedBeforeAnythingIsWritten) {
  const std::string remedy = " holds a control character (such as a line break or a tab), which cannot be written "
                             "into the unit file: ";
  auto notRunnable = [&](const std::string& name) {
    return "systemd cannot run a program whose path holds quotes or backslashes, or whose folder name ends in a "
           "space: move " + dir.file(name) + " to a path without them.";
  };
  struct Case {
    std::string folderName;
    std::vector<std::string> args;
    std::optional<std::string> sudoUser;
    std::string err;
  } cases[] = {
      {"w1", {"--data-folder", dir.file("d\nExecStartPre=+/bin/sh")}, std::nullopt,
       "The data folder " + dir.file("d\\nExecStartPre=+/bin/sh") + remedy + "give another one with --data-folder PATH."},
      {"w1", {"--data-folder", dir.file("d\rx")}, std::nullopt,
       "The data folder " + dir.file("d\\rx") + remedy + "give another one with --data-folder PATH."},
      {"w1", {"--data-folder", dir.file("d\tx")}, std::nullopt,
       "The data folder " + dir.file("d\\tx") + remedy + "give another one with --data-folder PATH."},
      {"w1", {"--data-folder", dir.file("d\x01x\x7f")}, std::nullopt,
       "The data folder " + dir.file("d\\x01x\\x7f") + remedy + "give another one with --data-folder PATH."},
      {"w1", {"--user", "alice\nUser=root"}, std::nullopt,
       "The account name alice\\nUser=root" + remedy + "give another one with --user NAME."},
      {"w1", {}, "bob\x1b", "The account name bob\\x1b" + remedy + "give another one with --user NAME."},
      {"w\nx", {}, std::nullopt,
       "The program path " + dir.file("w\\nx/tarnix-worker") + remedy + "move the program to a folder whose path has none."},
      {"w \"q\"", {}, std::nullopt, notRunnable("w \"q\"")},
      {"w\\x", {}, std::nullopt, notRunnable("w\\x")},
      {"w ", {}, std::nullopt, notRunnable("w ")},
  };
  for (const auto& c : cases) {
    useFolder(c.folderName);
    std::vector<std::string> args = {"install", "ABC123", "--server", server.baseUrl()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOutput r = service(args, {{"SUDO_USER", c.sudoUser}});
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(unitFiles(), std::vector<std::string>()) << c.err;
    EXPECT_FALSE(fs::exists(configPath())) << c.err;
    EXPECT_FALSE(fs::exists(dataFolder())) << c.err;
    EXPECT_EQ(calls(), "") << c.err;
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().filename().string()[0], 'd');
  EXPECT_EQ(server.requests("POST", fake::FakePlatform::api("/pair")).size(), 0u);
}

// A data folder that is not a full path: systemd takes none but full paths in the unit, and the
// service would look for it from another folder than the one the command runs in. Refused with
// the pairing's sentence before anything is made, with and without a pairing code.
TEST_F(ServiceCommandTest, ADataFolderThatIsNotAFullPathIsRefusedBeforeAnythingIsMade) {
  workingFolder = dir.path();
  for (const bool withCode : {false, true}) {
    writePairedConfig();
    const std::string before = readFile(configPath());
    std::vector<std::string> args = {"install", "--data-folder", "relative-data"};
    if (withCode) args.insert(args.end(), {"--code", "ABC123", "--server", server.baseUrl()});
    ProcessOutput r = service(args);
    EXPECT_EQ(r.exitCode, 1) << withCode;
    EXPECT_EQ(r.err, "The data folder must be a full path on this machine: relative-data\n") << withCode;
    EXPECT_FALSE(fs::exists(dir.file("relative-data"))) << withCode;
    EXPECT_FALSE(fs::exists(folder + "/relative-data")) << withCode;
    EXPECT_EQ(readFile(configPath()), before) << withCode;
    EXPECT_EQ(unitFiles(), std::vector<std::string>()) << withCode;
    EXPECT_EQ(calls(), "") << withCode;
  }
  EXPECT_EQ(server.requests("POST", fake::FakePlatform::api("/pair")).size(), 0u);
}

// The older data moved into the new data folder: everything in it becomes the account's, nothing
// outside it through a link, and the account can write everywhere in it.
TEST_F(ServiceCommandTest, TakenOverDataBelongsToTheServiceAccount) {
  const OlderInstall older = makeOlderInstall();
  fs::create_directories(older.data + "/jobs/j1/deep");
  writeFile(older.data + "/jobs/j1/deep/out.bin", "result");
  fs::permissions(older.data + "/jobs/j1/deep/out.bin", fs::perms(0400));
  fs::permissions(older.data + "/jobs/j1", fs::perms(0500));
  writeFile(dir.file("outside.txt"), "not the worker's");
  fs::create_directories(dir.file("outside"));
  fs::create_symlink(dir.file("outside.txt"), older.data + "/jobs/file-link");
  fs::create_symlink(dir.file("outside"), older.data + "/jobs/folder-link");
  const Owner outsideFile = ownerOf(dir.file("outside.txt")), outsideFolder = ownerOf(dir.file("outside"));

  ProcessOutput r = service({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(readFile(dataFolder() + "/jobs/j1/deep/out.bin"), "result");
  EXPECT_EQ(ownerOf(dataFolder()), (Owner{kAccountId, kAccountId, 0700}));
  int entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dataFolder())) {
    const Owner owner = ownerOf(entry.path().string());
    EXPECT_EQ(owner.uid, kAccountId) << entry.path();
    EXPECT_EQ(owner.gid, kAccountId) << entry.path();
    if (entry.is_symlink()) continue;
    const int writable = entry.is_directory() ? 0700 : 0600;
    EXPECT_EQ(owner.mode & writable, writable) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 5);  // jobs, kept.txt, j1, deep, out.bin
  EXPECT_EQ(ownerOf(dir.file("outside.txt")), outsideFile);
  EXPECT_EQ(ownerOf(dir.file("outside")), outsideFolder);
  EXPECT_EQ(readFile(dir.file("outside.txt")), "not the worker's");
}

// A fresh install lets the account replace the program (self-update) and keeps the files of the
// account private: the service, run with the account's ids, says "self_update": true.
TEST_F(ServiceCommandTest, FreshServiceCanUpdateItself) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
  fs::permissions(dir.path(), fs::perms(0755));  // the account reaches its folder, as it would outside a test
  ProcessOutput r = service({"install", "--code", "ABC123", "--server", server.baseUrl()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(ownerOf(folder).uid, kAccountId);
  EXPECT_EQ(ownerOf(folder).mode & 0700, 0700);
  EXPECT_EQ(ownerOf(program()).uid, ::getuid());  // only the folder changes hands
  EXPECT_EQ(ownerOf(dataFolder()), (Owner{kAccountId, kAccountId, 0700}));
  EXPECT_EQ(ownerOf(folder + "/config"), (Owner{kAccountId, kAccountId, 0700}));
  EXPECT_EQ(ownerOf(configPath()), (Owner{kAccountId, kAccountId, 0600}));

  server.enqueue("POST", fake::FakePlatform::api("/heartbeat"), fake::Reply::error(401, "unauthorized", "Removed"));
  ProcessOptions o;
  o.env["HOME"] = dataFolder();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  const std::string id = std::to_string(kAccountId);
  r = runProcess("/usr/bin/setpriv",
                 {"--reuid=" + id, "--regid=" + id, "--clear-groups", program(), "run", "--service", "--no-jobs",
                  "--config", configPath(), "--ca-bundle", server.caFile()},
                 o);
  EXPECT_EQ(r.exitCode, 3) << r.err;
  auto heartbeats = server.requests("POST", fake::FakePlatform::api("/heartbeat"));
  ASSERT_EQ(heartbeats.size(), 1u) << r.err;
  EXPECT_TRUE(heartbeats[0].json()["self_update"].asBool()) << heartbeats[0].json()["self_update_note"].asString();
  EXPECT_FALSE(heartbeats[0].json().isMember("self_update_note"));
}

// The program's folder goes to the service's account (for self-update) only when it is the
// worker's own. A folder with anything else in it (a file, a dotfile: a home folder or /root)
// stops the install before anything is made, the account included; a folder the account can
// already write (the home of the user who ran sudo) is left as it is.
TEST_F(ServiceCommandTest, ProgramFolderIsHandedOverOnlyWhenItIsTheWorkersOwn) {
  const std::string refusal = ", which is not the worker's, so the service's account cannot be given the folder for "
                              "self-update: move the program to a folder of its own.\n";
  struct Case {
    std::string folderName;
    std::vector<std::string> entries;  // besides the program; a name ending in "/" is a folder
    unsigned owner;                    // of the program's folder, mode 0755
    std::optional<std::string> sudoUser;
    std::string foreign;  // the entry the refusal names; empty: installed
  } cases[] = {
      {"notes", {"config/", "notes.txt"}, 0, std::nullopt, "notes.txt"},
      {"root", {"data/", ".bashrc", ".ssh/"}, 0, std::nullopt, ".bashrc"},
      {"own", {"config/", "data/", "data-gpu4/", "updates/", "tarnix-worker.old", ".tarnix-write-check"}, 0,
       std::nullopt, ""},
      {"home", {".bashrc", ".ssh/", "notes.txt"}, kAccountId, "alice", ""},
  };
  for (const auto& c : cases) {
    useFolder(c.folderName);
    for (const auto& entry : c.entries) {
      if (entry.back() == '/') fs::create_directories(folder + "/" + entry); else writeFile(folder + "/" + entry, "x");
    }
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    fs::remove(bin.file("made"));  // the default account does not exist yet
    clearCalls();
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(folder)) before.push_back(entry.path().filename().string());
    std::sort(before.begin(), before.end());
    const std::vector<std::string> unitsBefore = unitFiles();
    const size_t pairsBefore = server.requests("POST", fake::FakePlatform::api("/pair")).size();

    ProcessOutput r = service({"install", "--code", "ABC123", "--server", server.baseUrl()}, {{"SUDO_USER", c.sudoUser}});
    if (c.foreign.empty()) {
      ASSERT_EQ(r.exitCode, 0) << c.folderName << r.err << r.out;
      const Owner expected = c.owner == 0 ? Owner{kAccountId, 0, 0755} : Owner{c.owner, c.owner, 0755};
      EXPECT_EQ(ownerOf(folder), expected) << c.folderName;
      EXPECT_EQ(ownerOf(program()).uid, ::getuid()) << c.folderName;
      EXPECT_TRUE(fs::exists(configPath())) << c.folderName;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << c.folderName << r.out;
    EXPECT_EQ(r.err, "The program's folder " + folder + " holds " + c.foreign + refusal) << c.folderName;
    EXPECT_EQ(ownerOf(folder), (Owner{c.owner, c.owner, 0755})) << c.folderName;
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(folder)) after.push_back(entry.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << c.folderName;
    EXPECT_FALSE(fs::exists(configPath())) << c.folderName;
    EXPECT_EQ(unitFiles(), unitsBefore) << c.folderName;
    EXPECT_EQ(calls(), "") << c.folderName;  // neither the account made nor systemctl asked
    EXPECT_EQ(server.requests("POST", fake::FakePlatform::api("/pair")).size(), pairsBefore) << c.folderName;
  }
}

// What systemd sees of run --service: the worker runs in the foreground and its exit code says
// whether to start it again (3: not paired, or removed in the dashboard: it stays down).
TEST(RunUnderSystemd, ExitCodes) {
  TempDir dir, home;
  fake::FakePlatform server({.folder = dir.path()});
  fake::serveWorker(server);
  const std::string config = dir.file("config/worker.json");
  ProcessOptions o;
  o.env["HOME"] = home.path();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  auto run = [&] { return runWorker({"run", "--service", "--no-jobs", "--config", config, "--ca-bundle", server.caFile()}, o); };

  ProcessOutput r = run();
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("ERROR This worker is not paired. Run: tarnix-worker pair <CODE>"), std::string::npos) << r.err;

  WorkerConfig c;
  c.server = server.baseUrl();
  c.token = "twk_test_token";
  c.worker_name = "test-box";
  c.data_folder = dir.file("data");
  writeConfig(c, config);
  server.enqueue("POST", fake::FakePlatform::api("/heartbeat"), fake::Reply::error(401, "unauthorized", "Removed"));
  r = run();
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(r.err.find("Running in this window"), std::string::npos);
  EXPECT_EQ(readConfig(config).token, "");
}

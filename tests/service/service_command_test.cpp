// The service command of the real program, copied into a folder of its own (the program-folder
// layout), against the fake platform, with the system folders under a temporary root and fake
// systemctl, getent and useradd programs on PATH that record their calls.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

class ServiceCommandTest : public ::testing::Test {
 protected:
  ServiceCommandTest() : server({.folder = dir.path()}), folder(dir.file("w1")) {
    fake::serveWorker(server);
    fs::create_directories(folder);
    fs::copy_file(workerBinary(), program());
    fs::create_directories(unitFolder());
    const std::string calls = bin.file("calls");
    writeScript(bin.file("systemctl"),
                "#!/bin/sh\necho \"systemctl $*\" >> " + calls + "\n"
                "if [ \"$1\" = is-active ]; then cat " + bin.file("state") + " 2>/dev/null || echo inactive; fi\n"
                "[ -e " + bin.file("fail-") + "\"$1\" ] && exit 1\nexit 0\n");
    // Accounts: every name but "tarnix" exists; "tarnix" once useradd made it. All map to this process's ids.
    writeScript(bin.file("getent"),
                "#!/bin/sh\nif [ \"$2\" = tarnix ] && [ ! -e " + bin.file("made") + " ]; then exit 2; fi\n"
                "echo \"$2:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + "::/nonexistent:/bin/false\"\n");
    writeScript(bin.file("useradd"), "#!/bin/sh\necho \"useradd $*\" >> " + calls + "\ntouch " + bin.file("made") + "\n");
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root (the CI runs the tests as root)";
  }

  std::string program() const { return folder + "/tarnix-worker"; }
  std::string configPath() const { return folder + "/config/worker.json"; }
  std::string dataFolder() const { return folder + "/data"; }
  std::string unitFolder() const { return root.file("etc/systemd/system"); }
  std::string unitFile(const std::string& name = "TarnixWorker") const { return unitFolder() + "/" + name + ".service"; }
  std::string calls() const { return fs::exists(bin.file("calls")) ? readFile(bin.file("calls")) : ""; }
  void clearCalls() const { fs::remove(bin.file("calls")); }

  ProcessOutput service(std::vector<std::string> args) const {
    args.insert(args.begin(), "service");
    args.insert(args.end(), {"--ca-bundle", server.caFile()});
    ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["SUDO_USER"] = std::nullopt;
    o.env["TARNIX_SYSTEM_ROOT"] = root.path();
    o.env["PATH"] = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return runProcess(program(), args, o);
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
  const std::string olderProgram = root.file("opt/Tarnix/Worker/tarnix-worker");
  const std::string olderConfig = root.file("var/lib/Tarnix/worker.json");
  const std::string olderData = root.file("var/lib/Tarnix/data");
  auto makeOlder = [&] {
    fs::create_directories(fs::path(olderProgram).parent_path());
    writeFile(olderProgram, "old program");
    writeFile(unitFile(), "# Written by tarnix-worker service install.\n[Service]\nExecStart=\"" + olderProgram + "\" run\n");
    WorkerConfig older;
    older.server = server.baseUrl();
    older.token = "twk_test_token";
    older.worker_id = 7;
    older.worker_name = "test-box";
    older.data_folder = "";
    older.shares.push_back({"scratch", "/srv/scratch", true});
    writeConfig(older, olderConfig);
    fs::create_directories(olderData + "/jobs");
    writeFile(olderData + "/jobs/kept.txt", "job file");
  };

  // The data moves into the new data folder, which does not exist yet.
  makeOlder();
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

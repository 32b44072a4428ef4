// The service operations on Linux against a system root in a temporary folder and fake systemctl
// and getent programs on PATH: service names, the program of a unit, removal rules, the service
// state, what the install gives the service's account, and the self-update note.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/posix/account.h"
#include "platform/service_ops.h"
#include "platform/system.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::platform;
using namespace tarnix::test;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kAccountId = 4242;

struct Owner {
  unsigned uid = 0;
  int mode = -1;  // the permission bits; -1 when the entry is missing
  bool operator==(const Owner&) const = default;
  friend void PrintTo(const Owner& o, std::ostream* os) { *os << o.uid << " mode " << std::oct << o.mode << std::dec; }
};

Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, static_cast<int>(st.st_mode & 07777)};
}

// Runs a shell command with the account's ids in folder; true when it ends with 0.
bool accountCan(const std::string& folder, const std::string& command) {
  const std::string id = std::to_string(kAccountId);
  ProcessOptions o;
  o.workingFolder = folder;
  return runProcess("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh", "-c", command}, o)
             .exitCode == 0;
}

// A system root and a PATH with a fake systemctl, both for this process while the object lives.
class ServiceOpsTest : public ::testing::Test {
 protected:
  ServiceOpsTest() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::create_directories(unitFolder());
    fs::create_directories(bin.path());
    writeScript(bin.file("systemctl"),
                "#!/bin/sh\necho \"$*\" >> " + bin.file("calls") + "\n"
                "if [ \"$1\" = is-active ]; then cat " + bin.file("state") + " 2>/dev/null || echo inactive; fi\n"
                "[ -e " + bin.file("fail-") + "\"$1\" ] && exit 1\nexit 0\n");
    // Every account exists, with the ids kAccountId.
    const std::string id = std::to_string(kAccountId);
    writeScript(bin.file("getent"), "#!/bin/sh\necho \"$2:x:" + id + ":" + id + "::/nonexistent:/bin/false\"\n");
    setenv("TARNIX_SYSTEM_ROOT", root.path().c_str(), 1);
    setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
  }
  ~ServiceOpsTest() override {
    unsetenv("TARNIX_SYSTEM_ROOT");
    setenv("PATH", oldPath_.c_str(), 1);
  }

  std::string unitFolder() const { return root.file("etc/systemd/system"); }
  // A unit written by the installer that runs program.
  void unit(const std::string& name, const std::string& program, bool ours = true) const {
    writeFile(unitFolder() + "/" + name + ".service",
              std::string(ours ? "# Written by tarnix-worker service install. Settings...\n" : "# mine\n") +
                  "[Service]\nExecStart=\"" + program + "\" run --service\n");
  }
  std::string calls() const { return fs::exists(bin.file("calls")) ? readFile(bin.file("calls")) : ""; }

  ServicePlanInputs inputs(const std::string& folder) const {
    ServicePlanInputs in;
    in.programFolderLayout = true;
    in.programFolder = folder;
    in.selfProgram = folder + "/tarnix-worker";
    in.systemProgram = root.file("opt/Tarnix/Worker/tarnix-worker");
    in.configPath = folder + "/config/worker.json";
    in.dataFolder = folder + "/data";
    return in;
  }

  TempDir root;
  TempDir bin;

 private:
  std::string oldPath_;
};

// The plan of an install in the program-folder layout of folder, run as alice.
ServicePlan folderPlan(const std::string& folder, const std::string& name) {
  ServicePlan plan;
  plan.name = name;
  plan.programFolderLayout = true;
  plan.program = folder + "/tarnix-worker";
  plan.configPath = folder + "/config/worker.json";
  plan.dataFolder = folder + "/data";
  plan.runsAs = "alice";
  return plan;
}

}  // namespace

TEST(ServiceNames, FolderSlugs) {
  struct Case {
    std::string folder, name;
  } cases[] = {
      {"/srv/GPU box #1", "TarnixWorker-gpu-box-1"},
      {"/srv/#!?", "TarnixWorker-worker"},
      {"/srv/" + std::string(40, 'a'), "TarnixWorker-" + std::string(24, 'a')},
      {"/srv/" + std::string(23, 'a') + "-b", "TarnixWorker-" + std::string(23, 'a')},
      {"/srv/--Lab  2--/", "TarnixWorker-lab-2"},
      {"/srv/\xC3\xA9t\xC3\xA9 w", "TarnixWorker-t-w"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugServiceName(c.folder), c.name) << c.folder;
}

TEST(ServiceNames, SameProgram) {
  TempDir dir;
  writeFile(dir.file("p"), "x");
  fs::create_symlink(dir.file("p"), dir.file("link"));
  EXPECT_TRUE(sameProgram(dir.file("p"), dir.file("link")));
  EXPECT_TRUE(sameProgram("/Opt/x/../W", "/opt/w"));
  EXPECT_FALSE(sameProgram("", ""));
  EXPECT_FALSE(sameProgram("/opt/a", "/opt/b"));
}

// Two worker folders whose names differ only in case are two programs on a file system that
// tells them apart: neither takes the other's unit for its own.
TEST_F(ServiceOpsTest, FoldersThatDifferOnlyInCaseKeepTheirOwnUnits) {
  const std::string upper = root.file("srv/W1"), lower = root.file("srv/w1");
  for (const auto& folder : {upper, lower}) {
    fs::create_directories(folder);
    writeFile(folder + "/tarnix-worker", "program in " + folder);
  }
  if (fs::equivalent(upper, lower)) GTEST_SKIP() << "this file system ignores case";
  EXPECT_FALSE(sameProgram(upper + "/tarnix-worker", lower + "/tarnix-worker"));
  unit("TarnixWorker", upper + "/tarnix-worker");
  EXPECT_EQ(buildServicePlan(inputs(lower), false).name, "TarnixWorker-w1");
  EXPECT_EQ(buildServicePlan(inputs(lower), true).name, "TarnixWorker-w1");
  EXPECT_EQ(buildServicePlan(inputs(upper), false).name, "TarnixWorker");
}

TEST_F(ServiceOpsTest, NameChoice) {
  const std::string folder = "/srv/GPU box #1";
  const std::string self = folder + "/tarnix-worker";
  const std::string slug = "TarnixWorker-gpu-box-1";

  // Nothing installed: the default name.
  EXPECT_EQ(buildServicePlan(inputs(folder), true).name, "TarnixWorker");
  // The default name runs this program (any case of the name is found).
  unit("tarnixworker-Mine", self);
  EXPECT_EQ(buildServicePlan(inputs(folder), false).name, "tarnixworker-Mine");
  fs::remove(unitFolder() + "/tarnixworker-Mine.service");
  // Taken by another folder's program: the slug name, then the numbered ones.
  unit("TarnixWorker", "/srv/other/tarnix-worker");
  EXPECT_EQ(buildServicePlan(inputs(folder), true).name, slug);
  unit(slug, "/srv/third/tarnix-worker");
  for (char d = '2'; d <= '8'; ++d) unit(slug + "-" + d, "/srv/x/tarnix-worker");
  EXPECT_EQ(buildServicePlan(inputs(folder), true).name, slug + "-9");
  unit(slug + "-9", "/srv/x/tarnix-worker");
  try {
    buildServicePlan(inputs(folder), true);
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Every service name for this folder is taken: give one with --service-name NAME.");
  }
  // Without the checks nothing is refused.
  EXPECT_EQ(buildServicePlan(inputs(folder), false).name, "TarnixWorker");

  // A name asked for that runs another program.
  ServicePlanInputs named = inputs(folder);
  named.requestedName = slug;
  try {
    buildServicePlan(named, true);
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The service " + slug +
                                         " already runs /srv/third/tarnix-worker. Give another name with --service-name NAME.");
  }
  // An instance gets its own name.
  ServicePlanInputs instance = inputs(folder);
  instance.instance = "gpu4";
  EXPECT_EQ(buildServicePlan(instance, true).name, "TarnixWorker-gpu4");
}

TEST_F(ServiceOpsTest, OlderSystemWideInstall) {
  const std::string folder = "/srv/w1";
  const std::string older = root.file("opt/Tarnix/Worker/tarnix-worker");
  unit("TarnixWorker", older);
  ServicePlan plan = buildServicePlan(inputs(folder), true);
  EXPECT_EQ(plan.name, "TarnixWorker");
  EXPECT_EQ(plan.olderInstall, older);
  EXPECT_EQ(plan.program, folder + "/tarnix-worker");
  EXPECT_TRUE(plan.logPath.empty());

  // Not in the program-folder layout, the service runs the system-wide copy.
  ServicePlanInputs system = inputs(folder);
  system.programFolderLayout = false;
  plan = buildServicePlan(system, true);
  EXPECT_EQ(plan.program, older);
  EXPECT_TRUE(plan.olderInstall.empty());
}

TEST_F(ServiceOpsTest, RunsAs) {
  const char* old = std::getenv("SUDO_USER");
  std::string saved = old ? old : "";
  struct Case {
    const char* sudoUser;
    std::string userOption, account;
  } cases[] = {{nullptr, "", "tarnix"}, {"alice", "", "alice"}, {"root", "", "tarnix"}, {"alice", "bob", "bob"}};
  for (const auto& c : cases) {
    if (c.sudoUser) setenv("SUDO_USER", c.sudoUser, 1); else unsetenv("SUDO_USER");
    ServicePlanInputs in = inputs("/srv/w1");
    in.userOption = c.userOption;
    EXPECT_EQ(buildServicePlan(in, false).runsAs, c.account) << (c.sudoUser ? c.sudoUser : "-") << c.userOption;
  }
  if (old) setenv("SUDO_USER", saved.c_str(), 1); else unsetenv("SUDO_USER");
}

TEST_F(ServiceOpsTest, StateFromSystemctl) {
  EXPECT_EQ(serviceStateText("TarnixWorker"), "not installed");
  unit("TarnixWorker", "/srv/w1/tarnix-worker");
  struct Case {
    std::string state, text;
  } cases[] = {{"active", "running"},     {"activating", "starting"}, {"deactivating", "stopping"},
               {"inactive", "stopped"},   {"failed", "stopped"},      {"maintenance", "unknown"}};
  for (const auto& c : cases) {
    writeFile(bin.file("state"), c.state + "\n");
    EXPECT_EQ(serviceStateText("TarnixWorker"), c.text) << c.state;
  }
  EXPECT_EQ(startStopService("TarnixWorker", false), "");
  writeFile(bin.file("fail-start"), "");
  EXPECT_EQ(startStopService("TarnixWorker", true),
            "systemctl start TarnixWorker failed (is the service installed? run this with sudo)");
  EXPECT_NE(calls().find("stop TarnixWorker\nstart TarnixWorker\n"), std::string::npos) << calls();
}

// Removal: the unit goes through systemctl; a program copy goes only from a folder named worker...
TEST_F(ServiceOpsTest, RemoveService) {
  if (::geteuid() != 0) GTEST_SKIP() << "removing a service needs root";
  struct Case {
    std::string folder;
    bool removed;
  } cases[] = {{"opt/Tarnix/Worker-a", true}, {"opt/Tarnix/workers", true}, {"opt/Tarnix/bin", false}};
  for (const auto& c : cases) {
    ServicePlan plan;
    plan.name = "TarnixWorker";
    plan.program = root.file(c.folder + "/tarnix-worker");
    fs::create_directories(root.file(c.folder));
    writeFile(plan.program, "x");
    writeFile(root.file(c.folder + "/other"), "y");
    // No unit: the program copy still goes.
    EXPECT_EQ(removeService(plan), "") << c.folder;
    EXPECT_EQ(fs::exists(root.file(c.folder)), !c.removed) << c.folder;
  }
  ServicePlan plan;
  plan.name = "TarnixWorker";
  plan.programFolderLayout = true;
  plan.program = "/srv/w1/tarnix-worker";
  unit("TarnixWorker", plan.program, false);
  EXPECT_EQ(removeService(plan), "The unit file " + unitFolder() +
                                     "/TarnixWorker.service was not written by tarnix-worker: give another name with "
                                     "--service-name NAME.");
  unit("TarnixWorker", plan.program);
  writeFile(bin.file("fail-disable"), "");
  EXPECT_EQ(removeService(plan), "systemctl disable --now TarnixWorker failed");
  EXPECT_TRUE(fs::exists(unitFolder() + "/TarnixWorker.service"));
  fs::remove(bin.file("fail-disable"));
  EXPECT_EQ(removeService(plan), "");
  EXPECT_FALSE(fs::exists(unitFolder() + "/TarnixWorker.service"));
  EXPECT_NE(calls().find("disable --now TarnixWorker\ndaemon-reload\n"), std::string::npos) << calls();
}

// Outside the program-folder layout the install copies the program under /opt: the account may
// replace it there (self-update), and a link left where the copy is staged is not written through.
TEST_F(ServiceOpsTest, SystemWideCopyTheAccountMayReplace) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(root.path(), fs::perms(0755));
  ServicePlan plan;
  plan.name = "TarnixWorker";
  plan.program = root.file("opt/Tarnix/Worker/tarnix-worker");
  plan.configPath = root.file("var/lib/Tarnix/worker.json");
  plan.dataFolder = root.file("var/lib/Tarnix/data");
  plan.runsAs = "tarnix";
  const std::string folder = root.file("opt/Tarnix/Worker");
  fs::create_directories(folder);
  writeFile(root.file("outside"), "keep");
  fs::create_symlink(root.file("outside"), plan.program + ".new");

  ASSERT_EQ(prepareInstall(plan), "");
  EXPECT_EQ(readFile(root.file("outside")), "keep");
  EXPECT_EQ(fs::file_size(plan.program), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(ownerOf(plan.program), (Owner{::getuid(), 0755}));
  EXPECT_EQ(ownerOf(folder), (Owner{kAccountId, 0755}));
  EXPECT_EQ(ownerOf(root.file("opt/Tarnix")).uid, ::getuid());  // only the program's own folder
  EXPECT_EQ(ownerOf(plan.dataFolder), (Owner{kAccountId, 0700}));
  EXPECT_EQ(ownerOf(root.file("var/lib/Tarnix")), (Owner{kAccountId, 0700}));
  // What self-update does there: a probe file, the program moved aside and a new one put in place.
  EXPECT_TRUE(accountCan(folder, "echo ok > .tarnix-write-check && rm .tarnix-write-check && "
                                 "mv tarnix-worker tarnix-worker.old && cp tarnix-worker.old tarnix-worker"));
}

// The program's folder changes only as far as the account needs to write it: nothing when it may
// already, else the folder alone becomes the account's with the owner's rights added.
TEST_F(ServiceOpsTest, ProgramFolderChangesOnlyWhereTheAccountCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    unsigned uid, gid;
    int mode;
    Owner after;
  } cases[] = {
      {0, 0, 0755, {kAccountId, 0755}},         {0, 0, 0555, {kAccountId, 0755}},
      {4343, 4343, 0750, {kAccountId, 0750}},   {kAccountId, 0, 0755, {kAccountId, 0755}},
      {0, kAccountId, 0775, {0, 0775}},          {0, 0, 0777, {0, 0777}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = root.file("w" + std::to_string(n++));
    fs::create_directories(folder);
    writeFile(folder + "/tarnix-worker", "program");
    ASSERT_EQ(::chown(folder.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const ServicePlan plan = folderPlan(folder, "TarnixWorker-" + std::to_string(n));
    EXPECT_EQ(prepareInstall(plan), "") << folder;
    EXPECT_EQ(ownerOf(folder), c.after) << std::oct << c.mode;
    EXPECT_EQ(ownerOf(plan.program).uid, ::getuid()) << folder;
  }
}

// A program lying in a folder that every account shares (sticky and open to all, as /tmp is):
// that folder is never given to the service's account, which would then rule over the files of
// every other account in it; the install stops before anything is made, saying why.
TEST_F(ServiceOpsTest, ASharedProgramFolderIsNeverGivenAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const int mode : {01777, 01770, 01733}) {
    const std::string folder = root.file("shared" + std::to_string(mode));
    fs::create_directories(folder);
    writeFile(folder + "/tarnix-worker", "program");
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
    const ServicePlan plan = folderPlan(folder, "TarnixWorker");
    EXPECT_EQ(prepareInstall(plan), "The program's folder " + folder +
                                        " is shared by the accounts of this machine (its sticky bit is set), so the "
                                        "service's account cannot be given it for self-update: move the program to "
                                        "a folder of its own.")
        << std::oct << mode;
    EXPECT_EQ(ownerOf(folder), (Owner{0, mode})) << std::oct << mode;
    EXPECT_FALSE(fs::exists(folder + "/config")) << std::oct << mode;
    EXPECT_FALSE(fs::exists(folder + "/data")) << std::oct << mode;
  }
}

// The program's folder goes to the service's account only when every entry in it is one the
// worker makes or uses there; one entry of anything else (a home folder's files, a name that only
// looks like the worker's) keeps the folder as it is and the install stops before anything is made.
TEST_F(ServiceOpsTest, ProgramFolderIsGivenAwayOnlyWhenEveryEntryIsTheWorkers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    std::string entry;  // besides the program; a name ending in "/" is a folder
    bool own;
  } cases[] = {
      {"config/", true},           {"data/", true},              {"data-gpu4/", true},
      {"data-a-1/", true},         {"updates/", true},           {"tarnix-worker.old", true},
      {"tarnix-worker.new", true}, {".tarnix-write-check", true}, {".tarnix-write-test", true},
      {"worker.log", true},        {"worker-gpu4.log", true},    {"worker.log.1", true},
      {"python/", true},
      {".bashrc", false},          {".ssh/", false},             {"notes.txt", false},
      {"data-/", false},           {"data--x/", false},          {"data-GPU/", false},
      {"data-" + std::string(21, 'a') + "/", false},             {"datax/", false},
      {"worker.json", false},      {"worker.log.2", false},      {"workers.log", false},
      {"tarnix-worker.bak", false}, {"other-program.old", false}, {"config.old", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = root.file("w" + std::to_string(n++));
    const bool isFolder = c.entry.back() == '/';
    const std::string name = isFolder ? c.entry.substr(0, c.entry.size() - 1) : c.entry;
    fs::create_directories(folder);
    writeFile(folder + "/tarnix-worker", "program");
    if (isFolder) fs::create_directories(folder + "/" + name); else writeFile(folder + "/" + name, "x");
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const ServicePlan plan = folderPlan(folder, "TarnixWorker-" + std::to_string(n));
    if (c.own) {
      EXPECT_EQ(prepareInstall(plan), "") << c.entry;
      EXPECT_EQ(ownerOf(folder), (Owner{kAccountId, 0755})) << c.entry;
    } else {
      EXPECT_EQ(prepareInstall(plan), "The program's folder " + folder + " holds " + name +
                                          ", which is not the worker's, so the service's account cannot be given the "
                                          "folder for self-update: move the program to a folder of its own.")
          << c.entry;
      EXPECT_EQ(ownerOf(folder), (Owner{0, 0755})) << c.entry;
      EXPECT_FALSE(fs::exists(folder + "/config")) << c.entry;
      EXPECT_FALSE(fs::exists(folder + "/data")) << c.entry;
    }
  }
  // A name the terminal would not show as it is appears escaped in the sentence.
  const std::string folder = root.file("odd");
  fs::create_directories(folder);
  writeFile(folder + "/tarnix-worker", "program");
  writeFile(folder + "/a\nb", "x");
  const ServicePlan plan = folderPlan(folder, "TarnixWorker-odd");
  EXPECT_NE(prepareInstall(plan).find(" holds a\\nb, which is not the worker's"), std::string::npos);
}

// Removing the program copy from a folder the account could write follows none of the links it
// may have left there.
TEST_F(ServiceOpsTest, RemovalFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "removing a service needs root";
  const std::string folder = root.file("opt/Tarnix/Worker");
  fs::create_directories(folder + "/updates/inner");
  fs::create_directories(root.file("elsewhere"));
  writeFile(root.file("elsewhere/precious"), "keep");
  writeFile(folder + "/tarnix-worker", "program");
  writeFile(folder + "/updates/inner/new-tarnix-worker", "download");
  fs::create_symlink(root.file("elsewhere"), folder + "/updates/inner/link");
  fs::create_symlink(root.file("elsewhere"), folder + "/link");
  ServicePlan plan;
  plan.name = "TarnixWorker";
  plan.program = folder + "/tarnix-worker";
  EXPECT_EQ(removeService(plan), "");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(readFile(root.file("elsewhere/precious")), "keep");
}

// The self-update note's command, run by a shell, names the folder (one of the worker's own) exactly.
TEST(SelfUpdateNote, ShellReadsTheFolderBack) {
  TempDir root;
  for (const std::string name : {"w 1", "it's", "$HOME `id` \\ \"q\" !x", "a'b$c"}) {
    const std::string folder = root.file(name);
    fs::create_directories(folder + "/updates");
    writeFile(folder + "/tarnix-worker", "program");
    const std::string note = platform::folderWriteAccessFix(folder, "TarnixWorker");
    const std::string account = " " + posix::accountName() + " ";
    const size_t from = note.find(account), to = note.find(" && sudo chmod u+rwx ");
    ASSERT_NE(from, std::string::npos) << note;
    ASSERT_NE(to, std::string::npos) << note;
    const std::string word = note.substr(from + account.size(), to - from - account.size());
    EXPECT_EQ(note.substr(to + 21, word.size()), word) << note;
    ProcessOutput r = runProcess("/bin/sh", {"-c", "printf %s " + word});
    EXPECT_EQ(r.out, folder) << note;
  }
  const std::string plain = root.file("w1");
  fs::create_directories(plain + "/config");
  EXPECT_EQ(platform::folderWriteAccessFix(plain, "TarnixWorker-w1"),
            "run  sudo chown " + posix::accountName() + " \"" + plain + "\" && sudo chmod u+rwx \"" + plain +
                "\"  then  sudo systemctl restart TarnixWorker-w1  (or run the install command again)");
}

// A folder that is not the worker's own is never handed over by the note: the program moves instead.
TEST(SelfUpdateNote, FolderNotTheWorkersOwnIsNotHandedOver) {
  struct Case {
    const char* what;
    const char* entry;  // made in the folder; empty: nothing
    bool file;          // entry is a file (else a folder)
    mode_t mode;        // the folder's permission bits
    const char* why;    // empty: the folder is the worker's own
  };
  const Case cases[] = {
      {"worker's entries only", "worker.log", true, 0755, ""},
      {"a home folder", ".bashrc", true, 0755, "it holds .bashrc, which is not the worker's"},
      {"another program's folder", ".ssh", false, 0755, "it holds .ssh, which is not the worker's"},
      {"a sticky shared folder", "", false, 01777, "it is shared by the accounts of this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string folder = root.file("program");
    fs::create_directories(folder);
    writeFile(folder + "/tarnix-worker", "program");
    if (*c.entry && c.file) writeFile(folder + "/" + c.entry, "x");
    if (*c.entry && !c.file) fs::create_directories(folder + "/" + c.entry);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string note = platform::folderWriteAccessFix(folder, "TarnixWorker");
    if (!*c.why) {
      EXPECT_EQ(note.rfind("run  sudo chown ", 0), 0u) << note;
      continue;
    }
    EXPECT_EQ(note.find("chown"), std::string::npos) << note;
    EXPECT_EQ(note, "move the program to a folder of its own and run the install command again there (the folder " +
                        folder + " is not the worker's alone: " + c.why + ")");
  }
  // A link in the folder's place is not followed to a folder of the worker's.
  TempDir root;
  fs::create_directories(root.file("own"));
  fs::create_symlink(root.file("own"), root.file("link"));
  EXPECT_EQ(platform::folderWriteAccessFix(root.file("link"), "TarnixWorker").find("chown"), std::string::npos);
}

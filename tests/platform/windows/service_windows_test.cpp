// The Windows service: names, the plan, files, administrator rights, and a
// real service run by the service control manager.

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "platform/service_ops.h"
#include "platform/windows/service_windows.h"
#include "platform/windows/text_windows.h"
#include "test_windows.h"

namespace fs = std::filesystem;
using namespace tarnix;
using namespace tarnix::platform::windows;
using tarnix::platform::folderSlug;
using tarnix::platform::slugServiceName;
using namespace tarnix::wintest;

namespace {

// A set of installed services: name to program.
struct FakeServices {
  // Maps service name to program path. An empty program stands for an installed service whose
  // program cannot be read back. This is different from a name that is absent, which is not
  // installed at all.
  std::map<std::string, std::string> programs;
  // The returned callable captures this, so the FakeServices must outlive every use of it. Names
  // come out in the map's sorted order.
  ServiceNames names() const {
    return [this] {
      std::vector<std::string> out;
      for (const auto& [name, program] : programs) out.push_back(name);
      return out;
    };
  }
  // An unknown name yields nullopt, meaning not installed. An installed name yields its program,
  // possibly empty.
  ServiceProgramLookup lookup() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = programs.find(name);
      if (it == programs.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Inputs for an elevated install in the program-folder layout. The folder name holds spaces and
// '#' and slugs to gpu-box-1. The system-wide program lies elsewhere, so it can be recognised as
// an older install.
ServicePlanInputs layoutInputs() {
  ServicePlanInputs in;
  in.programFolderLayout = true;
  in.programFolder = "D:\\workers\\GPU box #1";
  in.selfProgram = "D:\\workers\\GPU box #1\\tarnix-worker.exe";
  in.systemProgram = "C:\\Program Files\\Tarnix\\Worker\\tarnix-worker.exe";
  in.configPath = "D:\\workers\\GPU box #1\\config\\worker.json";
  in.dataFolder = "D:\\workers\\GPU box #1\\data";
  in.logPath = "D:\\workers\\GPU box #1\\config\\worker.log";
  in.existingServiceChecks = true;
  return in;
}

// Turns buildServicePlan's runtime_error into its message. An empty string means the plan was
// built without refusal.
std::string planError(const ServicePlanInputs& in, const FakeServices& services) {
  try {
    buildServicePlan(in, services.names(), services.lookup());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

}  // namespace

// How the slug is built, as the cases show it. Text is lower-cased. Each run of characters other
// than ASCII letters and digits becomes one hyphen, and that includes the bytes of a non-ASCII
// letter. Leading and trailing hyphens are dropped, and a trailing backslash is ignored. The slug
// is cut to 24 characters, and a hyphen left at the cut is trimmed: 23 b's plus "-x" is 25
// characters, the cut leaves 23 b's and "-", and the trim leaves 23 b's. An empty slug, as for
// C:\, gives TarnixWorker-worker.
TEST(WindowsServiceNames, FolderSlugs) {
  struct Case {
    std::string folder, slug, name;
  } cases[] = {
      {"D:\\w\\GPU box #1", "gpu-box-1", "TarnixWorker-gpu-box-1"},
      {"D:\\w\\GPU box #1\\", "gpu-box-1", "TarnixWorker-gpu-box-1"},
      {"D:\\w\\#!&", "", "TarnixWorker-worker"},
      {"D:\\w\\" + std::string(40, 'a'), std::string(24, 'a'), "TarnixWorker-" + std::string(24, 'a')},
      {"D:\\w\\" + std::string(23, 'b') + " x", std::string(23, 'b'), "TarnixWorker-" + std::string(23, 'b')},
      {"D:\\w\\--Lab--PC--", "lab-pc", "TarnixWorker-lab-pc"},
      {"D:\\w\\R\xC3\xA4ume 2", "r-ume-2", "TarnixWorker-r-ume-2"},
      {"C:\\", "", "TarnixWorker-worker"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderSlug(c.folder), c.slug) << c.folder;
    EXPECT_EQ(slugServiceName(c.folder), c.name) << c.folder;
  }
}

// The default name gets the plain display text, and any other name is shown in parentheses. In the
// command line, the program, config and log paths are quoted because they hold spaces. --instance
// appears only for a non-empty instance.
TEST(WindowsServiceNames, TextsOfTheService) {
  EXPECT_EQ(serviceDisplayName("TarnixWorker"), "Tarnix worker");
  EXPECT_EQ(serviceDisplayName("TarnixWorker-gpu4"), "Tarnix worker (TarnixWorker-gpu4)");

  ServicePlan plan;
  plan.name = "TarnixWorker-gpu4";
  plan.program = "D:\\w 1\\tarnix-worker.exe";
  plan.configPath = "D:\\w 1\\config\\worker-gpu4.json";
  plan.logPath = "D:\\w 1\\config\\worker-gpu4.log";
  EXPECT_EQ(serviceCommandLine(plan, "gpu4"),
            "\"D:\\w 1\\tarnix-worker.exe\" run --service --service-name TarnixWorker-gpu4 --instance gpu4 "
            "--config \"D:\\w 1\\config\\worker-gpu4.json\" --log-file \"D:\\w 1\\config\\worker-gpu4.log\"");
  plan.name = "TarnixWorker";
  EXPECT_EQ(serviceCommandLine(plan, ""),
            "\"D:\\w 1\\tarnix-worker.exe\" run --service --service-name TarnixWorker "
            "--config \"D:\\w 1\\config\\worker-gpu4.json\" --log-file \"D:\\w 1\\config\\worker-gpu4.log\"");

  EXPECT_EQ(serviceControlHints("TarnixWorker-gpu4", "gpu4"),
            "  Stop         .\\tarnix-worker.exe --instance gpu4 service stop      (or: Stop-Service TarnixWorker-gpu4)\n"
            "  Start        .\\tarnix-worker.exe --instance gpu4 service start     (or: Start-Service TarnixWorker-gpu4)\n"
            "  Status       .\\tarnix-worker.exe --instance gpu4 service status\n"
            "  Remove       .\\tarnix-worker.exe --instance gpu4 service uninstall\n"
            "  (in an administrator PowerShell; a stopped service starts again when Windows restarts, unless you "
            "remove it)\n");
  // With no instance, the hints call the program without --instance. Only the first line is
  // compared.
  std::string hints = serviceControlHints("TarnixWorker", "");
  EXPECT_EQ(hints.substr(0, hints.find('\n')),
            "  Stop         .\\tarnix-worker.exe service stop      (or: Stop-Service TarnixWorker)");
}

// Leading spaces and tabs are skipped. A quoted program runs to its closing quote, or to the end
// when the quote is never closed. An unquoted program ends at the first space or tab. Blank or
// empty input gives "".
TEST(WindowsServiceNames, ProgramOfABinaryPath) {
  struct Case {
    std::string binaryPath, program;
  } cases[] = {
      {"\"C:\\Program Files\\Tarnix\\Worker\\tarnix-worker.exe\" run --service",
       "C:\\Program Files\\Tarnix\\Worker\\tarnix-worker.exe"},
      {"  \t\"D:\\w\\x.exe\"", "D:\\w\\x.exe"},
      {"C:\\Windows\\system32\\svchost.exe -k netsvcs", "C:\\Windows\\system32\\svchost.exe"},
      {"D:\\w\\x.exe\trun", "D:\\w\\x.exe"},
      {"\"D:\\unterminated", "D:\\unterminated"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(programOfCommandLine(c.binaryPath), c.program) << c.binaryPath;
}

// The program part keeps its quotes, and one separator, a space or a tab, is dropped before the
// rest. With no arguments the rest is empty.
TEST(WindowsServiceNames, ProcessCommandLineSplit) {
  struct Case {
    std::wstring line, program, rest;
  } cases[] = {
      {L"\"C:\\a b\\w.exe\" service install --code X", L"\"C:\\a b\\w.exe\"", L"service install --code X"},
      {L"w.exe service install", L"w.exe", L"service install"},
      {L"w.exe\tservice", L"w.exe", L"service"},
      {L"w.exe", L"w.exe", L""},
      {L"\"C:\\a b\\w.exe\"", L"\"C:\\a b\\w.exe\"", L""},
  };
  for (const auto& c : cases) {
    auto [program, rest] = splitProcessCommandLine(c.line);
    EXPECT_EQ(program, c.program);
    EXPECT_EQ(rest, c.rest);
  }
}

// An empty path never matches, not even another empty one. The comparison ignores case and
// resolves "." and ".." segments. The last check also holds against a real file reached through
// "." with a different case.
TEST(WindowsServiceNames, SameProgram) {
  EXPECT_FALSE(sameProgram("", ""));
  EXPECT_FALSE(sameProgram("C:\\a\\x.exe", ""));
  EXPECT_TRUE(sameProgram("C:\\A\\X.EXE", "c:\\a\\x.exe"));
  EXPECT_TRUE(sameProgram("C:\\a\\..\\b\\.\\x.exe", "C:\\b\\x.exe"));
  EXPECT_FALSE(sameProgram("C:\\a\\x.exe", "C:\\b\\x.exe"));
  TempFolder dir;
  writeFile(dir.path() / L"x.exe", "x");
  std::string real = dir.file("x.exe");
  EXPECT_TRUE(sameProgram(real, fromPath(dir.path() / L"." / L"X.exe")));
}

// The choice the cases trace. The default TarnixWorker is used when it is free or already runs
// this program. Otherwise a service already running this program keeps its name, whatever that
// name is. Otherwise the folder slug is tried, then slug-2. A service under the chosen name that
// runs the system-wide program is recorded in olderInstall so it gets replaced. An instance gives
// TarnixWorker-<instance>, and a given name is used as is. In this layout the program is always
// selfProgram and the service runs as LocalService.
TEST(WindowsServicePlan, NameChoice) {
  const auto base = layoutInputs();
  const std::string other = "E:\\elsewhere\\tarnix-worker.exe";
  struct Case {
    const char* what;
    std::map<std::string, std::string> installed;
    std::string option, instance;
    std::string name, olderInstall;
  } cases[] = {
      {"nothing installed", {}, "", "", "TarnixWorker", ""},
      {"default taken by another folder", {{"TarnixWorker", other}}, "", "", "TarnixWorker-gpu-box-1", ""},
      {"default and slug taken",
       {{"TarnixWorker", other}, {"TarnixWorker-gpu-box-1", other}},
       "", "", "TarnixWorker-gpu-box-1-2", ""},
      {"the system-wide install is the older install",
       {{"TarnixWorker", base.systemProgram}}, "", "", "TarnixWorker", base.systemProgram},
      {"a service already runs this program",
       {{"TarnixWorker", other}, {"tarnixworker-mine", base.selfProgram}}, "", "", "tarnixworker-mine", ""},
      {"the default runs this program", {{"TarnixWorker", base.selfProgram}}, "", "", "TarnixWorker", ""},
      {"an instance", {{"TarnixWorker", other}}, "", "gpu4", "TarnixWorker-gpu4", ""},
      {"a name given", {{"TarnixWorker", other}}, "Mine", "", "Mine", ""},
      {"a name given, the older install under it", {{"Mine", base.systemProgram}}, "Mine", "", "Mine",
       base.systemProgram},
  };
  // Each case gets a fresh FakeServices that lives through the whole iteration, which the captured
  // lambdas need.
  for (const auto& c : cases) {
    FakeServices services{c.installed};
    auto in = base;
    in.requestedName = c.option;
    in.instance = c.instance;
    ServicePlan plan;
    ASSERT_NO_THROW(plan = buildServicePlan(in, services.names(), services.lookup())) << c.what;
    EXPECT_EQ(plan.name, c.name) << c.what;
    EXPECT_EQ(plan.olderInstall, c.olderInstall) << c.what;
    EXPECT_EQ(plan.program, base.selfProgram) << c.what;
    EXPECT_EQ(plan.runsAs, "NT AUTHORITY\\LocalService");
  }
}

// The default, the slug and slug-2 through slug-9 are all taken, and that leaves no name. Suffixes
// are therefore not tried past 9. A service with an empty program still counts as taken.
TEST(WindowsServicePlan, NamesThatCannotBeUsed) {
  const auto base = layoutInputs();
  const std::string other = "E:\\elsewhere\\tarnix-worker.exe";
  FakeServices all;
  all.programs["TarnixWorker"] = other;
  all.programs["TarnixWorker-gpu-box-1"] = other;
  for (char d = '2'; d <= '9'; ++d) all.programs[std::string("TarnixWorker-gpu-box-1-") + d] = "";
  EXPECT_EQ(planError(base, all), "Every service name for this folder is taken: give one with --service-name NAME.");

  // A given name, or one derived from an instance, that runs another program is refused outright
  // rather than moved to a suffix, and the message names that program.
  FakeServices taken{{{"Mine", other}}};
  auto named = base;
  named.requestedName = "Mine";
  EXPECT_EQ(planError(named, taken),
            "The service Mine already runs " + other + ". Give another name with --service-name NAME.");
  auto instance = base;
  instance.instance = "gpu4";
  FakeServices instanceTaken{{{"TarnixWorker-gpu4", other}}};
  EXPECT_EQ(planError(instance, instanceTaken),
            "The service TarnixWorker-gpu4 already runs " + other + ". Give another name with --service-name NAME.");

  // Without the checks (not elevated yet) or outside the program-folder layout: no refusal.
  auto unchecked = named;
  // With the checks off, the same taken name is accepted.
  unchecked.existingServiceChecks = false;
  EXPECT_EQ(planError(unchecked, taken), "");
  auto system = named;
  // Outside the program-folder layout there is no refusal either, and the plan installs the
  // system-wide program instead of selfProgram.
  system.programFolderLayout = false;
  EXPECT_EQ(planError(system, taken), "");
  EXPECT_EQ(buildServicePlan(system, taken.names(), taken.lookup()).program, base.systemProgram);
}

// Services of two program folders: once this folder's service is gone, stop, start and uninstall
// here find the other folder's "TarnixWorker" by name and leave it alone, saying what it runs.
TEST(WindowsServicePlan, AnotherFoldersServiceIsLeftAlone) {
  auto in = layoutInputs();
  // Checks are off here, as for commands that manage an already installed service, so the plan
  // still names the default TarnixWorker even though another folder's program runs under it.
  in.existingServiceChecks = false;  // stop, start, uninstall
  const std::string other = "E:\\first\\tarnix-worker.exe";
  FakeServices installed{{{"TarnixWorker", other}}};
  const ServicePlan plan = buildServicePlan(in, installed.names(), installed.lookup());
  EXPECT_EQ(plan.name, "TarnixWorker");
  // serviceGuard refuses when the named service runs another program, or when its program reads
  // back empty. It passes when the service runs this program or is not installed. It also passes
  // when the plan's olderInstall is exactly that program, since then the service is meant to be
  // replaced.
  EXPECT_EQ(serviceGuard(plan, installed.lookup()),
            "The service TarnixWorker runs " + other + ", not this program (" + in.selfProgram +
                "): it is left as it is. Give this program's service with --service-name NAME.");
  FakeServices unreadable{{{"TarnixWorker", ""}}};
  EXPECT_EQ(serviceGuard(plan, unreadable.lookup()),
            "The service TarnixWorker cannot be read back, so it is left as it is. Give this program's service with "
            "--service-name NAME.");
  FakeServices mine{{{"TarnixWorker", in.selfProgram}}};
  EXPECT_EQ(serviceGuard(plan, mine.lookup()), "");
  const FakeServices none;
  EXPECT_EQ(serviceGuard(plan, none.lookup()), "");  // the command then says it is not installed
  ServicePlan replacing = plan;
  replacing.olderInstall = other;
  EXPECT_EQ(serviceGuard(replacing, installed.lookup()), "");
}

// Every failure has the service restarted, the third and later ones too (the last action serves
// them): an update, which ends a run with 75, always brings the new program up.
TEST(WindowsServicePlan, RestartedAfterEveryFailure) {
  // The delays are in milliseconds: 10 s for the first failure, then 60 s for the second and the
  // third and later ones. The failure count resets after 86400 s, which is 24 × 3600, one day.
  EXPECT_EQ(restartDelaysMs(), (std::vector<unsigned>{10000, 60000, 60000}));
  EXPECT_EQ(kFailureResetSeconds, 86400u);
}

// The target's parent folders Tarnix\Worker do not exist beforehand, so copyProgram creates them.
// A second copy overwrites the first. The staging file target + ".new" is gone afterwards. Copying
// a file onto itself reports success and leaves its content as it was.
TEST(WindowsServiceFiles, CopyProgramOntoATarget) {
  TempFolder dir;
  writeFile(dir.path() / L"source.exe", "new program");
  std::string source = dir.file("source.exe");
  std::string target = dir.file("Tarnix\\Worker\\tarnix-worker.exe");
  EXPECT_EQ(copyProgram(source, target), "");
  EXPECT_EQ(readFile(toPath(target)), "new program");
  writeFile(dir.path() / L"source.exe", "newer program");
  EXPECT_EQ(copyProgram(source, target), "");
  EXPECT_EQ(readFile(toPath(target)), "newer program");
  EXPECT_FALSE(fs::exists(toPath(target + ".new")));
  EXPECT_EQ(copyProgram(source, source), "");  // the same file: nothing to do
  EXPECT_EQ(readFile(toPath(source)), "newer program");

  std::string missing = dir.file("missing.exe");
  std::string error = copyProgram(missing, target);
  // rfind with position 0 checks for a prefix. The failure is reported against the ".new" staging
  // file, followed by the system's error text.
  EXPECT_EQ(error.rfind("Cannot copy " + missing + " to " + target + ".new: ", 0), 0u) << error;
}

// The whole folder, other files and subfolders included, is removed only when the folder's name
// looks like a worker folder. That covers "Worker", "Worker-gpu4" and lower-case "workers", but
// not "Tarnix", "MyWorker" or "Program Files". When the folder is kept, the files beside the
// program stay.
TEST(WindowsServiceFiles, RemoveProgramCopyOnlyFromWorkerFolders) {
  struct Case {
    std::string folder;
    bool removed;
  } cases[] = {
      {"Worker", true}, {"Worker-gpu4", true}, {"workers", true}, {"Tarnix", false}, {"MyWorker", false},
      {"Program Files", false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    fs::path folder = dir.path() / toPath(c.folder);
    fs::create_directories(folder / L"sub");
    writeFile(folder / L"tarnix-worker.exe", "x");
    writeFile(folder / L"helper.dll", "x");
    writeFile(folder / L"sub" / L"file", "x");
    removeProgramCopy(fromPath(folder / L"tarnix-worker.exe"));
    EXPECT_EQ(!fs::exists(folder), c.removed) << c.folder;
    if (!c.removed) {
      EXPECT_TRUE(fs::exists(folder / L"helper.dll")) << c.folder;
    }
  }
}

// The older program's tree is removed up to and including the Tarnix folder above Worker. Its
// config is deleted, but its log survives because it is the plan's own logPath.
TEST(WindowsServiceFiles, RemoveOlderInstall) {
  TempFolder dir;
  fs::path root = dir.path() / L"Tarnix";
  fs::create_directories(root / L"Worker");
  writeFile(root / L"Worker" / L"tarnix-worker.exe", "old");
  fs::path data = dir.path() / L"ProgramData" / L"Tarnix";
  fs::create_directories(data);
  writeFile(data / L"worker.json", "{}");
  writeFile(data / L"worker.log", "log");
  ServicePlan plan;
  plan.olderInstall = fromPath(root / L"Worker" / L"tarnix-worker.exe");
  plan.program = dir.file("new\\tarnix-worker.exe");
  plan.configPath = dir.file("new\\config\\worker.json");
  plan.logPath = fromPath(data / L"worker.log");  // the plan's own log stays
  platform::windows::removeOlderInstall(plan, fromPath(data / L"worker.json"), fromPath(data / L"worker.log"));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(data / L"worker.json"));
  EXPECT_TRUE(fs::exists(data / L"worker.log"));

  // An older install that is this program is left alone.
  fs::create_directories(root / L"Worker");
  writeFile(root / L"Worker" / L"tarnix-worker.exe", "same");
  // When the older install is the plan's own program, nothing is removed.
  plan.program = plan.olderInstall;
  platform::windows::removeOlderInstall(plan, fromPath(data / L"worker.json"), "");
  EXPECT_TRUE(fs::exists(root / L"Worker" / L"tarnix-worker.exe"));
}

namespace {

// Whether the entry's own access list lets the service account (LocalService) modify it.
bool serviceAccountMayModify(const fs::path& path) {
  // Only the DACL is read. The check looks for an allow entry for S-1-5-19 whose mask holds every
  // one of read, write, execute and delete. Deny entries, inherited group rights and other entry
  // types are not weighed. A failed read counts as no right.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  PSID service = nullptr;
  bool found = false;
  if (ConvertStringSidToSidW(L"S-1-5-19", &service)) {
    // Needs all four bits, so an entry with read and execute only is not enough.
    constexpr DWORD modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    for (DWORD i = 0; dacl && i < dacl->AceCount && !found; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      found = EqualSid(&allowed->SidStart, service) && (allowed->Mask & modify) == modify;
    }
    // Both the SID and the security descriptor were allocated by the system calls and are freed
    // with LocalFree.
    LocalFree(service);
  }
  LocalFree(descriptor);
  return found;
}

// Wine's ntdll exports wine_get_version, and Windows' ntdll does not.
bool runningUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace

// The grant for a data folder moved into place reaches icacls as the install's form for the whole
// tree, the folder one argument whatever it holds.
TEST(WindowsServiceRights, MovedDataGrantCommandLine) {
  // The folder holds spaces, '&', parentheses and non-ASCII bytes. The grant comes back as icacls
  // arguments: (OI)(CI)M gives modify rights that files and subfolders inherit, /T recurses, /L
  // acts on links themselves, and /Q drops success messages.
  const std::string folder = "D:\\Tarnix data & more\\caf\xC3\xA9 (old)\\data-gpu4";
  const std::vector<std::string> grant = movedDataGrant(folder);
  EXPECT_EQ(grant, (std::vector<std::string>{folder, "/grant", "*S-1-5-19:(OI)(CI)M", "/T", "/L", "/Q"}));
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), grant.begin(), grant.end());
  // The helper's "args" mode prints each argument it received on its own line. The output, with
  // carriage returns removed, must therefore be the grant list joined by newlines, which shows the
  // folder arrived as one unchanged argument.
  auto said = platform::captureCommand(childProgram(), args);
  ASSERT_TRUE(said.has_value());
  std::string expected;
  for (const auto& argument : grant) expected += argument + "\n";
  std::string output = said->output;
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  EXPECT_EQ(output, expected);
}

// After a take-over moved the older data into place, the service account may modify everything
// in it, down to the deepest file.
TEST(WindowsServiceRights, MovedDataBecomesTheServiceAccounts) {
  TempFolder dir;
  const fs::path data = dir.path() / L"data";
  fs::create_directories(data / L"jobs" / L"j1" / L"deep");
  writeFile(data / L"jobs" / L"kept.txt", "job file");
  writeFile(data / L"jobs" / L"j1" / L"deep" / L"out.bin", "result");
  ServicePlan plan;
  plan.name = "TarnixWorker";
  plan.dataFolder = fromPath(data);
  const std::string error = platform::handOverDataFolder(plan, fromPath(data));
  // Wine's icacls sets no rights, so there the test skips. Anywhere else an error or a missing
  // entry fails the test.
  if (runningUnderWine() && (!error.empty() || !serviceAccountMayModify(data))) {
    GTEST_SKIP() << "wine's icacls is a stub that sets no rights: " << (error.empty() ? "no entry was added" : error);
  }
  ASSERT_EQ(error, "");
  // Checks the folder, a subfolder, a file and the deepest folder and file, so the grant must
  // reach the whole tree and not only the top.
  for (const fs::path& entry : {data, data / L"jobs", data / L"jobs" / L"kept.txt", data / L"jobs" / L"j1" / L"deep",
                                data / L"jobs" / L"j1" / L"deep" / L"out.bin"}) {
    EXPECT_TRUE(serviceAccountMayModify(entry)) << fromPath(entry);
  }
  EXPECT_EQ(readFile(data / L"jobs" / L"j1" / L"deep" / L"out.bin"), "result");
}

TEST(WindowsServiceRights, RelaunchSendsTheElevatedOutputBack) {
  Lines lines;
  tarnix::platform::CancelFlag cancel{false};
  platform::ChildOptions options;
  options.program = childProgram();
  options.arguments = {"relaunch", "with space", "--code", "ABC"};
  auto result = platform::runChild(options, lines.handler(), cancel);
  ASSERT_TRUE(result.started) << result.error;
  // The helper exits with 8 when elevation through "runas" cannot be requested. The run is then
  // skipped.
  if (result.exitCode == 8) GTEST_SKIP() << "ShellExecuteExW with \"runas\" is not available here";
  // 5 is the code the helper's relaunch path ends with. The elevated process's output and error
  // text both come back on the parent's standard output, after the notice, and nothing reaches
  // standard error.
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_EQ(lines.out, (std::vector<std::string>{
                           "Windows will ask to allow changes to this PC (installing a service needs administrator "
                           "rights)...",
                           "elevated output", "through iostream", "elevated error"}));
  EXPECT_TRUE(lines.err.empty());
}

// The failure actions of the service of the name, as the service control manager keeps them:
// the reset period and each action's type and delay; empty when they cannot be read.
std::vector<std::pair<SC_ACTION_TYPE, DWORD>> failureActions(const std::string& name, DWORD& resetPeriod) {
  // The first query, with no buffer, only reports the size needed. The second fills the buffer. If
  // the manager, the service or either query fails, the list stays empty and resetPeriod keeps its
  // value.
  std::vector<std::pair<SC_ACTION_TYPE, DWORD>> out;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, widen(name).c_str(), SERVICE_QUERY_CONFIG) : nullptr;
  DWORD needed = 0;
  if (service) QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed > 0 && QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed)) {
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    resetPeriod = actions->dwResetPeriod;
    for (DWORD i = 0; i < actions->cActions; ++i) out.push_back({actions->lpsaActions[i].Type, actions->lpsaActions[i].Delay});
  }
  // The service handle is closed before the manager handle it was opened from.
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return out;
}

// A real service of the service control manager, running the helper program.
TEST(WindowsServiceManager, CreateStartQueryStopRemove) {
  // The service is named with the process id, so runs on one machine do not collide.
  if (!isElevated()) GTEST_SKIP() << "the service tests need administrator rights";
  TempFolder dir;
  fs::create_directories(dir.path() / L"config");
  ServicePlan plan;
  plan.name = "TarnixWorkerTest-" + std::to_string(GetCurrentProcessId());
  plan.programFolderLayout = true;
  plan.program = childProgram();
  plan.configPath = dir.file("config\\worker.json");
  plan.dataFolder = dir.file("data");
  plan.logPath = dir.file("service.log");
  writeFile(toPath(plan.configPath), "{}");

  ASSERT_EQ(serviceStateText(plan.name), "not installed");
  std::string created = createAndStartService(plan, "");
  // When the config file's permissions cannot be set, icacls is taken to be unusable here and the
  // test skips.
  if (created == "Cannot set the permissions of " + plan.configPath) {
    GTEST_SKIP() << "icacls does not work here: " << created;
  }
  ASSERT_EQ(created, "");
  EXPECT_TRUE(waitFor([&] { return serviceStateText(plan.name) == "running"; })) << serviceStateText(plan.name);
  // The helper, run as a service, writes "running\n" to its log when started and "stopped\n" when
  // stopped.
  EXPECT_TRUE(waitFor([&] { return readFile(toPath(plan.logPath)) == "running\n"; }));
  EXPECT_TRUE(sameProgram(installedServiceProgram(plan.name).value_or(""), plan.program));
  auto names = installedServiceNames();
  EXPECT_NE(std::find(names.begin(), names.end(), plan.name), names.end());
  // The failure actions as written, where the service control manager keeps them (wine's does
  // not: then they read back as none).
  DWORD resetPeriod = 0;
  const auto actions = failureActions(plan.name, resetPeriod);
  if (!actions.empty()) {
    std::vector<std::pair<SC_ACTION_TYPE, DWORD>> written;
    for (unsigned delay : restartDelaysMs()) written.push_back({SC_ACTION_RESTART, delay});
    EXPECT_EQ(actions, written);
    EXPECT_EQ(resetPeriod, kFailureResetSeconds);
  }

  // The name is taken by this program: another program asking for it is refused.
  ServicePlanInputs in;
  // The real installedServiceNames and installedServiceProgram are passed as the lookup callables,
  // so the refusal comes from the live service control manager.
  in.requestedName = plan.name;
  in.programFolderLayout = true;
  in.selfProgram = "E:\\other\\tarnix-worker.exe";
  in.existingServiceChecks = true;
  try {
    buildServicePlan(in, installedServiceNames, installedServiceProgram);
    ADD_FAILURE() << "a taken name was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The service " + plan.name + " already runs " + plan.program +
                                         ". Give another name with --service-name NAME.");
  }

  // Another folder's program neither stops, starts nor removes this service: it is told which
  // program the service runs.
  ServicePlan other = plan;
  other.program = "E:\\other\\tarnix-worker.exe";
  const std::string refusal = "The service " + plan.name + " runs " + plan.program +
                              ", not this program (E:\\other\\tarnix-worker.exe): it is left as it is. Give this "
                              "program's service with --service-name NAME.";
  // A plan for another program is refused by the guard, and removeService returns the same refusal
  // and leaves the service running.
  EXPECT_EQ(platform::serviceGuard(other), refusal);
  EXPECT_EQ(platform::windows::removeService(other), refusal);
  EXPECT_EQ(serviceStateText(plan.name), "running");
  EXPECT_EQ(platform::serviceGuard(plan), "");

  // No waitFor follows, so stopServiceByName returns only once the service has stopped, and the
  // log already shows both lines.
  stopServiceByName(plan.name);
  EXPECT_EQ(serviceStateText(plan.name), "stopped");
  EXPECT_EQ(readFile(toPath(plan.logPath)), "running\nstopped\n");

  // startStopService with true starts and false stops. It returns "" on success, and the state is
  // polled afterwards.
  EXPECT_EQ(startStopService(plan.name, true), "");
  EXPECT_TRUE(waitFor([&] { return serviceStateText(plan.name) == "running"; })) << serviceStateText(plan.name);
  EXPECT_EQ(startStopService(plan.name, false), "");
  EXPECT_TRUE(waitFor([&] { return serviceStateText(plan.name) == "stopped"; })) << serviceStateText(plan.name);

  // Installing again updates the service in place.
  EXPECT_EQ(createAndStartService(plan, ""), "");
  EXPECT_TRUE(waitFor([&] { return serviceStateText(plan.name) == "running"; })) << serviceStateText(plan.name);

  EXPECT_EQ(platform::windows::removeService(plan), "");
  EXPECT_EQ(serviceStateText(plan.name), "not installed");
  EXPECT_FALSE(installedServiceProgram(plan.name).has_value());
  // Once the service is removed, starting it fails with a hint about installation and
  // administrator rights.
  EXPECT_EQ(startStopService(plan.name, true),
            "sc start " + plan.name + " failed (is the service installed? run this in an administrator PowerShell)");
  // Removing a service that is no longer installed is not an error.
  EXPECT_EQ(platform::windows::removeService(plan), "");  // nothing left to remove
}

TEST(WindowsServiceManager, NotStartedByTheServiceManager) {
  // Outside the service control manager, runAsService returns no value instead of running the
  // service body.
  auto result = runAsService("TarnixWorkerNone", [] { return 0; }, [] {});
  EXPECT_FALSE(result.has_value());
}

// The operations every system implements, on Windows.
TEST(WindowsServiceOps, TheSharedInterface) {
  // With the layout off and an instance, the plan from the shared interface installs the
  // system-wide program under TarnixWorker-gpu4 as LocalService. The platform-level hints and
  // state text match the Windows ones.
  platform::ServicePlanInputs in;
  in.instance = "gpu4";
  in.programFolderLayout = false;
  in.selfProgram = "D:\\w\\tarnix-worker.exe";
  in.systemProgram = "C:\\Program Files\\Tarnix\\Worker-gpu4\\tarnix-worker.exe";
  in.configPath = "C:\\ProgramData\\Tarnix\\worker-gpu4.json";
  in.dataFolder = "C:\\ProgramData\\Tarnix\\data-gpu4";
  in.logPath = "C:\\ProgramData\\Tarnix\\worker-gpu4.log";
  platform::ServicePlan plan = platform::buildServicePlan(in, false);
  EXPECT_EQ(plan.name, "TarnixWorker-gpu4");
  EXPECT_EQ(plan.program, in.systemProgram);
  EXPECT_EQ(plan.runsAs, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(plan.instance, "gpu4");
  EXPECT_EQ(platform::serviceControlHints(plan.name, "gpu4"), serviceControlHints(plan.name, "gpu4"));
  EXPECT_EQ(platform::serviceStateText("TarnixWorkerNoSuchService"), "not installed");
  EXPECT_FALSE(platform::runAsService([] { return 0; }, [] {}).has_value());
}

// The systemd unit read back by the Linux service operations: for every path the install accepts,
// the program and the configuration path read back from the written unit are the ones written;
// what the installer would not write is never read as its unit; systemd itself accepts the units.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/service_linux.h"
#include "service/unit_texts.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;
using platform::systemd::execStartWords;
using platform::systemd::unitValuesProblem;
namespace fs = std::filesystem;

namespace {

ServicePlan planIn(const std::string& folder, const std::string& dataFolder, const std::string& configFolder) {
  ServicePlan p;
  p.name = "TarnixWorker";
  p.programFolderLayout = true;
  p.program = folder + "/tarnix-worker";
  p.configPath = configFolder + "/worker.json";
  p.dataFolder = dataFolder;
  p.runsAs = "root";
  return p;
}

std::vector<std::string> expectedWords(const ServicePlan& p) {
  std::vector<std::string> words = {p.program, "run", "--service", "--service-name", p.name};
  if (!p.instance.empty()) words.insert(words.end(), {"--instance", p.instance});
  words.insert(words.end(), {"--config", p.configPath});
  return words;
}

bool holdsQuoteOrBackslash(const std::string& text) { return text.find_first_of("\"'\\") != std::string::npos; }
// Program folders systemd does not run as written: quotes, backslashes, white space at the end.
bool refusedAsProgramFolder(const std::string& name) { return holdsQuoteOrBackslash(name) || name.back() == ' '; }

// Folder names: systemd's specifier and variable signs, white space, shell and XML signs, letters
// beyond ASCII, quotes and backslashes.
const std::vector<std::string> kNames = {
    "w 100%",        "w 100%% $$HOME", "w $HOME ${HOME} $", "R&D <1> ;", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5 w\xC3\xB6rk",
    "%n %i %%%",     "a=b #c -d +e",   "w \"quoted\"",      "w 'single'", "back\\slash \\x20 \\n",
    " lead",         "trail\\",        "end ",
};

std::optional<std::string> findOnPath(const std::string& name) {
  ProcessOutput r = runProcess("/bin/sh", {"-c", "command -v " + name});
  if (r.exitCode != 0) return std::nullopt;
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

// Each name as the program's folder (refused only where systemd would not run the program as
// written), and in the configuration and data folders of a plain program.
TEST(UnitReadback, RoundTripTable) {
  for (const auto& name : kNames) {
    ServicePlan inFolder = planIn("/srv/" + name, "/srv/" + name + "/data", "/srv/" + name + "/config");
    const std::string problem = unitValuesProblem(inFolder);
    if (refusedAsProgramFolder(name)) {
      EXPECT_EQ(problem, "systemd cannot run a program whose path holds quotes or backslashes, or whose folder name "
                         "ends in a space: move /srv/" + name + " to a path without them.");
    } else {
      EXPECT_EQ(problem, "") << name;
      EXPECT_EQ(execStartWords(systemdUnitText(inFolder)), expectedWords(inFolder)) << name;
    }
    ServicePlan plain = planIn("/srv/w1", "/srv/data " + name, "/srv/config " + name);
    plain.instance = "gpu4";
    EXPECT_EQ(unitValuesProblem(plain), "") << name;
    EXPECT_EQ(execStartWords(systemdUnitText(plain)), expectedWords(plain)) << name;
  }
}

// Generated paths: a value with a control character is refused, naming the value; a program systemd
// would not run is refused; for every other plan the unit keeps its 26 lines and its ExecStart
// reads back as written.
TEST(UnitReadback, GeneratedPaths) {
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "  ", "%", "%%", "$", "$$", "${X}", "&", "\"", "'",
                                           "\\", "\\\\", ";", "=", "#", "-", "+", "!", "@", ":", "\xC3\xB6",
                                           "\xE6\x97\xA5", "/", "~", "*"};
  const std::vector<std::string> controls = {"\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f"};
  std::mt19937 random(20261214);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto path = [&](bool withControl) {
    std::string text = "/";
    const size_t count = 1 + random() % 8;
    const size_t controlAt = random() % count;
    for (size_t i = 0; i < count; ++i) text += withControl && i == controlAt ? pick(controls) : pick(pieces);
    return text;
  };
  int roundTrips = 0;
  for (int i = 0; i < 600; ++i) {
    const int controlIn = static_cast<int>(random() % 8);  // 0..2: program, data folder, configuration
    ServicePlan p = planIn(path(controlIn == 0), path(controlIn == 1), path(controlIn == 2));
    const std::string problem = unitValuesProblem(p);
    const std::string label = controlIn == 0 ? "The program path " : controlIn == 1 ? "The data folder " : "The configuration path ";
    if (controlIn <= 2) {
      EXPECT_EQ(problem.rfind(label, 0), 0u) << problem;
      EXPECT_NE(problem.find("holds a control character"), std::string::npos) << problem;
      continue;
    }
    const std::string folder = fs::path(p.program).parent_path().string();
    const bool runnable = !holdsQuoteOrBackslash(p.program) && folder.back() != ' ';
    EXPECT_EQ(problem.empty(), runnable) << p.program << ": " << problem;
    if (!runnable) continue;
    const std::string unit = systemdUnitText(p);
    EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), 26) << unit;
    EXPECT_EQ(execStartWords(unit), expectedWords(p)) << unit;
    ++roundTrips;
  }
  EXPECT_GT(roundTrips, 100);
}

// What the installer never writes is not read as its unit; the forms it writes (and the bare
// program word systemd reads the same way) are.
TEST(UnitReadback, WhatIsReadAndWhatIsNot) {
  using Words = std::optional<std::vector<std::string>>;
  struct Case {
    std::string what, unit;
    Words words;
  } cases[] = {
      {"quoted", "[Service]\nExecStart=\"/srv/100%%/w\" run --config \"/a $$x\"\n",
       Words({"/srv/100%/w", "run", "--config", "/a $x"})},
      {"bare program", "[Service]\nExecStart=/srv/w run\n", Words({"/srv/w", "run"})},
      {"program keeps its dollar", "ExecStart=\"/srv/$HOME/w\"\n", Words({"/srv/$HOME/w"})},
      {"no ExecStart", "[Service]\nType=simple\n", std::nullopt},
      {"empty ExecStart", "ExecStart=\n", std::nullopt},
      {"two of them", "ExecStart=\"/a\" run\nExecStart=\"/b\" run\n", std::nullopt},
      {"a second one indented", "ExecStart=\"/a\" run\n  ExecStart = \"/b\"\n", std::nullopt},
      {"a single percent", "ExecStart=\"/srv/100%/w\" run\n", std::nullopt},
      {"a single dollar in an argument", "ExecStart=\"/w\" --config \"/a/$x\"\n", std::nullopt},
      {"an exec prefix", "ExecStart=+\"/w\" run\n", std::nullopt},
      {"a C escape", "ExecStart=\"/srv/a\\x20b/w\" run\n", std::nullopt},
      {"a quote in a bare word", "ExecStart=/srv/a\"b run\n", std::nullopt},
      {"no closing quote", "ExecStart=\"/srv/w run\n", std::nullopt},
      {"two spaces", "ExecStart=\"/w\"  run\n", std::nullopt},
      {"a space at the end", "ExecStart=\"/w\" run \n", std::nullopt},
      {"no space after a quote", "ExecStart=\"/w\"run\n", std::nullopt},
      {"a carriage return", "ExecStart=\"/w\" run\r\n", std::nullopt},
      {"a tab", "ExecStart=\"/w\"\trun\n", std::nullopt},
      {"a continued line", "ExecStart=\"/w\" run \\\n  --other\n", std::nullopt},
      {"a line continued into it", "Description=x \\\nExecStart=\"/w\" run\n", std::nullopt},
      {"a command separator", "ExecStart=\"/w\" run ; \"/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(execStartWords(c.unit), c.words) << c.what;
}

// systemd reads each unit of the table without a complaint: the program is the real built program
// in a folder of that name (systemd checks that it can run it), the configuration and data folders
// carry the name too; for names systemd will not run as a program, only those folders do.
TEST(UnitReadback, SystemdAcceptsEveryUnitOfTheTable) {
  auto analyze = findOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  TempDir dir;
  for (const auto& name : kNames) {
    const std::string folder = dir.file(refusedAsProgramFolder(name) ? "plain" : name);
    ServicePlan p = planIn(folder, dir.file("data " + name), dir.file("config " + name));
    fs::create_directories(folder);
    if (!fs::exists(p.program)) fs::copy_file(workerBinary(), p.program);
    fs::create_directories(p.dataFolder);
    fs::create_directories(fs::path(p.configPath).parent_path());
    ASSERT_EQ(unitValuesProblem(p), "") << name;
    const std::string unit = dir.file("TarnixWorker.service");
    writeFile(unit, systemdUnitText(p));
    ProcessOutput r = runProcess(*analyze, {"verify", "--man=no", unit});
    EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.err << r.out;
    EXPECT_EQ(r.err, "") << name;
  }
}

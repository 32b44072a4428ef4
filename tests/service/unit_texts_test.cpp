// The systemd unit and the launchd property list: exact texts, quoting, and what real readers
// (systemd-analyze verify, Python's plistlib) make of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "service/unit_texts.h"
#include "test_support.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// Baseline plan with the program-folder layout. SystemdUnitOfTheDefaultService pins its full unit:
// WorkingDirectory is the program's folder /srv/w1, and ReadWritePaths quotes the configuration
// folder and the data folder in turn.
ServicePlan plan() {
  ServicePlan p;
  p.name = "TarnixWorker";
  p.program = "/srv/w1/tarnix-worker";
  p.programFolderLayout = true;
  p.configPath = "/srv/w1/config/worker.json";
  p.dataFolder = "/srv/w1/data";
  p.logPath = "/srv/w1/config/worker.log";
  p.runsAs = "alice";
  return p;
}

// Finds "\n" + prefix, so it only matches a line that follows another, never the text's first
// line. It returns that line without its newline, or an empty string when no line matches. For
// "a\nExecStart=x\n", at is 1 and end is 13, giving substr(2, 11) = "ExecStart=x"; with no newline
// after, end is npos and the rest of the text is returned.
std::string lineStarting(const std::string& text, const std::string& prefix) {
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return {};
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

// Asks the shell's command -v and keeps only the first output line. A nonzero exit means the tool
// is absent, and the callers then skip their test.
std::optional<std::string> findOnPath(const std::string& name) {
  ProcessOutput r = runProcess("/bin/sh", {"-c", "command -v " + name});
  if (r.exitCode != 0) return std::nullopt;
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

// Each case gives the input, the expected systemdQuote result and the expected xmlEscape result.
// The quote form wraps the text in double quotes and backslash-escapes only quotes and
// backslashes, so "C:\x\" becomes "C:\\x\\" in quotes. The XML form turns &, <, > and " into
// entities but leaves apostrophes, backslashes and UTF-8 bytes alone. Empty input gives two quote
// marks and an empty escape.
TEST(UnitTexts, Quoting) {
  struct Case {
    std::string in, quoted, escaped;
  } cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"a \"b\" c", "\"a \\\"b\\\" c\"", "a &quot;b&quot; c"},
      {"C:\\x\\", "\"C:\\\\x\\\\\"", "C:\\x\\"},
      {"R&D <1> 'x' w\xC3\xB6rk", "\"R&D <1> 'x' w\xC3\xB6rk\"", "R&amp;D &lt;1&gt; 'x' w\xC3\xB6rk"},
      {"", "\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemdQuote(c.in), c.quoted) << c.in;
    EXPECT_EQ(xmlEscape(c.in), c.escaped) << c.in;
  }
}

// The whole unit is compared byte for byte. ExecStart quotes only the program and configuration
// values, while WorkingDirectory stays unquoted.
TEST(UnitTexts, SystemdUnitOfTheDefaultService) {
  EXPECT_EQ(systemdUnitText(plan()),
            "# Written by tarnix-worker service install. Settings are made in the Tarnix dashboard, not here.\n"
            "[Unit]\n"
            "Description=Tarnix worker (runs simulation jobs from the Tarnix dashboard)\n"
            "Documentation=https://app.tarnix.example\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=alice\n"
            "ExecStart=\"/srv/w1/tarnix-worker\" run --service --service-name TarnixWorker --config "
            "\"/srv/w1/config/worker.json\"\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "# Exit code 3: the worker was removed or unpaired in the dashboard; restarting would not help.\n"
            "RestartPreventExitStatus=3\n"
            "# The worker cancels running tasks (and everything they started) when it is stopped.\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=40\n"
            "NoNewPrivileges=yes\n"
            "PrivateTmp=yes\n"
            "ProtectSystem=full\n"
            "WorkingDirectory=/srv/w1\n"
            "ReadWritePaths=\"/srv/w1/config\" \"/srv/w1/data\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitTexts, SystemdUnitLines) {
  struct Case {
    std::string what;
    ServicePlan plan;
    std::string prefix, line;
  };
  ServicePlan instance = plan();
  instance.name = "TarnixWorker-gpu4";
  instance.instance = "gpu4";
  // The name ends in a dash but no instance is set. The Description stays the default one, which
  // shows its suffix comes from the instance field and not from the name.
  ServicePlan fourteen = plan();
  fourteen.name = "TarnixWorker-";
  ServicePlan odd = plan();
  // This path carries a quote, a percent sign and a dollar sign. In ExecStart, % becomes %%, $
  // becomes $$, and quotes and backslashes get backslashes. WorkingDirectory only doubles the
  // percent sign.
  odd.program = "/srv/my \"w\" 100%/tarnix-$HOME";
  odd.configPath = "/srv/a\\b/$HOME/w.json";
  odd.programFolderLayout = true;
  Case cases[] = {
      {"instance name", instance, "Description=", "Description=Tarnix worker gpu4 (runs simulation jobs from the Tarnix dashboard)"},
      {"instance", instance, "ExecStart=",
       "ExecStart=\"/srv/w1/tarnix-worker\" run --service --service-name TarnixWorker-gpu4 --instance gpu4 --config "
       "\"/srv/w1/config/worker.json\""},
      {"13 characters", fourteen, "Description=", "Description=Tarnix worker (runs simulation jobs from the Tarnix dashboard)"},
      {"quotes, specifiers, variables", odd, "ExecStart=",
       "ExecStart=\"/srv/my \\\"w\\\" 100%%/tarnix-$HOME\" run --service --service-name TarnixWorker --config "
       "\"/srv/a\\\\b/$$HOME/w.json\""},
      {"working folder unquoted", odd, "WorkingDirectory=", "WorkingDirectory=/srv/my \"w\" 100%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineStarting(systemdUnitText(c.plan), c.prefix), c.line) << c.what;

  // Without the program-folder layout, no WorkingDirectory line is written at all.
  ServicePlan system = plan();
  system.programFolderLayout = false;
  EXPECT_EQ(systemdUnitText(system).find("WorkingDirectory"), std::string::npos);
}

// systemd itself reads the unit, its program being the real built program in a folder whose name
// needs quoting (systemd refuses quotes and backslashes in a program's path; the installer does too),
// with a quote and a backslash in the configuration's path.
TEST(UnitTexts, SystemdAcceptsTheUnit) {
  auto analyze = findOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  TempDir dir;
  // The folder name needs quoting but holds no quote or backslash, since a program path may not
  // hold them. The configuration path below carries both instead.
  const std::string folder = dir.file("w 1 & <b> \xC3\xA9t\xC3\xA9 100% $HOME");
  std::filesystem::create_directories(folder + "/config");
  std::filesystem::create_directories(folder + "/data x");
  // The real built binary is copied in because systemd-analyze verify checks the program it names.
  std::filesystem::copy_file(workerBinary(), folder + "/tarnix-worker");
  ServicePlan p = plan();
  p.name = "TarnixWorker-gpu4";
  p.instance = "gpu4";
  p.program = folder + "/tarnix-worker";
  p.configPath = folder + "/config/w \"\\ & 100% $x.json";
  p.dataFolder = folder + "/data x";
  p.runsAs = "root";
  // Both layouts are verified into the same unit file, which is overwritten on each pass.
  for (bool layout : {true, false}) {
    p.programFolderLayout = layout;
    const std::string unit = dir.file("TarnixWorker-gpu4.service");
    writeFile(unit, systemdUnitText(p));
    ProcessOutput r = runProcess(*analyze, {"verify", "--man=no", unit});
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    // An empty stderr is required too, so warnings fail the test as well as errors.
    EXPECT_EQ(r.err, "");
  }
}

TEST(UnitTexts, LaunchdPlist) {
  ServicePlan p = plan();
  p.instance = "a-1";
  p.dataFolder = "/srv/R&D";
  const std::string text = launchdPlistText(p);
  EXPECT_EQ(text.substr(0, text.find("<dict>")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n");
  // The Label is "example.tarnix." followed by the plan's name.
  EXPECT_NE(text.find("\n  <key>Label</key><string>example.tarnix.TarnixWorker</string>\n"), std::string::npos);
  EXPECT_NE(text.find("    <string>--service-name</string>\n    <string>TarnixWorker</string>\n"
                      "    <string>--instance</string>\n    <string>a-1</string>\n"),
            std::string::npos);
  // 17 is the length of "</dict>\n</plist>\n": 8 characters plus 9.
  EXPECT_EQ(text.substr(text.size() - 17), "</dict>\n</plist>\n");
  // An empty runsAs leaves out the UserName key entirely.
  p.runsAs = "";
  EXPECT_EQ(launchdPlistText(p).find("UserName"), std::string::npos);
}

// Python's plistlib reads the property list back with every value as it was meant.
TEST(UnitTexts, PlistReadsBackEqual) {
  auto python = findOnPath("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  ServicePlan p = plan();
  // The values carry &, quotes, angle brackets and UTF-8, so the read-back shows whether the XML
  // escaping decodes to the original text.
  p.program = "/Applications/R&D \"x\" <y>/w\xC3\xB6rker/tarnix-worker";
  p.configPath = "/Users/a&b/c<d>.json";
  p.logPath = "/Users/a&b/\"log\".log";
  p.instance = "gpu4";
  p.runsAs = "_tarnix&";
  writeFile(dir.file("w.plist"), launchdPlistText(p));
  const std::string script =
      "import json, plistlib, sys\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    print(json.dumps(plistlib.load(f), sort_keys=True))\n";
  ProcessOutput r = runProcess(*python, {"-c", script, dir.file("w.plist")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // logPath shows up as a --log-file pair at the end of ProgramArguments, after the --config pair.
  const std::string expected =
      "{\"ExitTimeOut\": 40, \"KeepAlive\": {\"SuccessfulExit\": false}, \"Label\": \"example.tarnix.TarnixWorker\", "
      "\"ProgramArguments\": [\"/Applications/R&D \\\"x\\\" <y>/w\\u00f6rker/tarnix-worker\", \"run\", \"--service\", "
      "\"--service-name\", \"TarnixWorker\", \"--instance\", \"gpu4\", \"--config\", \"/Users/a&b/c<d>.json\", "
      "\"--log-file\", \"/Users/a&b/\\\"log\\\".log\"], \"RunAtLoad\": true, \"ThrottleInterval\": 30, "
      "\"UserName\": \"_tarnix&\"}\n";
  EXPECT_EQ(r.out, expected);
}

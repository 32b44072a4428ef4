// The real program: exit codes and output of the commands that need no server.

#include <gtest/gtest.h>

#include "test_support.h"

using namespace tarnix::test;

namespace {

// Points HOME at a temporary folder and leaves XDG_CONFIG_HOME unset in the child, so the program
// finds no configuration of the user running the tests.
ProcessOptions isolated(const TempDir& home) {
  ProcessOptions o;
  o.env["HOME"] = home.path();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  return o;
}

}  // namespace

TEST(Program, HelpAndExitCodes) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{}, 2},
      {{"help"}, 0},
      {{"--help"}, 0},
      {{"status", "-h"}, 0},
      {{"-h"}, 0},
  };
  for (const auto& c : cases) {
    ProcessOutput r = runWorker(c.args, isolated(home));
    EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args);
    // Each case must start with the version banner and include the `--verbose` help line.
    EXPECT_EQ(r.out.rfind("Tarnix worker 0.13.2\n", 0), 0u) << testing::PrintToString(c.args);
    EXPECT_NE(r.out.find("  -v, --verbose      more detail in the log\n"), std::string::npos);
  }
}

TEST(Program, HelpNamesTheDefaultConfigurationFile) {
  TempDir home;
  ProcessOutput r = runWorker({"help"}, isolated(home));
  // The build folder holds the program, so the program-folder layout applies.
  std::string folder = workerBinary().substr(0, workerBinary().rfind('/'));
  // The default configuration path is the program's own folder followed by config/worker.json.
  EXPECT_NE(r.out.find("  --config FILE      configuration file (default: " + folder + "/config/worker.json)\n"),
            std::string::npos)
      << r.out;
}

TEST(Program, Version) {
  ProcessOutput r = runWorker({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tarnix-worker 0.13.2 (linux, x86_64)\n");
}

TEST(Program, UnknownCommandAndTask) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "Unknown command 'frobnicate'. Run tarnix-worker help.\n"},
      {{"task"}, "Unknown task ''\n"},
      {{"task", "nothing"}, "Unknown task 'nothing'\n"},
  };
  for (const auto& c : cases) {
    ProcessOutput r = runWorker(c.args, isolated(home));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A known task with a usable pid exits 0, unlike the unknown tasks above.
  ProcessOutput w = runWorker({"task", "wait-pid", "--pid", "1"});
  EXPECT_EQ(w.exitCode, 0);
}

TEST(Program, InstanceAndServiceNameValidation) {
  TempDir home;
  // Instance names take 1 to 20 lowercase letters, digits and dashes, and a leading dash is
  // rejected. Service names take letters, digits, dashes and underscores, must not be empty, and
  // allow at most 60 characters.
  const std::string instanceMsg =
      "--instance takes a short name: 1-20 lowercase letters, digits and dashes (for example gpu4)\n";
  const std::string serviceMsg = "--service-name takes letters, digits, dashes and underscores (up to 60)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nothing", "--instance", "-gpu"}, instanceMsg},
      {{"nothing", "--instance", "abcdefghijklmnopqrstu"}, instanceMsg},
      {{"nothing", "--instance", "Gpu4"}, instanceMsg},
      {{"nothing", "--instance", "gpu_4"}, instanceMsg},
      {{"nothing", "--service-name", "bad name"}, serviceMsg},
      {{"nothing", "--service-name="}, serviceMsg},
      {{"nothing", "--service-name", std::string(61, 'a')}, serviceMsg},
  };
  // Validation runs before dispatch, so a bad value gets its own message instead of the
  // unknown-command one.
  for (const auto& c : cases) {
    ProcessOutput r = runWorker(c.args, isolated(home));
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  // Good values pass validation and reach the command dispatch.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"nothing", "--instance", "abcdefghijklmnopqrst"},
           {"nothing", "--instance="},
           {"nothing", "--instance", "a-1", "--service-name", std::string(60, 'Z')}}) {
    ProcessOutput r = runWorker(args, isolated(home));
    // Exit code 2 and the unknown-command message show that these values got past validation to
    // dispatch.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Unknown command 'nothing'. Run tarnix-worker help.\n");
  }
}

TEST(Program, UnreadableConfigurationIsReportedWithExitCodeOne) {
  TempDir dir;
  // A top-level array is rejected with the not-valid-JSON message and exit code 1, and the file is
  // left as it was.
  writeFile(dir.file("worker.json"), "[1, 2]");
  ProcessOutput r = runWorker({"nothing", "--config", dir.file("worker.json")}, isolated(dir));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "The configuration file is not valid JSON: " + dir.file("worker.json") + "\n");
  EXPECT_EQ(readFile(dir.file("worker.json")), "[1, 2]");
}

// The contract of runChild with its child, as one table run on every system with the same
// helper program (contract_child.cpp): exit codes, the two streams, arguments, environment and
// standard input.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "child_contract.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

using namespace tarnix;

namespace {

// The helper program, beside this test program.
std::string contractChild() {
  const std::filesystem::path self = platform::pathFromUtf8(platform::executablePath());
  return platform::utf8FromPath(self.parent_path() / CONTRACT_CHILD_FILE);
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

}  // namespace

TEST(ChildContract, OneTableOnEverySystem) {
  const test::ScopedStandardInput input("from the worker");
  test::setInheritedVariable("TARNIX_CONTRACT_INHERITED", "inherited");
  test::setInheritedVariable("TARNIX_CONTRACT_REPLACED", "inherited");
  const std::string workersInput = test::childReadsWorkersStandardInput() ? "from the worker" : "";

  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    Strings arguments;
    std::map<std::string, std::string> environment;
    int exitCode;
    Strings out;
    Strings err;
  } cases[] = {
      {"exit code 0", {"exit", "0"}, {}, 0, {}, {}},
      {"exit code 3", {"exit", "3"}, {}, 3, {}, {}},
      {"exit code 255", {"exit", "255"}, {}, 255, {}, {}},
      {"both streams", {"streams"}, {}, 0, {"out"}, {"err"}},
      {"arguments as given",
       {"args", "two words", "", "say \"hi\"", "trailing\\", "tab\there"},
       {},
       0,
       {"[two words]", "[]", "[say \"hi\"]", "[trailing\\]", "[tab\there]"},
       {}},
      {"environment: inherited, added, replaced",
       {"env", "TARNIX_CONTRACT_INHERITED", "TARNIX_CONTRACT_ADDED", "TARNIX_CONTRACT_REPLACED",
        "TARNIX_CONTRACT_ABSENT"},
       {{"TARNIX_CONTRACT_ADDED", "added value"}, {"TARNIX_CONTRACT_REPLACED", "replaced"}},
       0,
       {"TARNIX_CONTRACT_INHERITED=inherited", "TARNIX_CONTRACT_ADDED=added value",
        "TARNIX_CONTRACT_REPLACED=replaced", "TARNIX_CONTRACT_ABSENT unset"},
       {}},
      {"standard input: the worker's on Windows, the null device elsewhere",
       {"stdin"},
       {},
       0,
       {"stdin [" + workersInput + "]"},
       {}},
  };
  for (const auto& c : cases) {
    Lines lines;
    const platform::LineHandler handler = [&lines](const std::string& stream, const std::string& line) {
      std::lock_guard<std::mutex> lock(lines.mutex);
      (stream == "stdout" ? lines.out : lines.err).push_back(line);
    };
    platform::ChildOptions options;
    options.program = contractChild();
    options.arguments = c.arguments;
    options.environment = c.environment;
    tarnix::platform::CancelFlag cancel{false};
    const platform::ChildResult result = platform::runChild(options, handler, cancel);
    EXPECT_TRUE(result.started) << c.name << ": " << result.error;
    EXPECT_EQ(result.error, "") << c.name;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
    EXPECT_FALSE(result.timedOut) << c.name;
    EXPECT_FALSE(result.canceled) << c.name;
    EXPECT_EQ(lines.out, c.out) << c.name;
    EXPECT_EQ(lines.err, c.err) << c.name;
  }
}

/*
 * Checks how parseCommandLine sorts a word list into a command, positional args, value options and
 * flags, and how readInteger and readDouble turn text into numbers. The first word is the command.
 * A known value option takes the next word or its own `=value`. Any other double-dash word is a
 * flag, and every other word joins args in order. Integer options fall back to their default when
 * the text has no leading number, while double options fall back only when the option is absent.
 */
#include <gtest/gtest.h>

#include "cli/command_line.h"

using tarnix::cli::CommandLine;
using tarnix::cli::parseCommandLine;
using tarnix::cli::readDouble;
using tarnix::cli::readInteger;

// `--writable` takes no value, so "data" after it stays a positional arg, while `--config`
// consumes "c.json".
TEST(CommandLine, SortsCommandArgsOptionsAndFlags) {
  CommandLine cl = parseCommandLine({"share", "add", "--writable", "data", "/srv/data", "--config", "c.json"});
  EXPECT_EQ(cl.command, "share");
  EXPECT_EQ(cl.args, (std::vector<std::string>{"add", "data", "/srv/data"}));
  EXPECT_EQ(cl.option("--config"), "c.json");
  EXPECT_TRUE(cl.hasFlag("--writable"));
}

TEST(CommandLine, ShortOptionsAreVerboseAndHelp) {
  // `-h` and `-v` become `--help` and `--verbose`; any other single-dash word, such as `-x`, is
  // kept as a positional arg.
  CommandLine cl = parseCommandLine({"status", "-h", "-v", "-x"});
  EXPECT_TRUE(cl.hasFlag("--help"));
  EXPECT_TRUE(cl.hasFlag("--verbose"));
  EXPECT_EQ(cl.args, std::vector<std::string>{"-x"});
}

// A value option takes the next word unconditionally, so `-v` here becomes the log file name and
// not the verbose flag.
TEST(CommandLine, ValueOptionTakesNextArgumentWhateverItLooksLike) {
  CommandLine cl = parseCommandLine({"run", "--log-file", "-v"});
  EXPECT_EQ(cl.option("--log-file"), "-v");
  EXPECT_FALSE(cl.hasFlag("--verbose"));
}

// With no word left to take, a value option is recorded as a flag only, so intOption returns its
// default.
TEST(CommandLine, ValueOptionAtTheEndIsAFlag) {
  CommandLine cl = parseCommandLine({"run", "--slots"});
  EXPECT_TRUE(cl.hasFlag("--slots"));
  EXPECT_FALSE(cl.hasOption("--slots"));
  EXPECT_EQ(cl.intOption("--slots", 0), 0);
}

// The equals form splits at the first '=', so `--on=x=y` gives "x=y". `--instance=` stores an
// empty value that still counts as present. For repeated options, in either form, the last one
// wins.
TEST(CommandLine, EqualsFormAndLaterValuesReplaceEarlier) {
  CommandLine cl = parseCommandLine({"pair", "--server", "a", "--server=b", "--instance=", "--on=x=y"});
  EXPECT_EQ(cl.option("--server"), "b");
  EXPECT_TRUE(cl.hasOption("--instance"));
  EXPECT_EQ(cl.option("--instance", "unset"), "");
  EXPECT_EQ(cl.option("--on"), "x=y");
  CommandLine again = parseCommandLine({"pair", "--server", "a", "--server", "c"});
  EXPECT_EQ(again.option("--server"), "c");
}

TEST(CommandLine, UnknownDoubleDashWordIsAFlagEvenBeforeAValue) {
  CommandLine cl = parseCommandLine({"run", "--no-jobs", "extra"});
  EXPECT_TRUE(cl.hasFlag("--no-jobs"));
  EXPECT_EQ(cl.args, std::vector<std::string>{"extra"});
}

// Leading whitespace and an optional minus are allowed and trailing text is ignored; a plus sign,
// no digits, or a value outside the int64 range gives nullopt.
TEST(ReadInteger, FollowsTheCommonRule) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"4", 4},
      {" 4x", 4},
      {"\t-12abc ", -12},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"10s", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(readInteger(c.text), c.expected) << "'" << c.text << "'";
}

// " 4a" yields 4 and "10s" yields 10, but "abc" and "ten" have no leading number and give the
// default.
TEST(ReadInteger, OptionFallsBackToDefaultWhenUnreadable) {
  EXPECT_EQ(parseCommandLine({"run", "--slots", " 4a"}).intOption("--slots", 0), 4);
  EXPECT_EQ(parseCommandLine({"run", "--slots", "abc"}).intOption("--slots", 0), 0);
  EXPECT_EQ(parseCommandLine({"task", "benchmark", "--duration", "10s"}).intOption("--duration", 60), 10);
  EXPECT_EQ(parseCommandLine({"task", "benchmark", "--duration", "ten"}).intOption("--duration", 60), 60);
}

// A number is read from the start, exponent included, and text with no number gives 0.
// doubleOption returns the default only when the option is missing, so "x" gives 0.0, not 12.
TEST(ReadDouble, ReadsFromTheStartOrGivesZero) {
  EXPECT_DOUBLE_EQ(readDouble("12.5"), 12.5);
  EXPECT_DOUBLE_EQ(readDouble(" 3e1 m/s"), 30.0);
  EXPECT_DOUBLE_EQ(readDouble("-2"), -2.0);
  EXPECT_DOUBLE_EQ(readDouble("windy"), 0.0);
  EXPECT_DOUBLE_EQ(parseCommandLine({"task", "sweep"}).doubleOption("--wind-max", 12), 12.0);
  EXPECT_DOUBLE_EQ(parseCommandLine({"task", "sweep", "--wind-max", "x"}).doubleOption("--wind-max", 12), 0.0);
}

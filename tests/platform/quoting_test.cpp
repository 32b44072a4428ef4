/*
 * Checks quoteArgument and quoteForShell against tables of inputs and exact outputs. quoteArgument
 * quotes an argument that is empty or holds a space or tab, puts a backslash before each inner
 * quote and doubles backslashes that end up in front of a quote. quoteForShell also quotes text
 * holding &, <, >, ^ or |, leaves ; and $ bare, and returns an empty input unquoted.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

using tarnix::platform::quoteArgument;
using tarnix::platform::quoteForShell;

TEST(Quoting, QuoteArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\path\\file", "C:\\path\\file"},          // backslashes alone stay
      {"with space\\", "\"with space\\\\\""},       // trailing backslash doubled
      {"say \"hi\"", "\"say \\\"hi\\\"\""},          // quote gets a backslash
      {"a\\\"b", "\"a\\\\\\\"b\""},                  // 1 backslash before a quote: 3
      {"a\\\\ b", "\"a\\\\ b\""},                    // backslashes not before a quote stay
      {"end\\\\", "end\\\\"},                        // nothing to quote
      {"x y\\\\", "\"x y\\\\\\\\\""},                // two trailing backslashes: four
  };
  // A run of n backslashes before an inner quote becomes 2n+1, so one gives three. Before the
  // closing quote that quoting adds, n become 2n, so two become four.
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.in), c.out) << c.in;
}

TEST(Quoting, QuoteForShell) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"a&b", "\"a&b\""},
      {"a<b", "\"a<b\""},
      {"a>b", "\"a>b\""},
      {"a^b", "\"a^b\""},
      {"a|b", "\"a|b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\"", "\"x\\\"\""},
      {"semi;colon$", "semi;colon$"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteForShell(c.in), c.out) << c.in;
}

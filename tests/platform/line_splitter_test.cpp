// The task output's line splitting, as a table: every input is fed in blocks of several sizes,
// so lines and line ends cut across blocks are covered on every system.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/common/line_splitter.h"

using tarnix::platform::LineHandler;
using tarnix::platform::detail::LineSplitter;

namespace {

constexpr std::size_t kWhole = 0;  // the whole input as one block

std::vector<std::string> split(const std::string& input, std::size_t blockBytes) {
  std::vector<std::string> lines;
  const LineHandler handler = [&lines](const std::string& stream, const std::string& line) {
    EXPECT_EQ(stream, "stdout");
    lines.push_back(line);
  };
  LineSplitter splitter("stdout", handler);
  const std::size_t step = blockBytes == kWhole ? std::max<std::size_t>(input.size(), 1) : blockBytes;
  for (std::size_t at = 0; at < input.size(); at += step) {
    splitter.feed(input.data() + at, std::min(step, input.size() - at));
  }
  splitter.finish();
  return lines;
}

// Lines shown short: a long run of one character as "<count x c>".
std::string shown(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (line.size() > 40 && std::all_of(line.begin(), line.end(), [&](char c) { return c == line[0]; })) {
      text += "<" + std::to_string(line.size()) + " x " + line[0] + ">";
    } else {
      text += "[" + line + "]";
    }
  }
  return text;
}

}  // namespace

TEST(LineSplitter, LinesWhateverTheBlocks) {
  const std::string x65536(65536, 'x');
  const std::string x65537(65537, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"one line", "a\n", {"a"}},
      {"lines", "one\ntwo\nthree\n", {"one", "two", "three"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"CRLF and a last partial line", "a\r\nb", {"a", "b"}},
      {"a lone line feed is an empty line", "\n", {""}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"a CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"only one CR goes", "a\r\r\n", {"a\r"}},
      {"a last partial line keeps its CR", "a\r", {"a\r"}},
      {"a last partial line", "a\nb", {"a", "b"}},
      {"bytes pass unchanged", std::string("\xc3\xa9\0z\n", 5), {std::string("\xc3\xa9\0z", 4)}},
      {"65,536 bytes and the end: one line", x65536 + "\n", {x65536}},
      {"a 65,537-byte line without its end", x65537, {x65537}},
  };
  for (const auto& c : cases) {
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}, kWhole}) {
      EXPECT_EQ(shown(split(c.input, block)), shown(c.lines)) << c.name << ", blocks of " << block;
    }
  }
}

// A line longer than 65,536 bytes comes in pieces of at least 65,537 bytes, the last with the
// rest; where the cut falls depends on the blocks the bytes arrive in.
TEST(LineSplitter, LongLinesInPieces) {
  const std::string line(70000, 'x');
  struct Case {
    std::size_t block;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {1, {65537, 4463}},
      {4096, {69632, 368}},  // the 17th block takes the buffer past the bound
      {kWhole, {70000}},     // the whole line and its end in one block
  };
  for (const auto& c : cases) {
    const auto lines = split(line + "\nnext\n", c.block);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) sizes.push_back(lines[i].size());
    EXPECT_EQ(sizes, c.pieces) << "blocks of " << c.block;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "next") << "blocks of " << c.block;
  }
}

TEST(LineSplitter, AHandlerThatThrowsLosesOnlyItsLine) {
  std::vector<std::string> lines;
  const LineHandler handler = [&lines](const std::string&, const std::string& line) {
    if (line == "bad") throw std::runtime_error("refused");
    lines.push_back(line);
  };
  LineSplitter splitter("stderr", handler);
  const std::string input = "a\nbad\nb";
  splitter.feed(input.data(), input.size());
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

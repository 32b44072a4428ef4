// The names Windows would read as another file or a device: found on every system, refused
// only where Windows rewrites them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/names.h"

using namespace tarnix::platform;

namespace {

// Pairs a path, whose parts are separated by "/", with the exact message windowsNameProblem must
// return for it.
struct NameCase {
  std::string relative;
  std::string problem;  // the whole text, or "" for a path Windows keeps as written
};

// The offending part is named in the message, with "in" and the whole path added when the path has
// more than one part, as for "x./f". A device name is reported upper-cased and is refused even
// with an extension or a space before one: "nul.txt.keep" gives NUL and "prn .txt" gives PRN.
// Longer words such as "console" or "COM10" pass.
TEST(WindowsNames, EachRefusedPartIsNamedWithWhy) {
  // A name ending in a run of dots, or of dots and spaces such as "report. . .", still gets this
  // dot reason.
  const std::string dot = "Windows drops the dot at the end of a name, so it would name another file.";
  const std::string space = "Windows drops the space at the end of a name, so it would name another file.";
  // The tab in "x\ty." is written as \x09 inside the quoted name of the message.
  const std::vector<NameCase> cases = {
      {"trail.", "The name \"trail.\" cannot be used on Windows: " + dot},
      {"trail ", "The name \"trail \" cannot be used on Windows: " + space},
      {"trail....", "The name \"trail....\" cannot be used on Windows: " + dot},
      {"report. . .", "The name \"report. . .\" cannot be used on Windows: " + dot},
      {"x./f", "The name \"x.\" in \"x./f\" cannot be used on Windows: " + dot},
      {"a/b /c", "The name \"b \" in \"a/b /c\" cannot be used on Windows: " + space},
      {"CON", "The name \"CON\" cannot be used on Windows: CON is a device name reserved by Windows."},
      {"nul.txt", "The name \"nul.txt\" cannot be used on Windows: NUL is a device name reserved by Windows."},
      {"nul.txt.keep", "The name \"nul.txt.keep\" cannot be used on Windows: NUL is a device name reserved by Windows."},
      {"COM1", "The name \"COM1\" cannot be used on Windows: COM1 is a device name reserved by Windows."},
      {"lpt0.log", "The name \"lpt0.log\" cannot be used on Windows: LPT0 is a device name reserved by Windows."},
      {"AUX/f", "The name \"AUX\" in \"AUX/f\" cannot be used on Windows: AUX is a device name reserved by Windows."},
      {"Con.csv", "The name \"Con.csv\" cannot be used on Windows: CON is a device name reserved by Windows."},
      {"prn .txt", "The name \"prn .txt\" cannot be used on Windows: PRN is a device name reserved by Windows."},
      {"d/com\xc2\xb9", "The name \"com\xc2\xb9\" in \"d/com\xc2\xb9\" cannot be used on Windows: COM\xc2\xb9 is a device "
                        "name reserved by Windows."},
      {"Lpt\xc2\xb3.txt", "The name \"Lpt\xc2\xb3.txt\" cannot be used on Windows: LPT\xc2\xb3 is a device name "
                          "reserved by Windows."},
      {"x\ty.", "The name \"x\\x09y.\" cannot be used on Windows: " + dot},
      // Names Windows keeps as they are.
      {"trail", ""},
      {"a/.hidden/f.txt", ""},
      {"console", ""},
      {"CONSOLE.txt", ""},
      {"nulls/x", ""},
      {"COM10", ""},
      {"LPT", ""},
      {"com\xc2\xb2x", ""},
      {"com\xc2\xb4", ""},
      {" leading space", ""},
      {"über.csv", ""},
      {"Räume 2/über.csv", ""},
      {"", ""},
  };
  for (const NameCase& c : cases) {
    // The path is streamed on failure so the failing case can be told apart. The empty path
    // expects no problem as well.
    EXPECT_EQ(windowsNameProblem(c.relative), c.problem) << c.relative;
  }
}

// Here nameProblem reports nothing for names that windowsNameProblem refuses, so these
// expectations hold only where the Windows rules are not applied.
TEST(WindowsNames, OrdinaryNamesOnThisSystem) {
  for (const std::string name : {"trail.", "trail ", "x./f", "CON", "nul.txt", "COM1", "AUX/f", "Con.csv"}) {
    EXPECT_EQ(nameProblem(name), "") << name;
  }
}

}  // namespace

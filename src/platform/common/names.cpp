/*
 * Checks a "/"-separated relative path part by part for names Windows would not keep: a trailing
 * dot or space, or a reserved device name before the first dot. It returns a message naming the
 * first bad part, with control bytes escaped by printable. nameProblem runs the check only in
 * Windows builds and reports nothing elsewhere.
 */
#include "platform/names.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace tarnix::platform {
namespace {

// ASCII-only upper-casing with no locale involved.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only text is folded, so upperCase must already be upper case.
bool equalsIgnoringCase(std::string_view text, std::string_view upperCase) {
  if (text.size() != upperCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upperCase[i]) return false;
  }
  return true;
}

// A digit Windows accepts after COM and LPT: 0-9, or a superscript one, two or three (UTF-8).
bool isPortDigit(std::string_view text) {
  if (text.size() == 1) return text[0] >= '0' && text[0] <= '9';
  return text == "\xc2\xb9" || text == "\xc2\xb2" || text == "\xc2\xb3";
}

// The device a part names, or "" when none: what comes before its first dot, less the spaces
// at its end, is one of the reserved names.
std::string deviceOf(std::string_view part) {
  // Trace: "nul.txt" has stem "nul" and gives "NUL"; "con .log" loses the space after "con" and
  // gives "CON".
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kNames = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view name : kNames) {
    if (equalsIgnoringCase(stem, name)) return std::string(name);
  }
  // A port name needs a digit after the prefix: "COM" alone or "COM10" (two digits) names no
  // device.
  if (stem.size() >= 4 && (equalsIgnoringCase(stem.substr(0, 3), "COM") || equalsIgnoringCase(stem.substr(0, 3), "LPT")) &&
      isPortDigit(stem.substr(3))) {
    std::string name(stem);
    // Only the prefix is upper-cased and the digit is kept as written: "com1" gives "COM1".
    for (std::size_t i = 0; i < 3; ++i) name[i] = upper(name[i]);
    return name;
  }
  return {};
}

// Why Windows would not keep this one part, or "".
std::string partProblem(std::string_view part) {
  // Empty parts, such as those from "a//b" or a trailing slash, and dot parts are not flagged.
  if (part.empty() || part == "." || part == "..") return {};
  if (part.back() == '.') return "Windows drops the dot at the end of a name, so it would name another file";
  if (part.back() == ' ') return "Windows drops the space at the end of a name, so it would name another file";
  const std::string device = deviceOf(part);
  if (!device.empty()) return device + " is a device name reserved by Windows";
  return {};
}

}  // namespace

std::string windowsNameProblem(const std::string& relative) {
  // Using <= gives a path ending in "/" one empty final part. The loop ends once start passes the
  // size.
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view part = std::string_view(relative).substr(start, end - start);
    const std::string why = partProblem(part);
    if (!why.empty()) {
      const std::string named = "\"" + printable(part) + "\"";
      // The location is left out when the whole path is this single part.
      const std::string where = part.size() == relative.size() ? "" : " in \"" + printable(relative) + "\"";
      return "The name " + named + where + " cannot be used on Windows: " + why + ".";
    }
    start = end + 1;
  }
  return {};
}

std::string nameProblem(const std::string& relative) {
#ifdef _WIN32
  return windowsNameProblem(relative);
#else
  (void)relative;
  return {};
#endif
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes below 0x20 and 0x7f are written as \xNN (a tab becomes "\x09"); bytes of 0x80 and
    // above pass through unchanged.
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tarnix::platform

/*
 * Wraps text in double quotes when it is empty or holds a blank or quote; quoteForShell also
 * quotes for &<>^| but leaves empty text as it is.
 */
#include "platform/process.h"

namespace tarnix::platform {

std::string quoteArgument(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string::npos) return text;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // n backslashes before a quote become 2n+1: the doubled ones stand for themselves and the
      // last escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string quoteForShell(const std::string& text) {
  if (text.empty()) return text;
  if (text.find_first_of("\t \"&<>^|") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tarnix::platform

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnix {

// White space as the C locale knows it: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The letter lowered when it is one of A-Z; every other byte (UTF-8 included) as it is.
inline char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered and every other byte as it is (as the C locale lowers).
inline std::string lower(std::string text) {
  for (char& c : text) c = lowerChar(c);
  return text;
}

// The text without white space at either end.
inline std::string trimSpace(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpaceChar(text[begin])) ++begin;
  while (end > begin && isSpaceChar(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A signed decimal number at the start of the text (after white space): an optional "-" and
// digits; what follows is ignored. No value without a digit or beyond 64 bits.
std::optional<std::int64_t> readLeadingInteger(const std::string& text);
// A decimal floating-point number at the start of the text (after white space); 0 when none.
double readLeadingDouble(const std::string& text);

}  // namespace tarnix

/*
 * Reads a number at the start of a text, after C-locale white space, and ignores what follows;
 * std::from_chars does the conversion, so no locale is involved.
 */
#include "config/text.h"

#include <charconv>

namespace tarnix {

std::optional<std::int64_t> readLeadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isSpaceChar(text[i])) ++i;
  std::size_t start = i;
  // Only "-" is accepted as a sign, so "+5" gives no value; the sign stays inside the range handed
  // to from_chars.
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
  (void)ptr;
  // A number beyond 64 bits makes from_chars report an error, which gives no value.
  if (ec != std::errc()) return std::nullopt;
  return value;
}

double readLeadingDouble(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isSpaceChar(text[i])) ++i;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading "+", so it is skipped here: "+2.5" reads as 2.5.
  if (first < last && *first == '+') ++first;
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  (void)ptr;
  // No number, or one out of range for double, gives 0.
  if (ec != std::errc()) return 0;
  return value;
}

}  // namespace tarnix

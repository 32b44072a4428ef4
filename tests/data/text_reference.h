#pragma once

// Line statistics counted line by line with getline, as the rules say them: the reference
// that the streaming counter is held against (tests and the fuzz target).

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "data/file_kinds.h"

namespace tarnix::test {

struct ReferenceStatistics {
  std::uint64_t lines = 0;
  bool truncated = false;
  std::string head;
  bool hasColumns = false;
  std::vector<std::string> columns;
};

inline ReferenceStatistics referenceStatistics(const std::string& text, bool table, char delimiter,
                                               std::uint64_t budget) {
  ReferenceStatistics r;
  std::istringstream in(text);
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (r.lines == 0 && table) {
      r.hasColumns = true;
      std::istringstream fields(line);
      std::string field;
      while (r.columns.size() < data::kMaxColumns && std::getline(fields, field, delimiter)) {
        r.columns.push_back(data::cleanText(field.substr(0, data::kColumnBytes)));
      }
    }
    if (!table && r.lines <= 5 && r.head.size() <= 499) r.head += data::cleanText(line.substr(0, 160)) + "\n";
    ++r.lines;
    total += line.size() + 1;
    if (total > budget) {
      r.truncated = true;
      break;
    }
  }
  return r;
}

}  // namespace tarnix::test

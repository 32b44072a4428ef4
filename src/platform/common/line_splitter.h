#pragma once

// A task's output cut into lines, the same on every system: the bytes of one stream arrive in
// blocks of any size and leave as lines for a LineHandler.

#include <cstddef>
#include <string>

#include "platform/process.h"

namespace tarnix::platform::detail {

// A line ends at a line feed; the line feed and one carriage return before it are not part of
// the line. A pending line that reaches kLongLineBytes without its end is handed over as it is
// (so a stream's buffer stays near kLongLineBytes plus one block), and finish() hands over a last
// line that has no end. A handler that throws loses its line, never the stream.
class LineSplitter {
 public:
  static constexpr std::size_t kLongLineBytes = 65537;

  // The handler is called with stream as the stream name; it must outlive the splitter.
  LineSplitter(std::string stream, const LineHandler& onLine);

  void feed(const char* data, std::size_t size);
  void finish();

 private:
  void deliver(const std::string& line);

  const std::string stream_;
  const LineHandler& onLine_;
  std::string pending_;
  std::string line_;
};

}  // namespace tarnix::platform::detail

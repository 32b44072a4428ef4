#pragma once

#include <string>

namespace tarnix {

// Process-wide logger: one line per event to standard error and, when set,
// appended to a log file that is rotated to ".1" at 10 MiB.
class Log {
 public:
  enum Level { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

  static void debug(const std::string& message) { write(DEBUG, message); }
  static void info(const std::string& message) { write(INFO, message); }
  static void warn(const std::string& message) { write(WARN, message); }
  static void error(const std::string& message) { write(ERROR, message); }

  static void write(Level level, const std::string& message);
  static void setThreshold(Level level);
  static Level threshold();
  static void setFile(const std::string& path);

  // The line as written, without its line feed, for a given time (seconds since the epoch).
  // Control characters of the message are written out (a line feed as "\n", ESC as "\x1b").
  static std::string formatLine(long long epochSeconds, Level level, const std::string& message);

  static constexpr long long kRotateBytes = 10485760;
  static constexpr int kRotateCheckEvery = 500;
};

}  // namespace tarnix

#include "log/log.h"
#include "platform/utf8_path.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tarnix {
namespace {

struct LogState {
  std::atomic<int> threshold{Log::INFO};
  std::string path;
  std::ofstream file;
  int lineCounter = 0;
  std::mutex lock;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

const char* label(Log::Level level) {
  switch (level) {
    case Log::DEBUG: return "DEBUG";
    case Log::INFO: return "INFO ";
    case Log::WARN: return "WARN ";
    case Log::ERROR: return "ERROR";
  }
  return "ERROR";
}

// Called with the lock held and a non-empty path.
void rotationCheck(LogState& s) {
  std::error_code ec;
  auto size = std::filesystem::file_size(platform::pathFromUtf8(s.path), ec);
  if (ec || size < static_cast<std::uintmax_t>(Log::kRotateBytes)) return;
  if (s.file.is_open()) s.file.close();
  std::filesystem::rename(platform::pathFromUtf8(s.path), platform::pathFromUtf8(s.path + ".1"), ec);
  s.file.clear();
  s.file.open(platform::pathFromUtf8(s.path), std::ios::out | std::ios::app | std::ios::binary);
}

// Appends the message with every control character written out, so that text from outside
// (job names, task output, server messages) can neither start a line of its own nor send
// escape sequences to a terminal: C0 controls and DEL as \n, \r, \t or \xNN, and the C1
// controls of UTF-8 (U+0080..U+009F) as \u00NN.
void appendEscaped(std::string& line, const std::string& message) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if (byte == 0xC2 && i + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        line += "\\u00";
        line += kHex[next >> 4];
        line += kHex[next & 0x0F];
        ++i;
        continue;
      }
    }
    if (byte >= 0x20 && byte != 0x7F) {
      line += static_cast<char>(byte);
    } else if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else if (byte == '\t') {
      line += "\\t";
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0F];
    }
  }
}

}  // namespace

std::string Log::formatLine(long long epochSeconds, Level level, const std::string& message) {
  // The calendar of <chrono> rather than gmtime_r, which not every C library has.
  using namespace std::chrono;
  const sys_seconds at{seconds{epochSeconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{at - day};
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string line;
  line.reserve(32 + message.size());
  line += stamp;
  line += ' ';
  line += label(level);
  line += ' ';
  appendEscaped(line, message);
  return line;
}

void Log::write(Level level, const std::string& message) {
  LogState& s = state();
  if (level < s.threshold.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(s.lock);
  std::string line = formatLine(static_cast<long long>(std::time(nullptr)), level, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (s.file.is_open()) {
    s.file.write(line.data(), static_cast<std::streamsize>(line.size()));
    s.file.flush();
    ++s.lineCounter;
    if (s.lineCounter % kRotateCheckEvery == 0) rotationCheck(s);
  }
}

void Log::setThreshold(Level level) { state().threshold.store(level); }

Log::Level Log::threshold() { return static_cast<Level>(state().threshold.load()); }

void Log::setFile(const std::string& path) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.file.is_open()) s.file.close();
  s.path = path;
  s.lineCounter = 0;  // the rotation check counts the lines written to this file
  if (path.empty()) return;
  rotationCheck(s);
  if (!s.file.is_open()) {
    s.file.clear();
    s.file.open(platform::pathFromUtf8(path), std::ios::out | std::ios::app | std::ios::binary);
  }
}

}  // namespace tarnix

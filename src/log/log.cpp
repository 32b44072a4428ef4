#include "log/log.h"

#include <atomic>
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
  auto size = std::filesystem::file_size(s.path, ec);
  if (ec || size < static_cast<std::uintmax_t>(Log::kRotateBytes)) return;
  if (s.file.is_open()) s.file.close();
  std::filesystem::rename(s.path, s.path + ".1", ec);
  s.file.clear();
  s.file.open(s.path, std::ios::out | std::ios::app | std::ios::binary);
}

}  // namespace

std::string Log::formatLine(long long epochSeconds, Level level, const std::string& message) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line;
  line.reserve(32 + message.size());
  line += stamp;
  line += ' ';
  line += label(level);
  line += ' ';
  line += message;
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
  if (path.empty()) return;
  rotationCheck(s);
  if (!s.file.is_open()) {
    s.file.clear();
    s.file.open(path, std::ios::out | std::ios::app | std::ios::binary);
  }
}

}  // namespace tarnix

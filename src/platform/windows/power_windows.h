#pragma once

// Keeping the machine awake and reading how long it was suspended, on Windows.

#include <windows.h>

#include <cstdint>
#include <string>

namespace tarnix::platform {

// Holds or releases the system-required request (thread execution state and
// a power request). Status: "off", "on", or why holding failed.
class KeepAwake {
 public:
  KeepAwake() = default;
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  void set(bool want);
  bool held() const { return held_; }
  const std::string& status() const { return status_; }

 private:
  bool held_ = false;
  std::string status_ = "off";
};

// Seconds the machine has spent suspended since it started; 0 when unknown.
std::uint64_t suspendedSeconds();

namespace windows {
// From the unbiased interrupt time (100 ns, suspended periods not counted)
// and the tick count (ms, suspended periods counted).
std::uint64_t suspendedSecondsFrom(std::uint64_t unbiased100ns, std::uint64_t tickMilliseconds);
}  // namespace windows

}  // namespace tarnix::platform

/*
 * Keeps the machine awake on request by setting the calling thread's execution state and one
 * process-wide power request, and works out suspended time from two clocks. The power request is
 * created lazily under a lock, never closed, and shared by every KeepAwake.
 */
#include "platform/windows/power_windows.h"

#include <mutex>

namespace tarnix::platform {
namespace {

const wchar_t kReason[] = L"Tarnix worker: ready to run tasks (Worker settings: Keep this machine awake)";

// The process-wide power request: created on first use and kept; null when creation failed.
HANDLE powerRequest = nullptr;
std::mutex powerRequestLock;

HANDLE existingPowerRequest() {
  std::lock_guard<std::mutex> guard(powerRequestLock);
  return powerRequest;
}

// Checks again under the lock, so two threads that both saw no request still create only one.
HANDLE createPowerRequest() {
  std::lock_guard<std::mutex> guard(powerRequestLock);
  if (powerRequest) return powerRequest;
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = const_cast<wchar_t*>(kReason);
  HANDLE h = PowerCreateRequest(&context);
  if (h != INVALID_HANDLE_VALUE && h != nullptr) powerRequest = h;
  return powerRequest;
}

}  // namespace

KeepAwake::~KeepAwake() {
  if (held_) set(false);
}

void KeepAwake::set(bool want) {
  // Repeats are skipped, but set(true) while already held with a failed status passes this check
  // because status_ is not "on", so calling it again retries.
  if (want == held_ && (!want || status_ == "on")) return;
  held_ = want;
  if (!want) {
    SetThreadExecutionState(ES_CONTINUOUS);
    if (HANDLE request = existingPowerRequest()) {
      PowerClearRequest(request, PowerRequestSystemRequired);
      PowerClearRequest(request, PowerRequestExecutionRequired);
    }
    status_ = "off";
    return;
  }
  bool ok = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
  HANDLE request = existingPowerRequest();
  if (!request) request = createPowerRequest();
  if (request) {
    // Either mechanism succeeding counts as "on"; the result of the execution-required request is
    // not checked.
    ok = PowerSetRequest(request, PowerRequestSystemRequired) || ok;
    PowerSetRequest(request, PowerRequestExecutionRequired);
  }
  status_ = ok ? "on" : "unavailable: Windows refused to keep the machine awake";
}

namespace windows {
std::uint64_t suspendedSecondsFrom(std::uint64_t unbiased100ns, std::uint64_t tickMilliseconds) {
  // Example: 36,000,000,000 units is 3,600,000 ms awake; with a tick count of 3,660,000 that gives
  // 60 s. A tick count not above the awake time gives 0 instead of wrapping around.
  std::uint64_t awakeMilliseconds = unbiased100ns / 10000;
  return tickMilliseconds > awakeMilliseconds ? (tickMilliseconds - awakeMilliseconds) / 1000 : 0;
}
}  // namespace windows

std::uint64_t suspendedSeconds() {
  ULONGLONG unbiased = 0;
  if (!QueryUnbiasedInterruptTime(&unbiased)) return 0;
  return windows::suspendedSecondsFrom(unbiased, GetTickCount64());
}

}  // namespace tarnix::platform

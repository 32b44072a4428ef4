// Sleep on Windows: the suspended time from the unbiased interrupt time against the tick count,
// and the keep-awake request through the thread execution state and a power request.

#include <windows.h>

#include <memory>
#include <string>

#include "platform/power.h"

namespace tarnix::platform {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The process-wide power request: created on first use, kept until the process ends.
HANDLE powerRequest = nullptr;

class PowerRequestInhibitor final : public SleepInhibitor {
 public:
  explicit PowerRequestInhibitor(std::string reason) : reason_(wide(reason)) {}
  ~PowerRequestInhibitor() override { release(); }

  std::string take() override {
    bool ok = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    if (!powerRequest) {
      REASON_CONTEXT context{};
      context.Version = POWER_REQUEST_CONTEXT_VERSION;
      context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
      context.Reason.SimpleReasonString = reason_.data();
      HANDLE handle = PowerCreateRequest(&context);
      if (handle != INVALID_HANDLE_VALUE && handle != nullptr) powerRequest = handle;
    }
    if (powerRequest) {
      ok = PowerSetRequest(powerRequest, PowerRequestSystemRequired) || ok;
      PowerSetRequest(powerRequest, PowerRequestExecutionRequired);
    }
    taken_ = true;
    return ok ? "on" : "unavailable: Windows refused to keep the machine awake";
  }

  void release() override {
    if (!taken_) return;
    taken_ = false;
    SetThreadExecutionState(ES_CONTINUOUS);
    if (powerRequest) {
      PowerClearRequest(powerRequest, PowerRequestSystemRequired);
      PowerClearRequest(powerRequest, PowerRequestExecutionRequired);
    }
  }

 private:
  std::wstring reason_;
  bool taken_ = false;
};

}  // namespace

std::uint64_t suspendedSeconds() {
  ULONGLONG unbiased = 0;  // 100 ns units, suspended periods not counted
  if (!QueryUnbiasedInterruptTime(&unbiased)) return 0;
  const ULONGLONG ticks = GetTickCount64();  // milliseconds, suspended periods counted
  const ULONGLONG awakeMs = unbiased / 10000;
  return ticks > awakeMs ? (ticks - awakeMs) / 1000 : 0;
}

std::unique_ptr<SleepInhibitor> makeSleepInhibitor(const std::string& reason) {
  return std::make_unique<PowerRequestInhibitor>(reason);
}

}  // namespace tarnix::platform

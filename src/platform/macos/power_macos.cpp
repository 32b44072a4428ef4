// Sleep on macOS: the suspended time from the continuous and the absolute clocks. Holding the
// machine awake is not offered here yet.

#include <mach/mach_time.h>

#include <memory>
#include <string>

#include "platform/power.h"

namespace tarnix::platform {
namespace {

class NoInhibitor final : public SleepInhibitor {
 public:
  std::string take() override { return "unavailable: keeping the machine awake is not supported on macOS yet"; }
  void release() override {}
};

}  // namespace

std::uint64_t suspendedSeconds() {
  mach_timebase_info_data_t base{};
  if (mach_timebase_info(&base) != KERN_SUCCESS || base.denom == 0) return 0;
  const std::uint64_t continuous = mach_continuous_time();
  const std::uint64_t absolute = mach_absolute_time();
  if (continuous <= absolute) return 0;
  const long double ns = static_cast<long double>(continuous - absolute) * base.numer / base.denom;
  return static_cast<std::uint64_t>(ns / 1e9L);
}

std::unique_ptr<SleepInhibitor> makeSleepInhibitor(const std::string&) { return std::make_unique<NoInhibitor>(); }

}  // namespace tarnix::platform

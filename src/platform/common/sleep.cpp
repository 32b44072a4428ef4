/*
 * Sleeps for the duration unless the stop token asks first, handing the wait to a Sleeper.
 */
#include "platform/system.h"

namespace tarnix::platform {

bool sleepUnlessStopped(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  return Sleeper().sleep(stop, duration);
}

}  // namespace tarnix::platform

// Calendar times from the platform, in UTC and in the machine's time zone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/system.h"

namespace tarnix {
namespace {

std::string stamp(const std::tm& tm) {
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

TEST(CalendarTime, UtcAndLocal) {
  EXPECT_EQ(stamp(platform::utcTime(0)), "1970-01-01T00:00:00");
  EXPECT_EQ(stamp(platform::utcTime(1709251199)), "2024-02-29T23:59:59");

  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  EXPECT_EQ(stamp(platform::localTime(1709251199)), "2024-03-01T01:59:59");
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tarnix

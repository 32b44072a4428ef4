#pragma once

// The Windows reading of the operating system's name and version, on its own
// for tests. Internal to the platform library and its Windows tests.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/machine.h"

namespace tarnix::platform::windows {

// From the values under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion:
// a "Windows 10" product name on build 22000 or later is Windows 11 (the
// registry was never changed); version "DisplayVersion (build N)", kernel
// "N.UBR"; an empty name reads "Windows".
OsRelease osReleaseFromRegistryValues(std::string productName, std::string build, std::string displayVersion,
                                      std::optional<std::uint32_t> ubr);

}  // namespace tarnix::platform::windows

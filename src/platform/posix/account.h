#pragma once

#include <string>

namespace tarnix::platform::posix {

// The user name of the effective user id; the number when it has no name.
std::string accountName();

}  // namespace tarnix::platform::posix

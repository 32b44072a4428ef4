#pragma once

#include <string>

namespace tarnix::cli {

// The text of "tarnix-worker help", with the default configuration path filled in.
std::string helpText(const std::string& defaultConfigPath);

}  // namespace tarnix::cli

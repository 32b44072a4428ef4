#pragma once

// The service definitions for systemd and launchd, made from a service plan.

#include <string>

#include "platform/service_ops.h"

namespace tarnix {

using platform::ServicePlan;

// The unit file /etc/systemd/system/NAME.service.
std::string systemdUnitText(const ServicePlan& plan);
// The launchd property list.
std::string launchdPlistText(const ServicePlan& plan);
// The text in double quotes, with a backslash before every double quote and backslash inside.
std::string systemdQuote(const std::string& text);
// "&", "<", ">" and the double quote written as XML entities; nothing else changed.
std::string xmlEscape(const std::string& text);

}  // namespace tarnix

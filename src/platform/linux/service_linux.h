#pragma once

// What the Linux service operations read back from a systemd unit and what they check before a
// unit is written; the unit's text itself is made by the service library (systemdUnitText).

#include <optional>
#include <string>
#include <vector>

#include "platform/service_ops.h"

namespace tarnix::platform::systemd {

// The words of the unit's ExecStart line, read back exactly as the installer writes them: the
// program first (in double quotes with "\\" and "\"" inside, or a bare word, "%%" for "%"), then
// the arguments (bare or quoted words, "%%" for "%" and "$$" for "$"), one space apart. No value
// when the unit has no such line, has more than one, continues a line with a backslash, or holds
// anything else (a single "%" or "$", a bare word with a quote or backslash, an exec prefix on a
// quoted program, other spacing): such a unit is never taken for one of this program's.
std::optional<std::vector<std::string>> execStartWords(const std::string& unitText);

// Why the plan's values cannot go into a unit file, as a sentence for the user that names the
// value; empty when they can. Refused: a control character (bytes below 32 and 127) in any value,
// a data folder that is not a full path, and a program path that systemd would not run as written
// (quotes, backslashes, a folder whose name ends in white space).
[[nodiscard]] std::string unitValuesProblem(const ServicePlan& plan);

// Why the folder is not the worker's own, so that it must not be handed to the service's account
// ("it is shared by the accounts of this machine", "it holds NAME, which is not the worker's", it
// cannot be opened or read); empty when it holds only what the worker makes there (the program
// under programName or its own name, its ".old" and ".new" copies, "updates", "config", data
// folders and logs). A link at folder itself is not followed.
[[nodiscard]] std::string notWorkersOwn(const std::string& folder, const std::string& programName);

}  // namespace tarnix::platform::systemd

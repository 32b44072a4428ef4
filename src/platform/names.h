#pragma once

// Names that Windows would not keep as they are written. Windows drops the dots and spaces at
// the end of a path's part and takes the reserved device names (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9 and the forms with a superscript digit, with any extension, in any case) for devices,
// so such a part names another file than it says, or a device. Elsewhere these are ordinary
// names.

#include <string>
#include <string_view>

namespace tarnix::platform {

// Why the "/"-separated relative path (from the server or a task) would name another file or a
// device on Windows: a text that names the first such part and why, or "" when every part is
// kept as written. Checked on every system; nameProblem applies it.
std::string windowsNameProblem(const std::string& relative);

// A name or text from outside as it may appear in a message or a log line: control bytes spelled
// out as \xNN, everything else as it is.
std::string printable(std::string_view text);

// windowsNameProblem on Windows; "" on the other systems, where these names are ordinary.
std::string nameProblem(const std::string& relative);

}  // namespace tarnix::platform

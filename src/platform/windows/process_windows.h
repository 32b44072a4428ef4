#pragma once

// The pieces of runChild and captureCommand on Windows that tests check on
// their own. Internal to the platform library and its Windows tests.

#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnix::platform::windows {

using EnvironmentEntries = std::vector<std::pair<std::wstring, std::wstring>>;

// The entries of an environment block as GetEnvironmentStringsW gives it: each
// split at the first "=" after its first character (so "=C:=C:\x" keeps its
// name "=C:"); entries without such "=" are skipped.
EnvironmentEntries parseEnvironmentBlock(const wchar_t* block);

// The child's environment: the inherited entries with the given variables
// added or replacing them. Names are compared without regard to case, as
// Windows does, so a variable replaces an inherited one whose name differs
// only in case (and takes its spelling). Sorted by name without regard to
// case, as CreateProcess expects.
EnvironmentEntries mergeEnvironment(const EnvironmentEntries& inherited,
                                    const std::map<std::string, std::string>& variables);

// "NAME=VALUE\0" for each entry and one more "\0".
std::wstring environmentBlock(const EnvironmentEntries& entries);

// A program that Windows runs through the command interpreter.
bool isBatchFile(const std::string& path);

// The command line that starts a batch file through cmd.exe, each argument
// in double quotes. Empty when an argument holds a character the command
// interpreter would act on even inside quotes (", %, line ends), or when the
// path itself does: such a line cannot be built safely.
std::wstring batchCommandLine(const std::wstring& interpreter, const std::string& batchPath,
                              const std::vector<std::string>& arguments);

}  // namespace tarnix::platform::windows

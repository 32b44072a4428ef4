// The name by which messages tell the user to run this program again.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/system.h"
#include "platform/utf8_path.h"

namespace tarnix::platform {

std::string commandName() {
#ifdef _WIN32
  const std::filesystem::path program = pathFromUtf8(executablePath());
  if (program.empty()) return programFileName();
  const std::string file = utf8FromPath(program.filename());
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (!error && std::filesystem::equivalent(program.parent_path(), here, error)) return ".\\" + file;
  return file;
#else
  return "tarnix-worker";
#endif
}

}  // namespace tarnix::platform

// libFuzzer target: the worker's configuration file. Any text is read as the defaults and what
// can be used, or refused with a message (std::runtime_error, nothing else); what was read writes
// back to a file that reads again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (tarnix::fuzz::quietLog(), true);
  (void)quiet;
  const std::string folder = tarnix::fuzz::scratchFolder("config");
  const std::string path = folder + "/config.json";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarnix::WorkerConfig config;
  try {
    config = tarnix::readConfig(path);
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()).empty()) std::abort();
    return 0;
  }
  const std::string first = folder + "/first.json";
  const std::string second = folder + "/second.json";
  tarnix::writeConfig(config, first);
  tarnix::writeConfig(tarnix::readConfig(first), second);
  if (fileText(first) != fileText(second)) std::abort();
  return 0;
}

// libFuzzer target: image headers of any bytes. Built and run by `make fuzz` (clang).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/file_kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int32_t width = 0, height = 0;
  const bool found = tarnix::data::imageSize(data, size, width, height);
  std::int32_t width2 = 0, height2 = 0;
  const std::string copy(reinterpret_cast<const char*>(data), size);
  if (tarnix::data::imageSize(copy, width2, height2) != found) std::abort();
  if (found && (width != width2 || height != height2)) std::abort();
  return 0;
}

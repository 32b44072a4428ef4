// Linked into the release program only: definitions of C library functions newer than the
// oldest C library the program runs on (glibc 2.35), for code that is linked in statically
// (the C++ runtime's std::random_device calls arc4random, new in glibc 2.36). The program's
// own definition is used instead of the C library's, so no newer symbol version is needed.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  // getrandom (glibc 2.25) blocks only until the kernel's pool is first initialised.
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) std::abort();
  }
  return value;
}

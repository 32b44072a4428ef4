// Runs one program through runChild and waits for it: a stand-in for a worker
// that is killed while a task runs. With "--restart-into PROGRAM ARGS..." it opens a file
// without close-on-exec, as the log does, and becomes PROGRAM through restartSelf.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "--restart-into") == 0 && argc >= 3) {
    std::FILE* kept = std::fopen("/dev/null", "w");
    if (!kept) return 3;
    tarnix::platform::restartSelf(argv[2], std::vector<std::string>(argv + 2, argv + argc));
    return 4;
  }
  tarnix::platform::ChildOptions options;
  options.program = argv[1];
  for (int i = 2; i < argc; ++i) options.arguments.push_back(argv[i]);
  tarnix::platform::CancelFlag cancel{false};
  auto result = tarnix::platform::runChild(options, [](const std::string&, const std::string&) {}, cancel);
  return result.started ? result.exitCode : 127;
}

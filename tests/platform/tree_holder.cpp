// Runs one program through runChild and waits for it: a stand-in for a worker
// that is killed while a task runs.

#include <atomic>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tarnix::platform::ChildOptions options;
  options.program = argv[1];
  for (int i = 2; i < argc; ++i) options.arguments.push_back(argv[i]);
  std::atomic<bool> cancel{false};
  auto result = tarnix::platform::runChild(options, [](const std::string&, const std::string&) {}, cancel);
  return result.started ? result.exitCode : 127;
}

/*
 * Builds a temporary folder of shell-script programs and makes it the only PATH entry while the
 * object lives. On destruction it restores the previous PATH, or unsets PATH if there was none.
 */
#include "fake_tools.h"

#include <cstdlib>

namespace tarnix::test {

FakeTools::FakeTools() {
  const char* p = std::getenv("PATH");
  hadPath_ = p != nullptr;
  if (p) savedPath_ = p;
  setenv("PATH", dir_.path().c_str(), 1);
}

FakeTools::~FakeTools() {
  if (hadPath_) setenv("PATH", savedPath_.c_str(), 1);
  else unsetenv("PATH");
}

std::string FakeTools::addFile(const std::string& name, const std::string& content) {
  std::string file = dir_.file(name);
  writeFile(file, content);
  return file;
}

void FakeTools::add(const std::string& name, const std::string& output, int exitCode) {
  std::string data = addFile(name + ".out", output);
  // The script calls cat by absolute path because PATH holds only the fake folder. The text it
  // prints is kept in a sibling .out file.
  writeScript(dir_.file(name), "#!/bin/sh\n/bin/cat '" + data + "'\nexit " + std::to_string(exitCode) + "\n");
}

void FakeTools::addScript(const std::string& name, const std::string& body) {
  writeScript(dir_.file(name), "#!/bin/sh\n" + body + "\n");
}

}  // namespace tarnix::test

#include <stdlib.h>
#include <unistd.h>

#include "child_contract.h"

namespace tarnix::test {

ScopedStandardInput::ScopedStandardInput(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return;
  if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  close(fds[1]);
  saved_ = dup(0);
  replaced_ = saved_ >= 0 && dup2(fds[0], 0) == 0;
  close(fds[0]);
  if (!replaced_ && saved_ >= 0) close(static_cast<int>(saved_));
}

ScopedStandardInput::~ScopedStandardInput() {
  if (!replaced_) return;
  dup2(static_cast<int>(saved_), 0);
  close(static_cast<int>(saved_));
}

void setInheritedVariable(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

bool childReadsWorkersStandardInput() { return false; }

}  // namespace tarnix::test

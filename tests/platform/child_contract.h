#pragma once

// What the child-process contract tests need of each system, one file per system
// (child_contract_posix.cpp, windows/child_contract_windows.cpp).

#include <cstdint>
#include <string>

namespace tarnix::test {

// For its scope, this process's standard input is a pipe that holds text and then ends.
class ScopedStandardInput {
 public:
  explicit ScopedStandardInput(const std::string& text);
  ~ScopedStandardInput();
  ScopedStandardInput(const ScopedStandardInput&) = delete;
  ScopedStandardInput& operator=(const ScopedStandardInput&) = delete;

 private:
  std::intptr_t saved_ = 0;
  bool replaced_ = false;
};

// Sets a variable of this process's environment (the one a child inherits).
void setInheritedVariable(const std::string& name, const std::string& value);

// Whether a child reads the worker's standard input (else the null device).
bool childReadsWorkersStandardInput();

}  // namespace tarnix::test

/*
 * Windows side of the child test contract. ScopedStandardInput writes the text into an anonymous
 * pipe and closes the write end, so readers reach end of input after the text. It then installs
 * the read end as this process's standard input. Its destructor puts the saved handle back and
 * closes the pipe. setInheritedVariable sets the variable in this process's own environment.
 */
#include <windows.h>

#include "../child_contract.h"

namespace tarnix::test {

ScopedStandardInput::ScopedStandardInput(const std::string& text) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return;
  DWORD written = 0;
  const bool ok = WriteFile(writeEnd, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return;
  }
  saved_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
  replaced_ = SetStdHandle(STD_INPUT_HANDLE, readEnd) != 0;
  if (!replaced_) CloseHandle(readEnd);
}

ScopedStandardInput::~ScopedStandardInput() {
  if (!replaced_) return;
  HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(pipe);
}

void setInheritedVariable(const std::string& name, const std::string& value) {
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

bool childReadsWorkersStandardInput() { return true; }

}  // namespace tarnix::test

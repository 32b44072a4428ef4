#pragma once

// Helpers shared by the Windows platform files: UTF-8 texts at the project's
// side, UTF-16 at the Windows API, owned handles and Windows' error texts.

#include <windows.h>

#include <filesystem>
#include <string>

namespace tarnix::platform::windows {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
std::string narrow(const wchar_t* utf16, size_t length);

std::filesystem::path toPath(const std::string& utf8);
std::string fromPath(const std::filesystem::path& path);

// An environment variable as UTF-8; empty when unset.
std::string environmentVariable(const char* name);

// " (" + code + ": " + Windows' text for it + ")", the text without its
// trailing line ends and periods.
std::string errorDetails(DWORD code);
// The text alone, for messages that end with the system's message.
std::string errorText(DWORD code);

// The handle closed when the object goes (INVALID_HANDLE_VALUE and null are "none").
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tarnix::platform::windows

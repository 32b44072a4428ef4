/*
 * Converts between the UTF-8 text used on the project's side and the UTF-16 text the Windows API
 * takes, and builds path, environment-variable and system-error helpers on top of that. Each
 * conversion first asks the API how long the result will be, then converts into a buffer of
 * exactly that size.
 */
#include "platform/windows/text_windows.h"

#include <vector>

namespace tarnix::platform::windows {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // Called with no output buffer, this returns the number of UTF-16 units needed; zero means the
  // call failed.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) {
    // Not UTF-8: each byte as its own character, so that nothing is lost silently.
    return std::wstring(utf8.begin(), utf8.end());
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* utf16, size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  // A failed conversion gives an empty string rather than a partial one.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const std::wstring& utf16) { return narrow(utf16.data(), utf16.size()); }

std::filesystem::path toPath(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

std::string fromPath(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::string environmentVariable(const char* name) {
  std::wstring wname = widen(name);
  // With no buffer, the call returns the size needed including the terminating null, or 0 when the
  // variable is unset, so an unset variable and a failure both give an empty string.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the null; a result as large as the buffer means the
  // value grew between the two calls, and that case also gives an empty string.
  if (got == 0 || got >= n) return {};
  value.resize(got);
  return narrow(value);
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the cast pointer, so it must be released with LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = narrow(buffer, n);
  if (buffer) LocalFree(buffer);
  // Stripping the trailing line break and period lets the text sit mid-sentence, for example
  // inside errorDetails' parentheses.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code with no system message still gives readable text, for example "error 1234".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string errorDetails(DWORD code) {
  return " (" + std::to_string(code) + ": " + errorText(code) + ")";
}

}  // namespace tarnix::platform::windows

/*
 * Locates the Windows worker and wine, and builds wine command lines that run the worker with
 * wine's error lines kept on. It also turns Linux paths and addresses into the forms the Windows
 * program reads. It compares the worker's CSV output with the Linux build's, allowing a last-digit
 * difference in numbers. readPairing turns the development server's printed lines into what a pair
 * command needs.
 */
#include "wine_worker.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tarnix::wine {

namespace {

// Walks PATH split on ':' and returns the first entry holding a regular file of that name; an
// empty entry stands for the current folder. Returns empty when PATH is unset or nothing matches.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  // getline gives no empty last part after a final separator, so "a\nb\n" gives {"a","b"}. The
  // '\r' is dropped so CRLF lines compare equal to LF lines.
  while (std::getline(in, part, separator)) {
    if (!part.empty() && part.back() == '\r') part.pop_back();
    parts.push_back(part);
  }
  return parts;
}

// Decimal places printed in a number text; -1 when it is not a plain number.
int decimals(const std::string& text) {
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // strtod must consume the whole text. "1.250e3" gives mantissa "1.250" and so 3; "12" gives 0;
  // "abc" and "" give -1.
  if (text.empty() || end != text.c_str() + text.size()) return -1;
  const auto e = text.find_first_of("eE");
  const std::string mantissa = text.substr(0, e);
  const auto dot = mantissa.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(mantissa.size() - dot - 1);
}

bool sameField(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const int da = decimals(a), db = decimals(b);
  // Both texts must be plain numbers with the same decimal count and no exponent in a; otherwise
  // only exact equality counts.
  if (da < 0 || da != db || a.find_first_of("eE") != std::string::npos) return false;
  const double unit = std::pow(10.0, -da);
  // "0.125" against "0.124": unit 0.001 and difference 0.001, so they match. The 1.000001 factor
  // absorbs binary rounding in the subtraction.
  return std::fabs(std::strtod(a.c_str(), nullptr) - std::strtod(b.c_str(), nullptr)) <= unit * 1.000001;
}

// Wine's own error lines go to the program's standard error with the worker's, so that a test
// that fails shows what both said (its other channels stay quiet).
void withWineErrors(test::ProcessOptions& options) {
  // A WINEDEBUG the caller already chose is kept.
  if (options.env.count("WINEDEBUG") == 0) options.env["WINEDEBUG"] = "-all,err+all";
}

}  // namespace

// Checks run in order and the first failure sets why. program is filled only when all pass, so an
// empty program means skip.
WineWorker findWineWorker() {
  WineWorker w;
  const char* program = std::getenv("TARNIX_WINDOWS_WORKER");
  std::error_code ec;
  if (!program || !*program) {
    w.why = "TARNIX_WINDOWS_WORKER is not set (make test-windows sets it to the Windows build's tarnix-worker.exe)";
  } else if (!std::filesystem::is_regular_file(program, ec)) {
    w.why = std::string("the Windows worker ") + program + " is not built (make build-windows)";
  } else if ((w.wine = onPath("wine")).empty()) {
    w.why = "wine is not installed";
  } else {
    w.program = program;
  }
  return w;
}

std::string windowsPath(const std::string& linuxPath) {
  // "/tmp/a b" becomes "Z:\tmp\a b".
  std::string path = "Z:" + linuxPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string withLocalhost(const std::string& address) {
  const std::string ip = "127.0.0.1";
  const auto at = address.find(ip);
  return at == std::string::npos ? address : address.substr(0, at) + "localhost" + address.substr(at + ip.size());
}

test::ProcessOutput runWine(const WineWorker& worker, const std::vector<std::string>& args, int timeoutSeconds) {
  // wine's first argument is the worker program, followed by the worker's own arguments.
  std::vector<std::string> all{worker.program};
  all.insert(all.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.timeoutSeconds = timeoutSeconds;
  withWineErrors(options);
  return test::runProcess(worker.wine, all, options);
}

std::unique_ptr<test::WatchedProcess> startWine(const WineWorker& worker, const std::vector<std::string>& args,
                                               const test::ProcessOptions& options) {
  std::vector<std::string> all{worker.program};
  all.insert(all.end(), args.begin(), args.end());
  // The caller's options are copied so that adding WINEDEBUG leaves them unchanged.
  test::ProcessOptions withErrors = options;
  withWineErrors(withErrors);
  return std::make_unique<test::WatchedProcess>(worker.wine, all, withErrors);
}

bool sameRows(const std::string& a, const std::string& b, std::string& detail) {
  const auto linesA = split(a, '\n'), linesB = split(b, '\n');
  // detail is written only when the texts differ.
  if (linesA.size() != linesB.size()) {
    detail = std::to_string(linesA.size()) + " lines against " + std::to_string(linesB.size());
    return false;
  }
  for (std::size_t i = 0; i < linesA.size(); ++i) {
    const auto fieldsA = split(linesA[i], ','), fieldsB = split(linesB[i], ',');
    bool same = fieldsA.size() == fieldsB.size();
    for (std::size_t f = 0; same && f < fieldsA.size(); ++f) same = sameField(fieldsA[f], fieldsB[f]);
    if (!same) {
      // Line numbers are 1-based.
      detail = "line " + std::to_string(i + 1) + ": " + linesA[i] + " | " + linesB[i];
      return false;
    }
  }
  return true;
}

DevServerPairing readPairing(test::WatchedProcess& server, int codeTimeoutSeconds) {
  DevServerPairing pairing;
  // The lines are awaited in this order. A line that does not come yields an empty text.
  pairing.code = server.waitForLine("Pairing code: ", codeTimeoutSeconds).value_or("");
  pairing.address = withLocalhost(server.waitForLine("Address: ").value_or(""));
  pairing.ca = server.waitForLine("CA file: ").value_or("");
  return pairing;
}

}  // namespace tarnix::wine

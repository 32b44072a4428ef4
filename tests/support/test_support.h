#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Path of the tarnix-worker program built with the tests.
std::string workerBinary();

struct ProcessOutput {
  int exitCode = -1;  // 128 + signal when it was killed
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::string workingFolder;
  std::string stdinText;
  int timeoutSeconds = 60;
};

// Runs a program (no shell) and collects its output; kills it after the time limit.
ProcessOutput runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
// Runs the worker program.
ProcessOutput runWorker(const std::vector<std::string>& args, const ProcessOptions& options = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Writes an executable script (mode 0755).
void writeScript(const std::string& path, const std::string& content);

}  // namespace tarnix::test

#pragma once

#include <string>

#include "test_support.h"

namespace tarnix::test {

// A folder of fake programs that is the whole PATH while the object lives.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& path() const { return dir_.path(); }
  // A program that prints the given text to standard output and exits with the code.
  void add(const std::string& name, const std::string& output, int exitCode = 0);
  // A program with the given shell body.
  void addScript(const std::string& name, const std::string& body);
  // A data file next to the programs.
  std::string addFile(const std::string& name, const std::string& content);

 private:
  TempDir dir_;
  std::string savedPath_;
  bool hadPath_ = false;
};

}  // namespace tarnix::test

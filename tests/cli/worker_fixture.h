#pragma once

// The real program against the fake platform: a temporary home, a configuration file in a
// temporary folder, and the server's certificate authority as the CA bundle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "fakeplatform/worker_routes.h"
#include "test_support.h"

namespace tarnix::test {

class WorkerProgramTest : public ::testing::Test {
 protected:
  WorkerProgramTest();

  static std::string api(const std::string& path) { return fake::FakePlatform::api(path); }
  // Runs the worker with --config and --ca-bundle added (and --server unless the
  // arguments carry their own).
  ProcessOutput worker(std::vector<std::string> args);
  std::unique_ptr<WatchedProcess> workerInBackground(std::vector<std::string> args);
  std::vector<std::string> withGlobals(std::vector<std::string> args) const;
  ProcessOptions options() const;

  // A configuration paired with the fake server, and the file with it.
  WorkerConfig pairedConfig(const std::string& token = "twk_test_token") const;
  void writePairedConfig(const std::string& token = "twk_test_token");
  WorkerConfig savedConfig() const { return readConfig(configPath); }
  // Makes writing the configuration fail: the lock file's place is taken by a folder.
  void blockConfigWrites() const;

  TempDir home;
  TempDir dir;
  fake::FakePlatform server;
  std::string configPath;
  std::string dataFolder;
};

}  // namespace tarnix::test

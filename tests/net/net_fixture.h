#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeplatform/fake_platform.h"
#include "net/api_client.h"
#include "test_support.h"

namespace tarnix::test {

// A fake platform over HTTPS, a configuration that trusts it and a client with short limits
// whose waits between upload attempts are recorded instead of slept.
class NetTest : public ::testing::Test {
 protected:
  NetTest();

  std::string api(const std::string& path) const { return fake::FakePlatform::api(path); }
  // A file in the temporary folder with the given bytes.
  std::string makeFile(const std::string& name, const std::string& bytes) const;

  TempDir dir;
  fake::FakePlatform server;
  WorkerConfig config;
  ApiClient client;
  std::vector<int> waits;
};

// Pseudo-random bytes (every byte value occurs).
std::string randomBytes(std::size_t size, unsigned seed = 1);

}  // namespace tarnix::test

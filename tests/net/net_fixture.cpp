/*
 * Builds the shared network test fixture, pointing the configuration at a fake HTTPS platform
 * whose CA file it trusts, and makes repeatable pseudo-random byte strings from a seed.
 */
#include "net_fixture.h"

#include <cstdint>

namespace tarnix::test {

NetTest::NetTest() : server({.folder = dir.path() + "/server"}), client(config) {
  config.server = server.baseUrl();
  config.ca_bundle = server.caFile();
  config.token = "twk_secret";
  client.timeoutCapMs = 15000;
  client.connectTimeoutMs = 15000;
  // Waits are appended instead of slept, so a test can check the recorded seconds without taking
  // that long.
  client.sleep = [this](int seconds) { waits.push_back(seconds); };
}

std::string NetTest::makeFile(const std::string& name, const std::string& bytes) const {
  const std::string path = dir.file(name);
  writeFile(path, bytes);
  return path;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Each byte is the top eight bits of the state after three shift-and-xor steps, so the same
    // size and seed always give the same bytes.
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

}  // namespace tarnix::test

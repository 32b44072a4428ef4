#include "net_fixture.h"

#include <curl/curl.h>

#include <random>

namespace tarnix::test {
namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] auto* const curlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace

NetTest::NetTest() : server({.folder = dir.path() + "/server"}), client(config) {
  config.server = server.baseUrl();
  config.ca_bundle = server.caFile();
  config.token = "twk_secret";
  client.timeoutCapMs = 5000;
  client.connectTimeoutMs = 5000;
  client.sleep = [this](int seconds) { waits.push_back(seconds); };
}

std::string NetTest::makeFile(const std::string& name, const std::string& bytes) const {
  const std::string path = dir.file(name);
  writeFile(path, bytes);
  return path;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

}  // namespace tarnix::test

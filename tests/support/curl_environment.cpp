// libcurl set up once for a whole test program and cleaned up after its last test, as the
// worker program does: the warm connections are closed before libcurl's global clean-up.
// Linked into the programs that make requests (the tarnix_curl_environment library); it
// registers itself when the program starts.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "net/connections.h"

namespace tarnix::test {
namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override {
    net::closeConnections();
    curl_global_cleanup();
  }
};

[[maybe_unused]] auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
}  // namespace tarnix::test

// The stop of a client made for work that ends with the worker: downloads, uploads and the waits
// between upload attempts end at once, answers once the grace for the last reports has passed.
// Every case runs against a server that holds the request far past the test's patience, so a
// request that ends did so through the stop (libcurl's "aborted by callback"), not a time-out.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "net_fixture.h"

namespace tarnix::test {
namespace {

using fake::Reply;

constexpr std::chrono::milliseconds kStall{120000};

class ClientStopTest : public NetTest {
 protected:
  ClientStopTest() : stopping(client.endingWithWorker([this] { return stop.load(); })) {
    stopping.timeoutCapMs = 60000;  // far past the grace
  }

  // Runs `work` and sets the stop once the server has seen `method path`.
  void stopDuring(const std::string& method, const std::string& path, const std::function<void()>& work) {
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      while (!ended && server.count(method, api(path)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop = true;
    });
    work();
    ended = true;
    stopper.join();
  }

  std::atomic<bool> stop{false};
  ApiClient stopping;
};

bool aborted(const ApiResult& result) {
  return result.status == 0 && result.error == "network" && result.message.find("aborted") != std::string::npos;
}

TEST_F(ClientStopTest, ADownloadEndsAtOnceAndLeavesNoFile) {
  server.always("GET", api("/data/transfers/1/content"), Reply::trickled(200, std::string(1000, 'x'), 1, std::chrono::seconds(1)));
  const std::string target = dir.file("part");
  ApiResult result;
  stopDuring("GET", "/data/transfers/1/content",
             [&] { EXPECT_FALSE(stopping.downloadFile("/data/transfers/1/content", target, 3600, &result)); });
  EXPECT_TRUE(aborted(result)) << result.message;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
  EXPECT_TRUE(stopping.stopping());
}

TEST_F(ClientStopTest, AnUploadEndsAtOnceWithoutMoreAttempts) {
  server.always("POST", api("/data/transfers/2/content"), Reply::json(Json::Value(Json::objectValue)).after(kStall));
  const std::string file = makeFile("big.bin", randomBytes(3 * 65536));
  std::string error;
  stopDuring("POST", "/data/transfers/2/content",
             [&] { error = stopping.uploadFile("/data/transfers/2/content", file, {}, 65536); });
  EXPECT_EQ(error, "stopped");
  EXPECT_EQ(server.count("POST", api("/data/transfers/2/content")), 1u);

  // Once stopped, an upload sends nothing.
  server.clearRequests();
  EXPECT_EQ(stopping.uploadFile("/data/transfers/3/content", file, {}, 65536), "stopped");
  EXPECT_EQ(server.count("POST", api("/data/transfers/3/content")), 0u);
}

TEST_F(ClientStopTest, AWaitBetweenAttemptsEndsWithTheStop) {
  server.always("POST", api("/data/transfers/4/content"), Reply::error(503, "busy", "Busy."));
  const std::string file = makeFile("small.bin", "abc");
  std::string error;
  // The first attempt is refused; the stop comes during the wait before the second (2 s).
  stopDuring("POST", "/data/transfers/4/content",
             [&] { error = stopping.uploadFile("/data/transfers/4/content", file); });
  EXPECT_EQ(error, "stopped");
  EXPECT_LE(server.count("POST", api("/data/transfers/4/content")), 2u);  // never the four attempts
}

TEST_F(ClientStopTest, AnAnswerGetsTheGraceAndThenEnds) {
  // Within the grace: the last report of the work still gets its answer.
  server.enqueue("POST", api("/data/scans/1/finish"),
                 Reply::json(Json::Value(Json::objectValue)).after(std::chrono::milliseconds(500)));
  ApiResult result;
  stopDuring("POST", "/data/scans/1/finish",
             [&] { result = stopping.postJson("/data/scans/1/finish", Json::Value(Json::objectValue)); });
  EXPECT_EQ(result.status, 200) << result.message;

  // Past it: a request that is not answered ends.
  server.always("GET", api("/data/requests"), Reply::json(Json::Value(Json::objectValue)).after(kStall));
  result = stopping.getJson("/data/requests?role=1");
  EXPECT_TRUE(aborted(result)) << result.message;
}

TEST_F(ClientStopTest, TheOriginalClientIsNotStopped) {
  stop = true;
  server.always("GET", api("/ping"), Reply::json(Json::Value(Json::objectValue)));
  EXPECT_EQ(client.ping().status, 200);
  EXPECT_FALSE(client.stopping());
}

}  // namespace
}  // namespace tarnix::test

// Connection reuse: counted at the fake server, which keeps connections alive.

#include <filesystem>
#include <thread>

#include "fakeplatform/worker_routes.h"
#include "net/connections.h"
#include "net/http.h"
#include "net_fixture.h"

namespace tarnix::test {
namespace {

using fake::Reply;

class ConnectionTest : public NetTest {
 protected:
  ConnectionTest() {
    net::closeConnections();  // nothing left from an earlier test
    fake::serveWorker(server);
  }
  ~ConnectionTest() override { net::setConnectionReuse(true); }

  bool beat() {
    net::HeartbeatAnswer answer;
    return client.heartbeat(Json::Value(Json::objectValue), answer).ok();
  }
};

TEST_F(ConnectionTest, AHeartbeatLoopUsesOneConnection) {
  for (int pass = 0; pass < 20; ++pass) ASSERT_TRUE(beat()) << pass;
  EXPECT_EQ(server.count("POST", api("/heartbeat")), 20u);
  EXPECT_EQ(server.acceptedConnections(), 1u);
}

TEST_F(ConnectionTest, WithoutReuseEveryRequestConnects) {
  net::setConnectionReuse(false);
  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(beat());
  EXPECT_EQ(server.acceptedConnections(), 5u);
}

TEST_F(ConnectionTest, TaskThreadsShareConnectionsWithTheLoop) {
  const std::string file = makeFile("result.bin", randomBytes(3 * 65536));
  ASSERT_TRUE(beat());
  // One after the other on different threads: the loop's connection serves the task too.
  std::thread task([&] {
    client.postEvents(9, Json::Value(Json::objectValue));
    EXPECT_EQ(client.uploadFile("/tasks/9/output?path=result.bin", file, {}, 65536), "");
  });
  task.join();
  ASSERT_TRUE(beat());
  EXPECT_EQ(server.count("POST", api("/tasks/9/events")), 1u);
  EXPECT_EQ(server.acceptedConnections(), 1u);

  // At the same time: a few connections, not one per request.
  std::thread loop([&] {
    for (int pass = 0; pass < 10; ++pass) EXPECT_TRUE(beat());
  });
  std::thread events([&] {
    for (int batch = 0; batch < 10; ++batch) client.postEvents(9, Json::Value(Json::objectValue));
    EXPECT_EQ(client.uploadFile("/tasks/9/output?path=again.bin", file, {}, 65536), "");
  });
  loop.join();
  events.join();
  EXPECT_LE(server.acceptedConnections(), 3u);
}

TEST_F(ConnectionTest, ConnectionsTheServerClosedAreReplacedUnseen) {
  ASSERT_TRUE(beat());
  server.closeConnections();  // keep-alive time-out or restart while the worker is idle
  EXPECT_TRUE(beat());
  EXPECT_EQ(server.acceptedConnections(), 2u);

  // Closed just as the request went out: one more try, on a new connection.
  server.enqueue("POST", api("/heartbeat"), Reply::drop());
  EXPECT_TRUE(beat());
  EXPECT_EQ(server.count("POST", api("/heartbeat")), 4u);
  EXPECT_EQ(server.acceptedConnections(), 3u);

  // A request that gets no answer on a new connection is a failure: it is not sent again.
  server.closeConnections();
  server.enqueue("POST", api("/heartbeat"), Reply::drop());
  net::HeartbeatAnswer answer;
  const ApiResult dropped = client.heartbeat(Json::Value(Json::objectValue), answer);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(dropped.error, "network");
  EXPECT_EQ(server.count("POST", api("/heartbeat")), 5u);
}

// Requests take turns on the easy handle kept with a connection: none inherits anything of the
// one before it (method, body, token, download file, abort check, sending once).
TEST_F(ConnectionTest, EachRequestOnTheKeptHandleStartsFromNothing) {
  server.setDefault([](const fake::Request&) { return Reply::json(Json::Value(Json::objectValue)); });
  const std::string body = R"({"a":1})";
  net::HttpRequest post;
  post.method = "POST";
  post.url = server.baseUrl() + api("/first");
  post.body = &body;
  post.contentType = "application/json";
  post.token = "secret";
  post.caBundle = config.ca_bundle;
  post.downloadFile = dir.file("first.json");
  post.abort = [] { return false; };
  post.sendOnce = true;
  ASSERT_EQ(net::perform(post).status, 200);
  ASSERT_TRUE(std::filesystem::remove(dir.file("first.json")));

  net::HttpRequest get;
  get.url = server.baseUrl() + api("/second");
  get.caBundle = config.ca_bundle;
  const ApiResult second = net::classify(net::perform(get));
  EXPECT_TRUE(second.ok()) << second.failureText();
  EXPECT_TRUE(second.body.isObject());  // kept in memory, not written to the first one's file
  EXPECT_FALSE(std::filesystem::exists(dir.file("first.json")));
  ASSERT_EQ(server.count("GET", api("/second")), 1u);
  const fake::Request seen = server.requests("GET", api("/second")).front();
  EXPECT_FALSE(seen.hasHeader("Authorization"));
  EXPECT_FALSE(seen.hasHeader("X-Tarnix-Token"));
  EXPECT_FALSE(seen.hasHeader("Content-Type"));
  EXPECT_EQ(seen.bodySize, 0u);
  EXPECT_EQ(server.acceptedConnections(), 1u);  // and yet on the same connection
}

// A claim read by the server on a reused connection that then closes without an answer is a
// failure, never a second claim on a new connection (the server may have assigned a task to the
// first one); the claim cycle's next round is the retry. Requests that are safe to repeat, such
// as a chunk of an upload that carries its offset, are sent again.
TEST_F(ConnectionTest, AClaimIsSentOnceAndAChunkMayBeSentAgain) {
  server.always("POST", api("/jobs/claim"), Reply::json(Json::Value(Json::objectValue)));
  net::ClaimRequest claim;
  claim.presets = {"sweep-demo"};
  ASSERT_TRUE(beat());
  server.enqueue("POST", api("/jobs/claim"), Reply::drop());
  const ApiResult dropped = client.claim(claim);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(dropped.error, "network");
  EXPECT_EQ(server.count("POST", api("/jobs/claim")), 1u);
  EXPECT_EQ(server.requests("POST", api("/jobs/claim")).front().json()["presets"][0].asString(), "sweep-demo");
  // The next round is answered, on a connection of its own.
  EXPECT_TRUE(client.claim(claim).ok());
  EXPECT_EQ(server.count("POST", api("/jobs/claim")), 2u);

  // A chunk on a reused connection that the server closes is sent again and arrives.
  const std::string file = makeFile("chunk.bin", randomBytes(65536));
  ASSERT_TRUE(beat());
  server.enqueue("POST", api("/tasks/9/output"), Reply::drop());
  EXPECT_EQ(client.uploadFile("/tasks/9/output?path=chunk.bin", file, {}, 65536), "");
  EXPECT_EQ(server.count("POST", api("/tasks/9/output")), 2u);
  EXPECT_TRUE(waits.empty());  // sent again at once by the transport, not by the upload's retry
}

TEST_F(ConnectionTest, CertificatesAreCheckedOnEveryConnectionFreshOrReused) {
  fake::FakePlatform stranger({.folder = dir.path() + "/stranger"});
  const std::string trusted = config.ca_bundle;
  const std::string bundle = dir.file("bundle.pem");
  std::filesystem::copy_file(trusted, bundle);
  config.ca_bundle = bundle;
  ASSERT_TRUE(beat());  // a warm, verified connection exists now

  struct Case {
    const char* name;
    std::string caBundle;
  };
  const std::vector<Case> untrusted = {{"no bundle: the system store", ""},
                                       {"another authority", stranger.caFile()}};
  for (const auto& c : untrusted) {
    SCOPED_TRACE(c.name);
    config.ca_bundle = c.caBundle;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const ApiResult result = client.ping();
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.error, "network");
    }
  }
  // The same path with another authority's certificate in it.
  std::filesystem::copy_file(stranger.caFile(), bundle, std::filesystem::copy_options::overwrite_existing);
  config.ca_bundle = bundle;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ApiResult result = client.ping();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "network");
  }
  EXPECT_EQ(server.count("GET", api("/ping")), 0u);

  config.ca_bundle = trusted;
  EXPECT_TRUE(client.ping().ok());
}

TEST_F(ConnectionTest, AnotherServerAddressNeverGetsTheOldConnection) {
  fake::FakePlatform second({.folder = dir.path() + "/second"});
  fake::serveWorker(second);
  ASSERT_TRUE(beat());
  config.server = second.baseUrl();
  config.ca_bundle = second.caFile();
  ASSERT_TRUE(beat());
  ASSERT_TRUE(beat());
  EXPECT_EQ(server.count("POST", api("/heartbeat")), 1u);
  EXPECT_EQ(second.count("POST", api("/heartbeat")), 2u);
  EXPECT_EQ(second.acceptedConnections(), 1u);
}

}  // namespace
}  // namespace tarnix::test

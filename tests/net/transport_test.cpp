/*
 * Drives ApiClient against a fake platform and checks how each kind of server answer becomes an
 * ApiResult of status, error, message and body. Further tests pin which requests carry the token
 * and which headers and compact bodies go out. They also cover the per-answer and process-wide
 * memory limits, TLS trust through the configured CA bundle, and the refusal of server addresses
 * before anything is sent. Other tests check that downloads leave either the whole file or none,
 * that client copies and snapshots keep working from several threads or after the configuration
 * changes, and how paths are percent-encoded.
 */
#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "platform/system.h"
#include "tarnix/build_constants.h"

namespace tarnix::test {
namespace {

using fake::Reply;
using namespace std::chrono_literals;

// The message paired with status 502 and error "bad_json" whenever a 2xx answer's body is not a
// JSON object: HTML, garbage, an array, an empty body or a document the reader refuses.
const std::string kBadJson = "The server answered, but not with JSON. Is the server address right?";

// Used with error "http_<status>" when a non-2xx answer has no readable JSON object; unlike
// kBadJson, the server's own status is kept in the result.
std::string withoutJson(int status) {
  return "The server answered HTTP " + std::to_string(status) +
         " without a JSON body. Is the server address right?";
}

// nested(3) is "[[[]]]"; the table expects 100000 levels to be refused as bad_json rather than
// read.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A heartbeat answer of `bytes` bytes whose commands are empty objects, all but the last
// written by `element` ("{}," or "{\"x\":[],\"y\":{}},").
std::string manyCommands(std::size_t bytes, const std::string& element) {
  // The loop stops while there is still room for the closing "{}]}", so the result stays just
  // under `bytes`: for 3000 with "{}," the 13-character prefix takes 993 elements, giving 994
  // commands in 2996 bytes.
  std::string text = R"({"commands":[)";
  while (text.size() + element.size() + 4 < bytes) text += element;
  return text + "{}]}";
}

// One server answer and the ApiResult fields getJson must turn it into.
struct FailureCase {
  const char* name;
  Reply reply;
  int status;
  std::string error;
  std::string message;  // "*" accepts any non-empty message
};

TEST_F(NetTest, EveryKindOfAnswerBecomesTheResultOfTheFailureTable) {
  Json::Value gone;
  gone["error"] = "task_gone";
  gone["message"] = "The task is no longer known.";
  Json::Value odd;
  // Members of the wrong type: the table expects them returned as their JSON text, "17" and "[]".
  odd["error"] = 17;
  odd["message"] = Json::Value(Json::arrayValue);
  Reply redirect = Reply::html(302, "moved");
  // The Location points at /ping, which the end of the test checks was never requested, so a 3xx
  // answer is the result instead of being followed.
  redirect.headers = {{"Location", "/api/worker/v1/ping"}};
  Json::Value okWithError;
  okWithError["error"] = "paused";

  // The 8 MiB and 2 MiB command lists stay below 8 MiB yet are bad_json, while the same kind of
  // list at 3000 bytes and two million commas inside one string are read. Too many values fails,
  // not size. A body of 8388609 bytes, one past 8 MiB, ends as libcurl's write error with status
  // 0. "{}" plus 8388606 spaces is exactly 8388608 bytes and is read.
  const std::vector<FailureCase> cases = {
      {"200 JSON object", Reply::json(Json::Value(Json::objectValue)), 200, "", ""},
      {"200 with an error member", Reply::json(okWithError), 200, "paused", ""},
      {"200 HTML page", Reply::html(200, "<html><body>Welcome</body></html>"), 502, "bad_json", kBadJson},
      {"200 garbage", Reply::text(200, "\x01\x02{not json"), 502, "bad_json", kBadJson},
      {"200 JSON array", Reply::json(Json::Value(Json::arrayValue)), 502, "bad_json", kBadJson},
      {"200 empty body", Reply::empty(200), 502, "bad_json", kBadJson},
      {"200 absurdly nested JSON", Reply::text(200, nested(100000), "application/json"), 502, "bad_json",
       kBadJson},
      {"404 HTML page", Reply::html(404, "<h1>Not Found</h1>"), 404, "http_404", withoutJson(404)},
      {"404 JSON object", Reply::json(gone, 404), 404, "task_gone", "The task is no longer known."},
      {"401 JSON object", Reply::error(401, "unauthorized", "Pair again."), 401, "unauthorized", "Pair again."},
      {"500 empty body", Reply::empty(500), 500, "http_500", withoutJson(500)},
      {"503 HTML page", Reply::html(503, "<p>maintenance</p>"), 503, "http_503", withoutJson(503)},
      {"members that are not text", Reply::json(odd, 400), 400, "17", "[]"},
      {"redirect is not followed", redirect, 302, "http_302", withoutJson(302)},
      {"8 MiB of empty objects", Reply::text(200, manyCommands(8388608, "{},"), "application/json"), 502,
       "bad_json", kBadJson},
      {"2 MiB of nested containers", Reply::text(200, manyCommands(2097152, R"({"x":[],"y":{}},)"), "application/json"),
       502, "bad_json", kBadJson},
      {"2 MiB of small numbers", Reply::text(200, manyCommands(2097152, "1,"), "application/json"), 502, "bad_json",
       kBadJson},
      {"many values inside strings are text", Reply::text(200, R"({"note":")" + std::string(2000000, ',') + R"("})",
                                                          "application/json"),
       200, "", ""},
      {"a thousand commands", Reply::text(200, manyCommands(3000, "{},"), "application/json"), 200, "", ""},
      {"body above 8 MiB", Reply::text(200, std::string(8388609, ' '), "application/json"), 0, "network",
       curl_easy_strerror(CURLE_WRITE_ERROR)},
      {"body of exactly 8 MiB", Reply::text(200, "{}" + std::string(8388606, ' '), "application/json"), 200,
       "", ""},
      {"truncated body", Reply::truncated(200, R"({"ok": true, "padding": "xxxxxxxx"})", 10), 0, "network",
       curl_easy_strerror(CURLE_PARTIAL_FILE)},
      {"connection dropped", Reply::drop(), 0, "network", "*"},
      {"stall past the time-out", Reply::json(Json::Value(Json::objectValue)).after(10s), 0, "network",
       curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A short limit only where the server stalls, so that the other answers are not cut short.
    client.timeoutCapMs = c.reply.delay.count() > 0 ? 800 : 10000;
    // Each case's reply is queued for GET /thing right before its one request, so the cases are
    // answered in table order.
    server.enqueue("GET", api("/thing"), c.reply);
    const ApiResult result = client.getJson("/thing");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    // The dropped connection's text is not pinned, only required to be present.
    if (c.message == "*") {
      EXPECT_FALSE(result.message.empty());
    } else {
      EXPECT_EQ(result.message, c.message);
    }
    // A body object is expected exactly when a server answered, the error is not an "http_" one
    // and it is not "bad_json". So "200 with an error member" and "404 JSON object" keep their
    // documents, while network failures have none.
    EXPECT_EQ(result.body.isObject(), c.status != 0 && c.error.rfind("http_", 0) != 0 && c.error != "bad_json");
  }
  EXPECT_EQ(server.count("GET", api("/ping")), 0u);  // the redirect went nowhere
}

// A second platform is started only for a real address and CA file, then stopped, so the
// connection is refused and libcurl's couldn't-connect text comes back with status 0.
TEST_F(NetTest, NoServerListeningIsANetworkFailure) {
  fake::FakePlatform gone({.folder = dir.path() + "/gone"});
  config.server = gone.baseUrl();
  config.ca_bundle = gone.caFile();
  gone.stop();
  const ApiResult result = client.ping();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "network");
  EXPECT_EQ(result.message, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

// With no message or error the text falls back to "HTTP <status>", even for status 0.
TEST(ApiResultTest, FailureTextPrefersMessageThenErrorThenStatus) {
  struct Case {
    std::string message, error;
    int status;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"Pair again.", "unauthorized", 401, "Pair again."},
                                         {"", "unauthorized", 401, "unauthorized"},
                                         {"", "", 418, "HTTP 418"},
                                         {"", "", 0, "HTTP 0"}}) {
    ApiResult result;
    result.message = c.message;
    result.error = c.error;
    result.status = c.status;
    EXPECT_EQ(result.failureText(), c.expected);
  }
  ApiResult result;
  // The tested bounds, 199 against 200 and 299 against 300, show ok() accepts only the 2xx range.
  for (int status : {199, 300, 0, 502}) {
    result.status = status;
    EXPECT_FALSE(result.ok()) << status;
  }
  for (int status : {200, 204, 299}) {
    result.status = status;
    EXPECT_TRUE(result.ok()) << status;
  }
}

TEST_F(NetTest, TheTokenTravelsOnlyWhereTheEndpointNeedsIt) {
  // Every request gets an empty object, so each case's single call must produce exactly one
  // recorded request.
  server.setDefault([](const fake::Request&) { return Reply::json(Json::Value(Json::objectValue)); });
  const std::string bytes = "raw";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string method;
    std::string path;
    bool token;
  };
  // Only ping and pair go without the token; every other endpoint, including generic calls and
  // downloads, must carry it.
  const std::vector<Case> cases = {
      {"ping", [&] { client.ping(); }, "GET", "/ping", false},
      {"pair", [&] { client.pair("ab-12", Json::Value(Json::objectValue)); }, "POST", "/pair", false},
      {"inventory", [&] { client.sendInventory(Json::Value(Json::objectValue)); }, "POST", "/inventory", true},
      {"unpair", [&] { client.unpair(); }, "POST", "/unpair", true},
      {"claim", [&] { client.claim({}); }, "POST", "/jobs/claim", true},
      {"heartbeat", [&] { net::HeartbeatAnswer a; client.heartbeat(Json::Value(Json::objectValue), a); },
       "POST", "/heartbeat", true},
      {"events", [&] { client.postEvents(7, Json::Value(Json::objectValue)); }, "POST", "/tasks/7/events", true},
      {"finish", [&] { client.finishTask(7, Json::Value(Json::objectValue)); }, "POST", "/tasks/7/finish", true},
      {"output", [&] { client.uploadOutput(7, "out.txt", bytes); }, "POST", "/tasks/7/output", true},
      {"generic GET", [&] { client.getJson("/data/requests?role=1"); }, "GET", "/data/requests", true},
      {"generic POST", [&] { client.postJson("/data/scans/3/finish", Json::Value(Json::objectValue)); }, "POST",
       "/data/scans/3/finish", true},
      {"bytes", [&] { client.postBytes("/data/scans/3/preview?path=a.png", bytes); }, "POST",
       "/data/scans/3/preview", true},
      {"download", [&] { client.downloadFile("/jobs/3/files/4", dir.file("in.bin"), 60); }, "GET",
       "/jobs/3/files/4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    c.call();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const fake::Request& r = seen[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, api(c.path));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), net::userAgent());
    if (c.method == "POST") {
      // The two raw-byte senders use application/octet-stream, every other POST sends JSON, and a
      // GET carries no Content-Type at all.
      EXPECT_EQ(r.header("Content-Type"),
                std::string(c.name) == "output" || std::string(c.name) == "bytes" ? "application/octet-stream"
                                                                                  : "application/json");
    } else {
      EXPECT_FALSE(r.hasHeader("Content-Type"));
    }
    if (c.token) {
      // The token goes out twice, as a bearer Authorization header and as X-Tarnix-Token.
      EXPECT_EQ(r.header("Authorization"), "Bearer twk_secret");
      EXPECT_EQ(r.header("X-Tarnix-Token"), "twk_secret");
      // Exactly one Authorization header, so the bearer value is not sent twice.
      EXPECT_EQ(r.headerCount("Authorization"), 1u);
    } else {
      EXPECT_FALSE(r.hasHeader("Authorization"));
      EXPECT_FALSE(r.hasHeader("X-Tarnix-Token"));
    }
  }
}

// A snapshot (and a client ending with the worker) keeps the server, token and CA bundle it was
// made with while another thread clears or changes the configuration (a refused worker).
TEST_F(NetTest, ASnapshotKeepsItsServerTokenAndCaBundle) {
  server.always("GET", api("/ping"), Reply::json(Json::Value(Json::objectValue)));
  // A snapshot, a client ending with the worker and a snapshot of a snapshot are all taken before
  // the configuration is changed below.
  const ApiClient snapshot = client.snapshot();
  const ApiClient ending = client.endingWithWorker();
  const ApiClient again = snapshot.snapshot();
  const WorkerConfig before = config;
  config.token.clear();
  // Port 1 on loopback is expected to refuse, so a client still reading the configuration fails
  // with status 0.
  config.server = "https://127.0.0.1:1";
  config.ca_bundle = dir.file("missing.pem");
  // Each kept client still reaches the original server with the original token, even though the
  // token was cleared and the CA path now names a missing file.
  for (const ApiClient* kept : {&snapshot, &ending, &again}) {
    server.clearRequests();
    EXPECT_EQ(kept->getJson("/ping").status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("X-Tarnix-Token"), "twk_secret");
  }
  // The configuration's own client follows it.
  EXPECT_EQ(client.getJson("/ping").status, 0);
  config = before;
}

TEST_F(NetTest, UserAgentNamesVersionSystemAndArchitecture) {
  EXPECT_EQ(net::userAgent(), std::string("tarnix-worker/") + build::kVersion + " (" + platform::osName() + "; " +
                                  platform::architecture() + ")");
  // This pins the version string and the system name, so it must change with build::kVersion and
  // holds only on Linux.
  EXPECT_EQ(net::userAgent().rfind("tarnix-worker/0.13.2 (linux; ", 0), 0u);
}

TEST_F(NetTest, RequestBodiesAreCompactJson) {
  server.setDefault([](const fake::Request&) { return Reply::json(Json::Value(Json::objectValue)); });
  Json::Value details;
  details["hostname"] = "büro-pc";
  details["version"] = "0.13.2";
  // The code " ab-12 cd " is sent as "AB12CD": spaces and the hyphen are dropped and letters
  // upper-cased.
  client.pair(" ab-12 cd ", details);
  client.unpair();
  net::ClaimRequest claim;
  claim.presets = {"bench", "sweep-demo"};
  claim.slots = 2;
  client.claim(claim);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Keys come out in alphabetical order with no whitespace, and the non-ASCII host name is sent as
  // raw UTF-8, not escaped.
  EXPECT_EQ(seen[0].body, R"({"code":"AB12CD","hostname":"büro-pc","version":"0.13.2"})");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[2].body,
            R"({"capabilities":[],"presets":["bench","sweep-demo"],"protocol":3,"runners":["native"],"slots":2})");
}

TEST_F(NetTest, HeartbeatAnswerIsReadOnlyFromASuccess) {
  Json::Value answer;
  answer["heartbeat_seconds"] = 5;
  answer["send_inventory"] = true;
  server.enqueue("POST", api("/heartbeat"), Reply::json(answer));
  server.enqueue("POST", api("/heartbeat"), Reply::error(401, "unauthorized"));
  net::HeartbeatAnswer read;
  EXPECT_TRUE(client.heartbeat(Json::Value(Json::objectValue), read).ok());
  // The server asked for 5 seconds; the reader raises it to 10, the floor the heartbeat fuzzer
  // also checks.
  EXPECT_EQ(read.heartbeat_seconds, 10);
  EXPECT_TRUE(read.send_inventory);
  net::HeartbeatAnswer untouched;
  EXPECT_EQ(client.heartbeat(Json::Value(Json::objectValue), untouched).status, 401);
  // A refused heartbeat leaves the answer at its defaults of 30 seconds and no inventory request.
  EXPECT_EQ(untouched.heartbeat_seconds, 30);
  EXPECT_FALSE(untouched.send_inventory);
}

// Each kind of answer is read only as far as its reader needs it. Reports (finish, delivered)
// and chunk acknowledgements are read for their status, "ok" and "error": a long answer keeps its
// status and is not built into a document. An events answer carries messages and the cancel
// flag: one with more values than those may take is read as an answer that is not JSON.
TEST_F(NetTest, EachKindOfAnswerIsReadAsFarAsItsReaderNeeds) {
  // Roughly 200 KB of answer held in one string value.
  const std::string longAnswer = R"({"ok":true,"pad":")" + std::string(200000, 'p') + "\"}";
  std::string manyValues = R"({"cancel":true,"messages":[{"id":1,"text":"hi"}],"pad":[0)";
  // The pad array starts with one zero and gains kEventsAnswer.maxValues more, so it alone is one
  // past the allowance before cancel and messages are counted.
  for (std::size_t i = 0; i < net::kEventsAnswer.maxValues; ++i) manyValues += ",0";
  manyValues += "]}";
  std::string zeros = R"({"pad":[0)";
  // 100001 numbers, far more values than any of these readers keeps.
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  zeros += "]}";
  struct Case {
    const char* name;
    std::function<ApiResult()> request;
    std::string path;
    Reply reply;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"finish, long answer", [&] { return client.finishTask(5, Json::Value(Json::objectValue)); }, "/tasks/5/finish",
       Reply::text(200, longAnswer, "application/json"), 200, ""},
      {"finish, many values", [&] { return client.finishTask(5, Json::Value(Json::objectValue)); }, "/tasks/5/finish",
       Reply::text(200, zeros, "application/json"), 200, ""},
      {"finish, long refusal", [&] { return client.finishTask(5, Json::Value(Json::objectValue)); }, "/tasks/5/finish",
       Reply::text(500, zeros, "application/json"), 500, "http_500"},
      {"delivered, many values", [&] { return client.postReport("/tasks/5/delivered", Json::Value(Json::objectValue)); },
       "/tasks/5/delivered", Reply::text(200, zeros, "application/json"), 200, ""},
      {"chunk, many values", [&] { return client.postBytes("/tasks/5/output?path=a", "abc"); }, "/tasks/5/output",
       Reply::text(200, zeros, "application/json"), 200, ""},
      {"events, past its values", [&] { return client.postEvents(5, Json::Value(Json::objectValue)); },
       "/tasks/5/events", Reply::text(200, manyValues, "application/json"), 502, "bad_json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("POST", api(c.path), c.reply);
    const ApiResult result = c.request();
    EXPECT_EQ(result.status, c.status) << result.message;
    EXPECT_EQ(result.error, c.error);
    // No case builds a body: reports and chunk acknowledgements keep only status, ok and error,
    // and the refused events answer is dropped as bad_json.
    EXPECT_TRUE(result.body.isNull());
  }
  // Within what an events answer may carry, it is read whole.
  Json::Value events;
  events["cancel"] = true;
  events["messages"][0]["id"] = 3;
  server.enqueue("POST", api("/tasks/5/events"), Reply::json(events));
  // An events answer within the allowance comes back as exactly the document sent.
  EXPECT_EQ(client.postEvents(5, Json::Value(Json::objectValue)).body, events);
  // A small acknowledgement is still read: a refusal stops an upload.
  Json::Value refused;
  refused["ok"] = false;
  refused["error"] = "quota";
  server.enqueue("POST", api("/tasks/5/output"), Reply::json(refused));
  // The acknowledgement's "error" member, "quota", becomes uploadFile's return value.
  EXPECT_EQ(client.uploadFile("/tasks/5/output?path=b", makeFile("b", "bytes")), "quota");
}

// The answers held in memory at once by the whole process have one limit: requests whose
// answers would pass it together end as failures with a message that says so, the others are read.
TEST_F(NetTest, AnswersHeldAtOnceShareOneMemoryLimit) {
  // Each answer of 8 MiB comes as 6 MiB after 2 s and the rest 2 s later, so that every one
  // holds its first part at the same time: 42 MiB together, past the 40 MiB limit.
  client.timeoutCapMs = 120000;  // room for a slow (sanitizer) build: only the limit ends a request
  // The wrapper `{"pad":"` and `"}` add 10 characters, so the answer is exactly kMaxMemoryBody
  // bytes and each answer fits on its own.
  const std::string answer = "{\"pad\":\"" + std::string(net::kMaxMemoryBody - 10, 'p') + "\"}";
  // 6 << 20 is 6291456 bytes in the first part.
  server.always("GET", api("/data/requests"), Reply::trickled(200, answer, 6 << 20, 2s));
  // Seven is the smallest count whose first parts exceed 40 MiB together: six hold 36 MiB, seven
  // 42 MiB.
  constexpr int kRequests = 7;
  std::vector<ApiResult> results(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) threads.emplace_back([&, i] { results[i] = client.getJson("/data/requests"); });
  for (auto& thread : threads) thread.join();
  int read = 0;
  int refused = 0;
  for (const ApiResult& result : results) {
    if (result.ok()) {
      ++read;
      // A read answer is whole: its pad is the answer length less the 10 wrapper characters.
      EXPECT_EQ(result.body["pad"].asString().size(), answer.size() - 10);
    } else {
      ++refused;
      EXPECT_EQ(result.status, 0);
      // The refusal names the shared limit in its message and comes with status 0, as a transport
      // failure.
      EXPECT_NE(result.message.find("memory limit (40 MB)"), std::string::npos) << result.message;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(read, 1);
  EXPECT_EQ(read + refused, kRequests);
}

TEST_F(NetTest, UntrustedCertificateFailsUntilTheCaBundleIsConfigured) {
  config.ca_bundle.clear();  // the system store does not know the fake platform's authority
  ApiResult result = client.ping();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "network");
  EXPECT_FALSE(result.message.empty());
  // The failed handshake means no request reached the server's handler.
  EXPECT_EQ(server.count("GET", api("/ping")), 0u);

  fake::FakePlatform other({.folder = dir.path() + "/other"});
  config.ca_bundle = other.caFile();  // a different authority does not help either
  EXPECT_EQ(client.ping().error, "network");

  // Only the platform's own CA file lets the ping through, and it arrives once.
  config.ca_bundle = server.caFile();
  server.always("GET", api("/ping"), Reply::json(Json::Value(Json::objectValue)));
  result = client.ping();
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(server.count("GET", api("/ping")), 1u);
}

TEST_F(NetTest, NoRequestGoesToAnAddressThatHidesAnotherHost) {
  // A server without TLS, so any request that reached it would show in its request list.
  fake::FakePlatform plain({.folder = dir.path() + "/plain", .tls = false});
  plain.setDefault([](const fake::Request&) { return Reply::json(Json::Value(Json::objectValue)); });
  const std::string port = std::to_string(plain.port());
  // A text test sees "http://localhost"; libcurl sees a user name and the host after "@".
  for (const std::string& address : {"http://localhost:@127.0.0.1:" + port, "http://user:pw@127.0.0.1:" + port,
                                     "http://127.0.0.2:" + port}) {
    SCOPED_TRACE(address);
    config.server = address;
    // Cleared because the plain server has no certificate to trust.
    config.ca_bundle.clear();
    net::HeartbeatAnswer answer;
    for (const ApiResult& result : {client.pair("AB12CD34", Json::Value(Json::objectValue)),
                                    client.heartbeat(Json::Value(Json::objectValue), answer), client.ping(),
                                    client.postBytes("/tasks/1/output?path=a", "bytes")}) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.error, "network");
      EXPECT_EQ(result.message.rfind("The server address must start with https://", 0), 0u);
    }
    ApiResult download;
    EXPECT_FALSE(client.downloadFile("/jobs/1/files/2", dir.file("in.bin"), 60, &download));
    // A download is refused the same way, with status 0 and no request.
    EXPECT_EQ(download.status, 0);
  }
  EXPECT_TRUE(plain.requests().empty());
  config.server = plain.baseUrl();
  EXPECT_TRUE(client.ping().ok());
}

TEST_F(NetTest, PlainHttpIsCarriedButOnlyLocalAddressesMayPair) {
  fake::FakePlatform plain({.folder = dir.path() + "/plain", .tls = false});
  plain.always("GET", api("/ping"), Reply::json(Json::Value(Json::objectValue)));
  EXPECT_EQ(plain.baseUrl().rfind("http://127.0.0.1:", 0), 0u);
  config.server = plain.baseUrl();
  config.ca_bundle.clear();
  EXPECT_EQ(client.ping().status, 200);
  EXPECT_TRUE(net::isAllowedServer(plain.baseUrl()));
  EXPECT_FALSE(net::isAllowedServer("http://192.168.1.20:" + std::to_string(plain.port())));

  plain.enqueue("GET", api("/drop"), Reply::drop());
  // A connection dropped over plain HTTP is still a network failure with status 0.
  const ApiResult dropped = client.getJson("/drop");
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(dropped.error, "network");
}

TEST_F(NetTest, DownloadWritesTheFileOrLeavesNone) {
  // 9 << 20 is 9 MiB, one MiB past the 8 MiB answer limit, so a download must reach disk without
  // being held whole in memory.
  const std::string payload = randomBytes(9 << 20);  // above the in-memory cap
  server.enqueue("GET", api("/jobs/1/files/2"), Reply::text(200, payload, "application/octet-stream"));
  const std::string target = dir.file("input.bin");
  ApiResult result;
  ASSERT_TRUE(client.downloadFile("/jobs/1/files/2", target, 60, &result));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(readFile(target), payload);
  // After a complete download no ".part" file is left beside the target.
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));

  Json::Value long_error;
  long_error["error"] = "denied";
  // The cut answer no longer reads as JSON, so its "denied" error is lost and the case expects
  // "http_403".
  long_error["message"] = std::string(5000, 'x');  // the answer is cut at 4,096 bytes
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"JSON error", Reply::error(404, "file_gone", "The file is gone."), 404, "file_gone"},
      {"HTML error", Reply::html(500, std::string(20000, 'h')), 500, "http_500"},
      {"long JSON error", Reply::json(long_error, 403), 403, "http_403"},
      {"truncated", Reply::truncated(200, payload, 1 << 20), 0, "network"},
      {"dropped", Reply::drop(), 0, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content is written first so each case shows that a failed download also removes a
    // file already at the target.
    writeFile(target, "old content");
    server.enqueue("GET", api("/jobs/1/files/2"), c.reply);
    ApiResult failed;
    EXPECT_FALSE(client.downloadFile("/jobs/1/files/2", target, 60, &failed));
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(failed.error, c.error);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
  }
}

TEST_F(NetTest, DownloadIntoAnUnwritablePlaceSendsNothing) {
  ApiResult result;
  const std::string target = dir.file("missing-folder/input.bin");
  // The folder does not exist, so the download fails before any request with "cannot write" and
  // the path, and status 0.
  EXPECT_FALSE(client.downloadFile("/jobs/1/files/2", target, 60, &result));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "network");
  EXPECT_EQ(result.message, "cannot write " + target);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetTest, ManyThreadsMayUseOneClientAtOnce) {
  server.always("GET", api("/ping"), Reply::json(Json::Value(Json::objectValue)));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Each thread works through its own copy of the fixture's client; six threads of four pings
      // give the 24 checked below.
      ApiClient copy = client;
      for (int i = 0; i < 4; ++i) good += copy.ping().ok() ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 24);
  EXPECT_EQ(server.count("GET", api("/ping")), 24u);
}

// Letters, digits, "-._~" and "/" stay as they are; every other byte, including NUL and bytes
// above 0x7F, becomes "%" and two upper-case hex digits.
TEST(PercentEncodeTest, KeepsSafeCharactersAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"a b", "a%20b"},
           {"1+1", "1%2B1"},
           {"dir/sub/file.txt", "dir/sub/file.txt"},
           {"AZaz09-._~", "AZaz09-._~"},
           {"x?y&z=1#", "x%3Fy%26z%3D1%23"},
           {"100%", "100%25"},
           {"\xC3\xBC", "%C3%BC"},
           {std::string("\0\xFF", 2), "%00%FF"},
           {"", ""},
       }) {
    EXPECT_EQ(net::percentEncode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarnix::test

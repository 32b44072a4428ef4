/*
 * Tests for Reporter against a fake server: log lines, telemetry items and status are queued
 * locally, and each sendReport posts one batch to the task's events route and reads the answer.
 * The queues are bounded by count and bytes, drops are reported once as a system line, refused
 * batches are retried whole or halved under the same seq, and answer messages are appended to
 * inbox.jsonl in the task folder while msg_since tracks them. 401 and 404 answers, or an answer
 * with cancel, set the shared cancel flag.
 */
#include "jobs/reporter.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "net_fixture.h"

namespace tarnix::test {
namespace {

namespace fs = std::filesystem;

using fake::Reply;

// Every test shares one Reporter bound to spec, cancel and the base fixture's client and temporary
// folder, which serves as the task folder where inbox.jsonl is written.
class ReporterTest : public NetTest {
 protected:
  ReporterTest() {
    spec.jobId = 41;
    spec.taskId = 812;
    spec.index = 2;
    spec.count = 8;
    // A standing empty-object answer; tests that enqueue a reply override it for one request only.
    server.always("POST", events(), Reply::json(Json::Value(Json::objectValue)));
  }

  std::string events() const { return api("/tasks/812/events"); }
  std::vector<Json::Value> bodies() const {
    std::vector<Json::Value> out;
    // Collects the JSON bodies of every events POST since the last clearRequests, in order.
    for (const auto& r : server.requests("POST", events())) out.push_back(r.json());
    return out;
  }
  Json::Value lastBody() const { return bodies().back(); }
  void lines(Reporter& r, int n, const std::string& prefix = "line ") {
    for (int i = 0; i < n; ++i) r.log("stdout", prefix + std::to_string(i));
  }
  void items(Reporter& r, int n, std::size_t bytes = 10) {
    for (int i = 0; i < n; ++i) {
      // Each item is a small object with index i and a pad of the given length, so its size is
      // about bytes plus 16 and the order it arrives in can be read back.
      ASSERT_TRUE(r.telemetry("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(bytes, 'p') + "\"}"));
    }
  }

  JobSpec spec;
  tarnix::platform::CancelFlag cancel{false};
  // Declared after spec and cancel because the Reporter is built from references to them; members
  // are initialised in declaration order.
  Reporter reporter{client, spec, cancel, dir.path(), "/data"};
};

// The first report is sent even with nothing queued, because changed() starts true and carries
// status starting with seq 0 and msg_since 0.
TEST_F(ReporterTest, FirstReportCarriesStatusAndNoProgress) {
  EXPECT_TRUE(reporter.changed());
  EXPECT_TRUE(reporter.sendReport());
  const Json::Value body = lastBody();
  EXPECT_EQ(body["seq"].asInt(), 0);
  EXPECT_EQ(body["msg_since"].asInt64(), 0);
  EXPECT_EQ(body["status"].asString(), "starting");
  EXPECT_FALSE(body.isMember("progress"));
  EXPECT_EQ(body["note"].asString(), "");
  EXPECT_TRUE(body["logs"].isArray());
  EXPECT_EQ(body["logs"].size(), 0u);
  EXPECT_FALSE(body.isMember("telemetry"));
  EXPECT_FALSE(reporter.changed());

  reporter.running();
  reporter.progress(40, "half way");
  reporter.log("system", "hello");
  EXPECT_TRUE(reporter.sendReport());
  const Json::Value next = lastBody();
  // Progress, note and log lines added after a send travel in the next report, under the next seq.
  EXPECT_EQ(next["seq"].asInt(), 1);
  EXPECT_EQ(next["status"].asString(), "running");
  EXPECT_EQ(next["progress"].asInt(), 40);
  EXPECT_EQ(next["note"].asString(), "half way");
  EXPECT_EQ(next["logs"][0]["stream"].asString(), "system");
  EXPECT_EQ(next["logs"][0]["line"].asString(), "hello");
  EXPECT_FALSE(reporter.hasPending());
}

TEST_F(ReporterTest, FullLogQueueDropsLinesAndSaysSoOnce) {
  lines(reporter, 25000);
  EXPECT_EQ(reporter.pendingLines(), 20000u);
  int notices = 0;
  std::size_t received = 0;
  // 20000 lines at 500 per report take 40 sends; 45 leaves headroom and the loop stops once
  // nothing is pending.
  for (int i = 0; i < 45 && reporter.hasPending(); ++i) ASSERT_TRUE(reporter.sendReport());
  EXPECT_FALSE(reporter.hasPending());
  const auto all = bodies();
  for (std::size_t b = 0; b < all.size(); ++b) {
    EXPECT_EQ(all[b]["seq"].asInt(), static_cast<int>(b) + 1);
    for (const auto& l : all[b]["logs"]) {
      if (l["stream"].asString() == "system") {
        EXPECT_EQ(l["line"].asString(), "5000 log lines were dropped (too much output).");
        EXPECT_EQ(b, 0u);  // the first new batch after the drops
        ++notices;
      } else {
        EXPECT_EQ(l["line"].asString(), "line " + std::to_string(received));  // in order, none lost
        ++received;
      }
    }
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(received, 20000u);
  EXPECT_EQ(all[0]["logs"].size(), 501u);  // 500 lines and the notice
}

TEST_F(ReporterTest, LongLinesAreCutAndBrokenTextIsMadeValid) {
  struct Case {
    std::string line;
    std::string queued;
  };
  const std::string euro = "\xE2\x82\xAC";
  // Lines are cut to 4000 bytes. A 3-byte character starting at byte 3998 would end past the
  // limit, so it is left out whole and 3998 remain. Each invalid byte becomes the 3-byte
  // replacement sequence, and a NUL byte is kept.
  const std::vector<Case> cases = {
      {std::string(10000, 'a'), std::string(4000, 'a')},
      {std::string(3998, 'a') + euro, std::string(3998, 'a')},  // a character cut by the limit is left out
      {"bad \xFF\xFE bytes " + euro, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes " + euro},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) reporter.log("stderr", c.line);
  ASSERT_TRUE(reporter.sendReport());
  const Json::Value body = lastBody();
  ASSERT_EQ(body["logs"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(body["logs"][static_cast<int>(i)]["line"].asString(), cases[i].queued) << i;
  }
}

TEST_F(ReporterTest, TelemetryBatchesByCountAndBytes) {
  struct Case {
    const char* name;
    int items;
    std::size_t padding;
    std::vector<unsigned> batches;
  };
  // One report carries at most 500 items and at most 512,000 bytes of them. 100 kB items: five fit
  // and a sixth would pass the byte limit, so 12 go as 5, 5 and 2. A 600 kB item goes alone, one
  // per report.
  const std::vector<Case> cases = {
      {"count", 1200, 10, {500, 500, 200}},
      {"bytes", 12, 100000, {5, 5, 2}},           // 5 items of about 100 kB fit in 512,000 bytes
      {"one big item alone", 2, 600000, {1, 1}},  // always at least one item
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    items(reporter, c.items, c.padding);
    while (reporter.hasPending()) ASSERT_TRUE(reporter.sendReport());
    std::vector<unsigned> sizes;
    for (const auto& b : bodies()) sizes.push_back(b["telemetry"].size());
    EXPECT_EQ(sizes, c.batches);
  }
  // Only a JSON object is taken as telemetry; an array or unparsable text returns false and queues
  // nothing.
  EXPECT_FALSE(reporter.telemetry("[1, 2]"));
  EXPECT_FALSE(reporter.telemetry("not json"));
  EXPECT_FALSE(reporter.hasPending());
}

// Telemetry differs from logs: of 5003 items the three oldest are dropped to keep 5000, so the
// report starts at item 3 and a notice gives the count.
TEST_F(ReporterTest, FullTelemetryQueueDropsTheOldest) {
  items(reporter, 5003);
  EXPECT_EQ(reporter.pendingItems(), 5000u);
  ASSERT_TRUE(reporter.sendReport());
  const Json::Value body = lastBody();
  EXPECT_EQ(body["telemetry"][0]["i"].asInt(), 3);
  ASSERT_EQ(body["logs"].size(), 1u);
  EXPECT_EQ(body["logs"][0]["line"].asString(), "3 telemetry items were dropped (sent faster than the connection).");
}

TEST_F(ReporterTest, TelemetryQueueIsBoundedByMemoryAsWellAsCount) {
  // An item that would explode as a document is dropped whole and counted.
  std::string huge = "{\"v\":[";
  for (int i = 0; i < 400000; ++i) huge += "1,";
  huge += "1]}";
  // The text is about 800 kB, an array of 400001 numbers; telemetry still returns true, but the
  // item is counted as dropped, not queued.
  EXPECT_TRUE(reporter.telemetry(huge));
  EXPECT_EQ(reporter.pendingItems(), 0u);
  ASSERT_TRUE(reporter.sendReport());
  EXPECT_EQ(lastBody()["logs"][0]["line"].asString(),
            "1 telemetry items were dropped (sent faster than the connection).");

  // Items of 60 kB: far fewer than 5,000 fit (those would be 300 MB of text alone).
  items(reporter, 800, 60000);
  const std::size_t kept = reporter.pendingItems();
  // The kept count is bounded by kMaxQueuedTelemetryBytes, not by 5000: more than 400 items of 60
  // kB means the bound is at least 24 MB.
  EXPECT_LE(kept * 60000, Reporter::kMaxQueuedTelemetryBytes);
  EXPECT_GT(kept, 400u);
  ASSERT_TRUE(reporter.sendReport());
  const Json::Value body = lastBody();
  // The oldest items go first, so the first one sent is item 800 minus kept, and the notice counts
  // only these drops, the earlier one having been reported.
  EXPECT_EQ(body["telemetry"][0]["i"].asInt(), static_cast<int>(800 - kept));  // the newest are kept
  EXPECT_EQ(body["logs"][0]["line"].asString(),
            std::to_string(800 - kept) + " telemetry items were dropped (sent faster than the connection).");
}

TEST_F(ReporterTest, OneAnswerAddsABoundedAmountToTheInbox) {
  Json::Value answer(Json::objectValue);
  for (int id = 1; id <= 250; ++id) {
    Json::Value message(Json::objectValue);
    message["id"] = id;
    answer["messages"].append(message);
  }
  server.enqueue("POST", events(), Reply::json(answer));
  ASSERT_TRUE(reporter.sendReport());
  auto inboxLines = [&] {
    const std::string text = readFile(dir.file("inbox.jsonl"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // Of 250 messages only kInboxMessagesPerAnswer are written from one answer.
  EXPECT_EQ(inboxLines(), Reporter::kInboxMessagesPerAnswer);
  ASSERT_TRUE(reporter.sendReport());
  // msg_since now carries id 100, the last message written, which tells the server where to
  // resume.
  EXPECT_EQ(lastBody()["msg_since"].asInt64(), 100);  // the server sends the others again

  // By bytes: messages of 400 kB, two per answer; one above the bound (1.1 MB) is written on
  // its own, whole, and the server sends the rest again.
  auto bigAnswer = [](int from) {
    Json::Value big(Json::objectValue);
    for (int id = from; id < 304; ++id) {
      Json::Value message(Json::objectValue);
      message["id"] = id;
      message["text"] = std::string(id == 300 ? 1100000 : 400000, 'm');
      big["messages"].append(message);
    }
    return big;
  };
  server.enqueue("POST", events(), Reply::json(bigAnswer(300)));
  ASSERT_TRUE(reporter.sendReport());
  // Message 300 alone passes the byte bound, and it is still written whole as one line, so the
  // answer adds one line.
  EXPECT_EQ(inboxLines(), Reporter::kInboxMessagesPerAnswer + 1);
  EXPECT_NE(readFile(dir.file("inbox.jsonl")).find("{\"id\":300,\"text\":\"" + std::string(1100000, 'm') + "\"}\n"),
            std::string::npos);
  server.enqueue("POST", events(), Reply::json(bigAnswer(301)));
  ASSERT_TRUE(reporter.sendReport());
  // From the answer starting at 301, two 400 kB messages fit, so lines grow by two and msg_since
  // moves to 302 on the following report.
  EXPECT_EQ(lastBody()["msg_since"].asInt64(), 300);
  EXPECT_EQ(inboxLines(), Reporter::kInboxMessagesPerAnswer + 3);
  ASSERT_TRUE(reporter.sendReport());
  EXPECT_EQ(lastBody()["msg_since"].asInt64(), 302);
}

TEST_F(ReporterTest, RefusedBatchesAreHalvedWithTheSameSeq) {
  // 500 lines refused with 413: the older 250 go again with the same seq, the rest later.
  lines(reporter, 500);
  server.enqueue("POST", events(), Reply::error(413, "too_large", "The batch is too large."));
  // A 413 makes sendReport return false and keeps the batch: the next send takes the older 250
  // lines under the same seq, and the rest follow under seq plus one.
  EXPECT_FALSE(reporter.sendReport());
  EXPECT_TRUE(reporter.sendReport());
  EXPECT_TRUE(reporter.sendReport());
  auto all = bodies();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["logs"].size(), 500u);
  EXPECT_EQ(all[1]["seq"], all[0]["seq"]);
  EXPECT_EQ(all[1]["logs"].size(), 250u);
  EXPECT_EQ(all[1]["logs"][249]["line"].asString(), "line 249");
  EXPECT_EQ(all[2]["seq"].asInt(), all[0]["seq"].asInt() + 1);
  EXPECT_EQ(all[2]["logs"].size(), 250u);
  EXPECT_EQ(all[2]["logs"][0]["line"].asString(), "line 250");

  // A lone telemetry item refused (403) is dropped and counted.
  server.clearRequests();
  items(reporter, 1);
  server.enqueue("POST", events(), Reply::error(403, "forbidden"));
  EXPECT_FALSE(reporter.sendReport());
  // A refused batch that is a single item cannot be halved, so it is dropped and counted, and the
  // next report carries the notice under a new seq.
  EXPECT_FALSE(reporter.hasPending() && reporter.pendingItems() > 0);
  EXPECT_TRUE(reporter.sendReport());
  all = bodies();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[1].isMember("telemetry"));
  EXPECT_EQ(all[1]["logs"][0]["line"].asString(), "1 telemetry items were dropped (sent faster than the connection).");
  EXPECT_EQ(all[1]["seq"].asInt(), all[0]["seq"].asInt() + 1);

  // Items are halved before lines: 5 items keep the older 2.
  server.clearRequests();
  items(reporter, 5);
  lines(reporter, 4);
  server.enqueue("POST", events(), Reply::error(413, "too_large"));
  EXPECT_FALSE(reporter.sendReport());
  EXPECT_TRUE(reporter.sendReport());
  all = bodies();
  // With items and lines both queued, the items are halved first and rounded down: 5 become 2,
  // while all 4 lines stay.
  EXPECT_EQ(all[1]["telemetry"].size(), 2u);
  EXPECT_EQ(all[1]["logs"].size(), 4u);
  EXPECT_EQ(all[1]["seq"], all[0]["seq"]);
}

TEST_F(ReporterTest, ServerErrorsKeepTheBatchTwiceAndHalveItTheThirdTime) {
  lines(reporter, 8);
  // No answer: neither on the warm connection nor on the new one that the transport tries next.
  server.enqueue("POST", events(),
                 {Reply::error(500, "oops"), Reply::drop(), Reply::drop(), Reply::error(503, "busy")});
  // The four calls see 500, no answer on the warm connection and again on the fresh one the
  // transport tries (two requests), then 503. The first two failures resend all 8 lines; after the
  // third, the fourth call succeeds with 4, all under seq 1.
  EXPECT_FALSE(reporter.sendReport());
  EXPECT_FALSE(reporter.sendReport());
  EXPECT_FALSE(reporter.sendReport());
  EXPECT_TRUE(reporter.sendReport());
  const auto all = bodies();
  ASSERT_EQ(all.size(), 5u);
  std::vector<unsigned> sizes;
  for (const auto& b : all) {
    sizes.push_back(b["logs"].size());
    EXPECT_EQ(b["seq"].asInt(), 1);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{8, 8, 8, 8, 4}));
  // Server errors and a lost connection never set the cancel flag.
  EXPECT_FALSE(cancel.load());
}

TEST_F(ReporterTest, UnknownTaskOrTokenCancels) {
  for (const int status : {401, 404}) {
    SCOPED_TRACE(status);
    // The flag is cleared first so each status shows it sets cancel by itself.
    cancel.store(false);
    server.enqueue("POST", events(), Reply::error(status, "gone"));
    EXPECT_FALSE(reporter.sendReport());
    EXPECT_TRUE(cancel.load());
  }
}

TEST_F(ReporterTest, CancelAnswerAndInboxMessages) {
  Json::Value answer(Json::objectValue);
  answer["cancel"] = true;
  Json::Value m1(Json::objectValue);
  m1["id"] = 7;
  m1["text"] = "héllo";
  Json::Value m2(Json::objectValue);
  m2["id"] = 5;
  answer["messages"].append(m1);
  // The non-object entry is skipped; the others are written in the order given, not sorted by id.
  answer["messages"].append("not an object");
  answer["messages"].append(m2);
  server.enqueue("POST", events(), Reply::json(answer));
  EXPECT_TRUE(reporter.sendReport());
  EXPECT_TRUE(cancel.load());
  EXPECT_EQ(readFile(dir.file("inbox.jsonl")), "{\"id\":7,\"text\":\"héllo\"}\n{\"id\":5}\n");
  reporter.log("system", "x");
  // The same answer comes again: cancel is already set, yet its messages are appended once more,
  // so at the end the inbox holds the two lines twice.
  server.enqueue("POST", events(), Reply::json(answer));  // already cancelled: nothing more happens
  EXPECT_TRUE(reporter.sendReport());
  // msg_since is 7, the first and largest id of the earlier answer, though 5 came after it.
  EXPECT_EQ(lastBody()["msg_since"].asInt64(), 7);
  EXPECT_TRUE(reporter.sendReport());
  EXPECT_EQ(readFile(dir.file("inbox.jsonl")).size(), 2 * std::string("{\"id\":7,\"text\":\"héllo\"}\n{\"id\":5}\n").size());
}

// The task may put a link or a FIFO where "inbox.jsonl" is: the messages are never written
// through the link, never wait on the FIFO, and msg_since advances all the same.
TEST_F(ReporterTest, InboxNeverFollowsALinkNorWaitsOnAFifo) {
  TempDir outside;
  writeFile(outside.file("secret"), "secret");
  auto answerWith = [](int id) {
    Json::Value answer(Json::objectValue);
    Json::Value message(Json::objectValue);
    message["id"] = id;
    answer["messages"].append(message);
    return Reply::json(answer);
  };
  // A link in the file's place: refused, and the message counts as given.
  fs::create_symlink(outside.file("secret"), dir.file("inbox.jsonl"));
  server.enqueue("POST", events(), answerWith(9));
  ASSERT_TRUE(reporter.sendReport());
  ASSERT_TRUE(reporter.sendReport());
  EXPECT_EQ(lastBody()["msg_since"].asInt64(), 9);
  EXPECT_EQ(readFile(outside.file("secret")), "secret");
  fs::remove(dir.file("inbox.jsonl"));

  // The name flips between a file, the link and a FIFO while answers keep bringing messages.
  long appended = 0;
  {
    // While it lives, NameFlipper keeps replacing the inbox name with a file, a link to the secret
    // and a FIFO, so the 200 answers meet each form; a wait on the FIFO would hang a send.
    NameFlipper flipper(dir.file("inbox.jsonl"), outside.file("secret"));
    for (int id = 10; id < 210; ++id) {
      server.enqueue("POST", events(), answerWith(id));
      ASSERT_TRUE(reporter.sendReport());
      EXPECT_EQ(readFile(outside.file("secret")), "secret");
    }
    EXPECT_GT(flipper.flips(), 3);
    appended = flipper.flips();
  }
  ASSERT_TRUE(reporter.sendReport());
  // Every message up to id 209 counts as given, whatever the name was when it arrived.
  EXPECT_EQ(lastBody()["msg_since"].asInt64(), 209);
  EXPECT_EQ(readFile(outside.file("secret")), "secret");
  RecordProperty("flips", static_cast<int>(appended));
}

}  // namespace
}  // namespace tarnix::test

#include "net_fixture.h"

#include <filesystem>

namespace tarnix::test {
namespace {

using fake::Reply;

std::string outputPath(int taskId, const std::string& relativePath) {
  return "/tasks/" + std::to_string(taskId) + "/output?path=" + net::percentEncode(relativePath);
}

Json::Value object(const char* key, const Json::Value& value) {
  Json::Value out(Json::objectValue);
  out[key] = value;
  return out;
}

TEST_F(NetTest, ChunksCarryOffsetsAndReassembleByteExactly) {
  const std::string bytes = randomBytes(3 * 65536 + 1234);
  const std::string file = makeFile("result.bin", bytes);
  EXPECT_EQ(client.uploadFile(outputPath(12, "out dir/a+b.bin"), file, {}, 65536), "");

  const auto seen = server.requests("POST", api("/tasks/12/output"));
  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> queries = {
      "path=out%20dir/a%2Bb.bin&offset=0",
      "path=out%20dir/a%2Bb.bin&offset=65536",
      "path=out%20dir/a%2Bb.bin&offset=131072",
      "path=out%20dir/a%2Bb.bin&offset=196608&final=1&size=197842",
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].query, queries[i]);
    EXPECT_EQ(seen[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[i].bodySize, i < 3 ? 65536u : 1234u);
  }
  const std::string key = fake::FakePlatform::uploadKey(api("/tasks/12/output"), "out dir/a+b.bin");
  const auto upload = server.upload(key);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete);
  EXPECT_EQ(upload->chunks, 4u);
  EXPECT_EQ(server.uploadedBytes(key), bytes);
  EXPECT_TRUE(waits.empty());
}

TEST_F(NetTest, EmptyFileIsOneFinalChunk) {
  const std::string file = makeFile("empty.bin", "");
  EXPECT_EQ(client.uploadFile("/data/transfers/5/content", file), "");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "offset=0&final=1&size=0");
  EXPECT_EQ(seen[0].bodySize, 0u);
  const auto upload = server.upload(api("/data/transfers/5/content"));
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete);
}

TEST_F(NetTest, ChunkSizeOutsideTheAllowedRangeMeansEightMebibytes) {
  const std::string bytes = randomBytes((8 << 20) + 10, 7);
  const std::string file = makeFile("big.bin", bytes);
  for (const std::size_t asked : {std::size_t(1000), std::size_t(67108865)}) {
    SCOPED_TRACE(asked);
    server.clearRequests();
    EXPECT_EQ(client.uploadFile("/tasks/1/deliver?path=big.bin", file, {}, asked), "");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query, "path=big.bin&offset=0");
    EXPECT_EQ(seen[1].query, "path=big.bin&offset=8388608&final=1&size=8388618");
  }
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/tasks/1/deliver"), "big.bin")), bytes);
}

TEST_F(NetTest, TemporaryFailuresAreRetriedWithGrowingWaits) {
  const std::string bytes = randomBytes(2 * 65536, 3);
  const std::string file = makeFile("r.bin", bytes);
  const std::string path = api("/tasks/4/output");
  // First chunk: 503, then no answer at all (neither on the warm connection nor on the new one
  // the transport tries next); second chunk: 429, then accepted.
  server.enqueue("POST", path, {Reply::error(503, "busy"), Reply::drop(), Reply::drop(),
                                Reply::json(object("ok", true)), Reply::empty(429),
                                Reply::json(object("ok", true))});
  EXPECT_EQ(client.uploadFile(outputPath(4, "r.bin"), file, {}, 65536), "");
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 2}));
  const auto seen = server.requests("POST", path);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3].param("offset"), "0");  // the same chunk again, not the whole file
  EXPECT_EQ(seen[4].param("offset"), "65536");
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(path, "r.bin")), bytes);
  EXPECT_TRUE(server.upload(fake::FakePlatform::uploadKey(path, "r.bin"))->complete);
}

TEST_F(NetTest, AServerThatStaysUnavailableGetsFourAttempts) {
  const std::string file = makeFile("r.bin", randomBytes(100));
  server.always("POST", api("/tasks/4/output"), Reply::error(503, "busy", "The server is busy."));
  EXPECT_EQ(client.uploadFile(outputPath(4, "r.bin"), file), "The server is busy.");
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16}));
  EXPECT_EQ(server.count("POST", api("/tasks/4/output")), 4u);
}

TEST_F(NetTest, OtherStatusesGiveUpAtOnce) {
  const std::string file = makeFile("r.bin", randomBytes(100));
  struct Case {
    Reply reply;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{Reply::error(400, "bad_path", "The path is not allowed."),
                                          "The path is not allowed."},
                                         {Reply::html(404, "nope"), "The server answered HTTP 404 without a JSON "
                                                                    "body. Is the server address right?"},
                                         {Reply::error(413, "too_large"), "too_large"},
                                         {Reply::error(401, "unauthorized"), "unauthorized"}}) {
    SCOPED_TRACE(c.text);
    server.clearRequests();
    server.enqueue("POST", api("/tasks/4/output"), c.reply);
    EXPECT_EQ(client.uploadFile(outputPath(4, "r.bin"), file), c.text);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(NetTest, RefusedChunkEndsTheUpload) {
  const std::string file = makeFile("r.bin", randomBytes(3 * 65536));
  Json::Value refused = object("ok", false);
  refused["error"] = "quota_exceeded";
  server.enqueue("POST", api("/tasks/4/output"), {Reply::json(object("ok", true)), Reply::json(refused)});
  EXPECT_EQ(client.uploadFile(outputPath(4, "r.bin"), file, {}, 65536), "quota_exceeded");
  EXPECT_EQ(server.count("POST", api("/tasks/4/output")), 2u);

  server.enqueue("POST", api("/tasks/4/output"), Reply::json(object("ok", false)));
  EXPECT_EQ(client.uploadFile(outputPath(4, "r.bin"), file, {}, 65536), "refused");
}

TEST_F(NetTest, StopTestAndUnreadableFileEndTheUpload) {
  const std::string file = makeFile("r.bin", randomBytes(3 * 65536));
  int asked = 0;
  EXPECT_EQ(client.uploadFile(outputPath(4, "r.bin"), file, [&] { return ++asked > 1; }, 65536), "stopped");
  EXPECT_EQ(server.requests().size(), 1u);

  const std::string missing = dir.file("missing.bin");
  EXPECT_EQ(client.uploadFile(outputPath(4, "m.bin"), missing), "cannot read " + missing);
}

TEST_F(NetTest, UploadBeneathAFolderSendsTheFileButNeverALinksTarget) {
  const std::string bytes = randomBytes(2 * 65536 + 5);
  std::filesystem::create_directories(dir.file("task/outputs/sub"));
  makeFile("task/outputs/sub/r.bin", bytes);
  EXPECT_EQ(client.uploadFileBeneath(outputPath(4, "r.bin"), dir.file("task"), "outputs/sub/r.bin", {}, 65536), "");
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/tasks/4/output"), "r.bin")), bytes);
  EXPECT_EQ(server.requests().size(), 3u);

  // A file, or a folder on the way, that was swapped for a link: nothing is sent.
  makeFile("secret.txt", "not for the server");
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("task/outputs/link.txt"));
  std::filesystem::create_directory_symlink(dir.file("task/outputs/sub"), dir.file("task/outputs/linked"));
  server.clearRequests();
  for (const char* relative : {"outputs/link.txt", "outputs/linked/r.bin", "outputs/../secret.txt"}) {
    const std::string error = client.uploadFileBeneath(outputPath(4, "x.bin"), dir.file("task"), relative);
    EXPECT_EQ(error.rfind("cannot read " + dir.file("task") + "/" + relative + ": ", 0), 0u) << error;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetTest, UploadOutputSendsTheWholeFileInOneRequest) {
  const std::string bytes = randomBytes(200000, 5);
  const ApiResult sent = client.uploadOutput(9, "outputs/a b.png", bytes);
  EXPECT_TRUE(sent.ok());
  const auto seen = server.requests("POST", api("/tasks/9/output"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "path=outputs/a%20b.png");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(server.uploadedBytes(fake::FakePlatform::uploadKey(api("/tasks/9/output"), "outputs/a b.png")), bytes);

  // No retries: a refusal comes straight back to the caller.
  server.clearRequests();
  server.enqueue("POST", api("/tasks/9/output"), Reply::error(503, "busy", "The server is busy."));
  const ApiResult refused = client.uploadOutput(9, "x.txt", "abc");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.failureText(), "The server is busy.");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(NetTest, FakePlatformRejectsAChunkThatLeavesAGap) {
  const std::string chunk = "0123456789";
  const ApiResult result = client.postBytes("/data/transfers/9/content?offset=10", chunk);
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body["ok"].asBool(), false);
  EXPECT_EQ(result.error, "bad_offset");
}

}  // namespace
}  // namespace tarnix::test

/*
 * Builds the transfer test fixture: a temporary folder holding the fake platform's own folder, the
 * share, read-only, limited, data, task and outside folders, plus a client pointed at the fake
 * server over its CA file. serve registers the reply for a transfer id, and the prefix handler set
 * up in the constructor hands it out for that id's content path. run clears the server's request
 * log, calls the transfer code directly on the calling thread, then returns the one finish report
 * found among the recorded requests. snapshot lists the test folder, leaving out the server's
 * files, for before-and-after comparisons.
 */
#include "transfer_fixture.h"

#include <filesystem>

#include "config/json.h"

namespace fs = std::filesystem;

namespace tarnix::test {

namespace {

DataFolder folder(int id, const std::string& name, const std::string& path, bool writable, std::uint64_t maxBytes) {
  return DataFolder{.id = id, .name = name, .path = path, .writable = writable, .max_bytes = maxBytes};
}

// Creates the folder with its parents and returns its path, so each member initialised from it
// names a folder that already exists; "data/jobs/12/run-1" is the task folder of job 12 under the
// data folder.
std::string prepared(const TempDir& dir, const std::string& name) {
  fs::create_directories(dir.file(name));
  return dir.file(name);
}

}  // namespace

TransferTest::TransferTest()
    : server({.folder = prepared(dir, "server")}),
      client(config),
      share(prepared(dir, "share")),
      readOnly(prepared(dir, "read-only")),
      limited(prepared(dir, "limited")),
      dataFolder(prepared(dir, "data")),
      taskFolder(prepared(dir, "data/jobs/12/run-1")),
      outside(prepared(dir, "outside")) {
  config.server = server.baseUrl();
  config.ca_bundle = server.caFile();
  config.token = "twk_test_token";
  config.data_folder = dataFolder;
  // Waits asked for by the client return at once.
  client.sleep = [](int) {};
  writeFile(outside + "/secret.txt", "secret");
  // The ids 1, 2 and 3 are the "folder" numbers the requests in the tests use; only Limited has a
  // byte limit, 100'000'000.
  folders = {folder(1, "Share", share, true, 0), folder(2, "Archive", readOnly, false, 0),
             folder(3, "Limited", limited, true, 100'000'000)};
  // Any GET under /data/transfers/ comes here; the path must equal a registered id's content path
  // exactly, and the mutex keeps this lookup from racing with serve.
  server.onPrefix("GET", api("/data/transfers/"), [this](const fake::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, reply] : replies_) {
      if (request.path == content(id)) return reply;
    }
    return fake::Reply::error(404, "not_found", "No content for this transfer.");
  });
}

void TransferTest::serve(std::int64_t id, const fake::Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.insert_or_assign(id, reply);
}

Json::Value TransferTest::run(const std::string& request) {
  Json::Value value;
  EXPECT_TRUE(parseJson(request, value)) << request;
  return run(value);
}

Json::Value TransferTest::run(const Json::Value& request) {
  // Clearing first means the finish search below sees only this run's requests.
  server.clearRequests();
  const data::TransferContext context{client, stop, dataFolder, sizes};
  data::runTransfer(context, request, folders);
  Json::Value finish;
  for (const auto& r : server.requests()) {
    // A finish report is a POST whose path ends in "/finish" (7 characters); a second one in the
    // same run fails the test.
    if (r.method == "POST" && r.path.size() > 7 && r.path.compare(r.path.size() - 7, 7, "/finish") == 0) {
      EXPECT_TRUE(finish.isNull()) << "a second finish report";
      finish = r.json();
      // Keeping the path lets tests check which transfer id the report was sent for.
      finish["_path"] = r.path;
    }
  }
  return finish;
}

std::map<std::string, std::int64_t> TransferTest::snapshot() const {
  std::map<std::string, std::int64_t> out;
  std::error_code ec;
  // The error_code overloads keep entries vanishing mid-walk from throwing; the walk simply ends
  // on the first error.
  for (fs::recursive_directory_iterator it(dir.path(), ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    // The fake platform's folder changes with every request, so it is left out of the comparison.
    if (path.rfind(dir.file("server"), 0) == 0) continue;
    std::error_code sizeError;
    // is_regular_file follows links, so links are excluded explicitly; links and folders are both
    // recorded as -1.
    const bool file = it->is_regular_file(sizeError) && !it->is_symlink(sizeError);
    out[path] = file ? static_cast<std::int64_t>(it->file_size(sizeError)) : -1;
  }
  return out;
}

}  // namespace tarnix::test

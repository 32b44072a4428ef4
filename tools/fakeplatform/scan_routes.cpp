/*
 * Registers one POST prefix handler that answers a scan's files, preview and finish endpoints, and
 * rebuilds what a given scan sent from the platform's request record. serveScans chooses the
 * answer by how the path ends. receivedScan filters the recorded POSTs under /data/scans/ID/ and
 * sorts them into batches, previews and the finish body, while keeping every one in arrival order.
 * files and file then search the "files" arrays of the batches.
 */
#include "fakeplatform/scan_routes.h"

namespace tarnix::fake {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void serveScans(FakePlatform& server, const ScanRoutes& routes) {
  const std::string status = routes.finishStatus;
  // status is captured by value, so the handler does not depend on routes outliving this call.
  // Endings are matched as suffixes, so any path ending in "/files" matches; any other path gets
  // 404 not_found.
  server.onPrefix("POST", FakePlatform::api("/data/scans/"), [status](const Request& request) {
    if (endsWith(request.path, "/files")) return Reply::json(Json::Value(Json::objectValue));
    if (endsWith(request.path, "/preview")) {
      Json::Value ok(Json::objectValue);
      ok["ok"] = true;
      return Reply::json(ok);
    }
    if (endsWith(request.path, "/finish")) {
      Json::Value answer(Json::objectValue);
      answer["status"] = status;
      return Reply::json(answer);
    }
    return Reply::error(404, "not_found", "No such scan endpoint.");
  });
}

std::vector<Json::Value> ReceivedScan::files() const {
  std::vector<Json::Value> all;
  for (const Json::Value& batch : batches) {
    for (const Json::Value& record : batch["files"]) all.push_back(record);
  }
  return all;
}

Json::Value ReceivedScan::file(const std::string& path) const {
  for (const Json::Value& record : files()) {
    if (record["path"].asString() == path) return record;
  }
  return Json::Value();
}

ReceivedScan receivedScan(const FakePlatform& server, std::int64_t id) {
  // The trailing slash keeps id 5 from matching the paths of scan 50.
  const std::string base = FakePlatform::api("/data/scans/" + std::to_string(id) + "/");
  ReceivedScan scan;
  for (const Request& request : server.requests()) {
    if (request.method != "POST" || request.path.rfind(base, 0) != 0) continue;
    ScanRequest entry;
    // Endpoints are compared exactly: a deeper path such as "files/extra" stays Kind::Other but is
    // still added to requests.
    const std::string endpoint = request.path.substr(base.size());
    if (endpoint == "files") {
      entry.kind = ScanRequest::Kind::Batch;
      entry.body = request.json();
      scan.batches.push_back(entry.body);
    } else if (endpoint == "preview") {
      entry.kind = ScanRequest::Kind::Preview;
      entry.path = request.param("path");
      entry.bodySize = request.bodySize;
      scan.previews.push_back(entry.path);
    } else if (endpoint == "finish") {
      entry.kind = ScanRequest::Kind::Finish;
      entry.body = request.json();
      // Each finish overwrites the previous one, so finish holds the last.
      scan.finish = entry.body;
    }
    scan.requests.push_back(std::move(entry));
  }
  return scan;
}

}  // namespace tarnix::fake

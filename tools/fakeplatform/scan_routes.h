#pragma once

// Ready-made answers of a platform that asks for dataset scans, and what a scan sent:
//
//   fake::FakePlatform server({.folder = temp.path()});
//   fake::serveScans(server);
//   ... a scan with id 5 runs ...
//   fake::ReceivedScan scan = fake::receivedScan(server, 5);
//
// POST /data/scans/ID/files          {}
// POST /data/scans/ID/preview?path=P {"ok": true}
// POST /data/scans/ID/finish         {"status": finishStatus}
//
// These are ordinary routes (one prefix handler): scripted answers queued with enqueue for an
// exact path, such as FakePlatform::api("/data/scans/5/files"), still come first.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakeplatform/fake_platform.h"

namespace tarnix::fake {

struct ScanRoutes {
  std::string finishStatus = "indexed";
};

void serveScans(FakePlatform& server, const ScanRoutes& routes = {});

// One request of a scan, in the order they came.
struct ScanRequest {
  enum class Kind { Batch, Preview, Finish, Other };
  Kind kind = Kind::Other;
  Json::Value body;          // batch and finish: the JSON body
  std::string path;          // preview: the "path" parameter
  std::size_t bodySize = 0;  // preview: bytes received
};

struct ReceivedScan {
  std::vector<ScanRequest> requests;  // every request below /data/scans/ID/
  std::vector<Json::Value> batches;   // bodies of the files requests
  std::vector<std::string> previews;  // "path" of each preview request
  std::optional<Json::Value> finish;  // body of the last finish request

  // Every file record of every batch, in order.
  std::vector<Json::Value> files() const;
  // The record with this path; null when none was sent.
  Json::Value file(const std::string& path) const;
};

ReceivedScan receivedScan(const FakePlatform& server, std::int64_t id);

}  // namespace tarnix::fake

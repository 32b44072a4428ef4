/*
 * Handles dataset scans: it turns --scan values into ScanOrders, describes them for the banner,
 * and answers the worker's POST requests under the scans API prefix. ScanArea numbers the orders
 * 1, 2, ... in their given order, the same numbers describeScans prints. handOut marks each scan
 * as given out and is installed as the data area's scan source. After that, file record batches,
 * preview images and a finish report for /data/scans/ID/ACTION are stored under
 * state/data/scans/ID and counted. One mutex guards the scan map, and allScansFinished tells the
 * server when every scan has reported.
 */
#include "devserver/scans.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "devserver/server_state.h"
#include "config/json.h"
#include "devserver/dev_server.h"
#include "fakeplatform/fake_platform.h"

namespace fs = std::filesystem;

namespace tarnix::devserver {

namespace {

using fake::Reply;
using fake::Request;

// Uses binary units. 1,572,864 bytes prints "2 MB" because %.0f rounds 1.5; 3,221,225,472 prints
// "3.0 GB"; anything below 2^20 prints its exact byte count.
std::string sizeText(std::uint64_t bytes) {
  char text[64];
  if (bytes >= (std::uint64_t(1) << 30)) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
  } else if (bytes >= (std::uint64_t(1) << 20)) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

// Gives {} rather than the null a default Json::Value would give.
Json::Value emptyObject() { return Json::Value(Json::objectValue); }

}  // namespace

// Each value is split at its first two colons: "1:photos:*.png,*.csv" gives folder 1, root
// "photos" and pattern "*.png,*.csv". Any further colons stay in the pattern.
bool readScanOrders(const std::vector<std::string>& values, std::size_t folders, std::vector<ScanOrder>& out,
                    std::string& error) {
  if (!values.empty() && folders == 0) {
    error = "--scan needs a --data-folder to scan.";
    return false;
  }
  for (const std::string& text : values) {
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    // With no colon, substr(0, npos) takes the whole text as the id.
    const auto id = decimalNumber(text.substr(0, first), 6);
    if (!id || *id < 1 || *id > folders) {
      error = "--scan " + text + ": the scan needs the number of a --data-folder (1 to " + std::to_string(folders) +
              ") first, as in 1, 1:SUBFOLDER or 1:SUBFOLDER:*.png,*.csv.";
      return false;
    }
    ScanOrder order;
    order.folder = static_cast<int>(*id);
    if (first != std::string::npos)
      order.root = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) order.pattern = text.substr(second + 1);
    out.push_back(order);
  }
  return true;
}

std::vector<std::string> describeScans(const std::vector<ScanOrder>& orders) {
  std::vector<std::string> lines;
  // i + 1 matches the ids the ScanArea constructor assigns.
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const ScanOrder& s = orders[i];
    lines.push_back("Scan " + std::to_string(i + 1) + ": data folder " + std::to_string(s.folder) +
                    (s.root.empty() ? "" : ", subfolder " + s.root) +
                    (s.pattern.empty() ? "" : ", files matching " + s.pattern));
  }
  return lines;
}

// ---------------------------------------------------------------------------

struct ScanArea::Impl {
  // handedOut and finished limit route to the time between handOut and the finish report. The
  // counters add up over all batches and previews of the scan.
  struct Scan {
    ScanOrder order;
    bool handedOut = false;
    bool finished = false;
    std::uint64_t files = 0;
    std::uint64_t bytesSeen = 0;
    std::uint64_t batches = 0;
    std::map<std::string, std::uint64_t> kinds;
    std::uint64_t previews = 0;
    std::uint64_t previewBytes = 0;
  };

  fs::path state;
  // The handler registered in the constructor captures this Impl by reference, so it must not be
  // called after the ScanArea is destroyed.
  fake::FakePlatform& server;
  Authorised authorised;
  Say say;
  // Mutable so that the const allScansFinished can lock it.
  mutable std::mutex mutex;
  std::map<int, Scan> scans;

  Impl(fs::path s, fake::FakePlatform& p, Authorised a, Say y)
      : state(std::move(s)), server(p), authorised(std::move(a)), say(std::move(y)) {}

  fs::path folder(int id) const { return state / "data" / "scans" / std::to_string(id); }

  static std::string label(int id) { return "scan " + std::to_string(id); }

  // POST /data/scans/ID/files: a batch of file records, kept one compact JSON object a line.
  Reply batch(int id, Scan& s, const Request& r) {
    const Json::Value body = r.json();
    // Each record is written as one compact JSON object per line. The file is opened for
    // appending, so successive batches add to it.
    if (!body.isObject() || !body["files"].isArray()) {
      return Reply::error(400, "bad_json", "A batch must be a JSON object with files.");
    }
    std::error_code ec;
    fs::create_directories(folder(id), ec);
    std::ofstream out(folder(id) / "files.jsonl", std::ios::app | std::ios::binary);
    for (const Json::Value& record : body["files"]) {
      out << toCompactJson(record) << "\n";
      ++s.files;
      // A record with no kind is counted under "?".
      s.kinds[record.get("kind", "?").asString()] += 1;
    }
    s.batches += 1;
    // The last bytes_seen replaces the earlier one, so it is treated as a total and not summed.
    if (body["bytes_seen"].isUInt64()) s.bytesSeen = body["bytes_seen"].asUInt64();
    // Full batches only: a preview sends the batch before it, however small.
    if (body["files"].size() >= 1000) {
      say(label(id) + ": " + std::to_string(s.files) + " file(s) so far, " + sizeText(s.bytesSeen));
    }
    return Reply::json(emptyObject());
  }

  // POST /data/scans/ID/preview?path=P: the image bytes, kept under previews/P.
  Reply preview(int id, Scan& s, const Request& r) {
    const std::string path = r.param("path");
    // The path is checked before it is joined to previews/, so the target stays inside this scan's
    // folder.
    if (!isSafeRelativePath(path)) return Reply::error(400, "bad_path", "The preview path must stay in the dataset.");
    const auto upload = server.upload(fake::FakePlatform::uploadKey(r.path, path));
    if (!upload) return Reply::error(500, "lost_upload", "The preview file is missing.");
    const fs::path target = folder(id) / "previews" / fs::path(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(upload->file, target, fs::copy_options::overwrite_existing, ec);
    // The stored copy is cut to r.bodySize bytes, the same count added to previewBytes.
    if (!ec) fs::resize_file(target, r.bodySize, ec);
    if (ec) return Reply::error(500, "store_failed", "Cannot store the preview: " + ec.message());
    s.previews += 1;
    s.previewBytes += r.bodySize;
    Json::Value ok(Json::objectValue);
    ok["ok"] = true;
    return Reply::json(ok);
  }

  // POST /data/scans/ID/finish: the end of the scan and its summary.
  Reply finish(int id, Scan& s, const Request& r) {
    const Json::Value body = r.json();
    if (!body.isObject() || !body["ok"].isBool()) {
      return Reply::error(400, "bad_json", "The finish report must be a JSON object with ok.");
    }
    // finished is set first, so any later request for this id gets 404 from route. The summary
    // lists kinds in map order: {csv 2, png 5} prints "csv 2, png 5".
    s.finished = true;
    std::ofstream(folder(id) / "finish.json", std::ios::binary) << toPrettyJson(body) << "\n";
    if (!body["ok"].asBool()) {
      say(label(id) + ": failed: " + body.get("error", "").asString());
    } else {
      std::string kinds;
      for (const auto& [kind, count] : s.kinds)
        kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
      say(label(id) + ": done: " + std::to_string(s.files) + " file(s), " + sizeText(s.bytesSeen) + " in " +
          std::to_string(s.batches) + " batch(es); kinds: " + (kinds.empty() ? "none" : kinds) + "; " +
          std::to_string(s.previews) + " preview(s), " + sizeText(s.previewBytes) +
          (s.files == 0 ? "" : "; records in " + (folder(id) / "files.jsonl").string()));
    }
    Json::Value answer(Json::objectValue);
    // The same "indexed" answer goes back whether ok was true or false.
    answer["status"] = "indexed";
    return Reply::json(answer);
  }

  // /api/worker/v1/data/scans/ID/ACTION
  Reply route(const Request& r) {
    // A path without a numeric id gives nullopt, which maps to scans.end(). The lock is held for
    // the whole request, file writes included, so scan requests are handled one at a time.
    const auto [id, action] = idAndAction(r.path, fake::FakePlatform::api("/data/scans/"));
    std::lock_guard<std::mutex> lock(mutex);
    auto it = id ? scans.find(*id) : scans.end();
    // An unknown id, a scan not yet handed out and a finished scan all get the same 404.
    if (it == scans.end() || !it->second.handedOut || it->second.finished) {
      return Reply::error(404, "not_found", "No such scan.");
    }
    if (action == "files") return batch(it->first, it->second, r);
    if (action == "preview") return preview(it->first, it->second, r);
    if (action == "finish") return finish(it->first, it->second, r);
    return Reply::error(404, "not_found", "No such endpoint.");
  }
};

ScanArea::ScanArea(std::vector<ScanOrder> orders, fs::path state, fake::FakePlatform& server, Authorised authorised,
                   Say say)
    : impl_(std::make_unique<Impl>(std::move(state), server, std::move(authorised), std::move(say))) {
  Impl& d = *impl_;
  int id = 0;
  // ++id starts the numbering at 1.
  for (const ScanOrder& order : orders) d.scans[++id].order = order;
  // One handler serves every POST under the prefix. It checks authorisation before routing, and it
  // logs exceptions and answers them with 500.
  server.onPrefix("POST", fake::FakePlatform::api("/data/scans/"), [&d](const Request& r) {
    d.server.clearRequests();
    if (!d.authorised(r)) {
      return Reply::error(401, "unauthorized", "This worker is not paired with this server: pair it again.");
    }
    try {
      return d.route(r);
    } catch (const std::exception& e) {
      d.say(std::string("Error while answering ") + r.method + " " + r.path + ": " + e.what());
      return Reply::error(500, "server_error", e.what());
    }
  });
}

ScanArea::~ScanArea() = default;

// Each scan is handed out at most once. The map is only filled in the constructor, so every call
// after the first returns an empty array.
Json::Value ScanArea::handOut() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  Json::Value list(Json::arrayValue);
  for (auto& [id, s] : d.scans) {
    if (s.handedOut) continue;
    s.handedOut = true;
    Json::Value item(Json::objectValue);
    item["id"] = id;
    item["folder"] = s.order.folder;
    item["root"] = s.order.root;
    item["dataset"] = "scan " + std::to_string(id);
    if (!s.order.pattern.empty()) item["pattern"] = s.order.pattern;
    list.append(item);
    d.say(Impl::label(id) + ": handed to the worker");
  }
  return list;
}

// With no scans this is true at once.
bool ScanArea::allScansFinished() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& [id, s] : impl_->scans) {
    if (!s.finished) return false;
  }
  return true;
}

// ---- the scan area of the server ----

void DevServer::Impl::startScanArea() {
  scans = std::make_unique<ScanArea>(
      options.scans, state, *server,
      [this](const Request& r) {
        // This takes the server's mutex, not the scan mutex, and the scan handler calls it before
        // route locks, so the two locks are never held together there.
        std::lock_guard<std::mutex> lock(mutex);
        return authorised(r) != nullptr;
      },
      [this](const std::string& line) { say(line); });
  // The source dereferences scans each time it is called, so it relies on scans staying set while
  // the data area can call it.
  data->setScanSource([this] { return scans->handOut(); });
}

}  // namespace tarnix::devserver

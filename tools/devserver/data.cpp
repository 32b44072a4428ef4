/*
 * Parses the data command-line options, prints them at start-up and writes the data folders into
 * the worker settings. It also serves the queued transfers over the /data/ routes. DataArea
 * numbers the transfers 1, 2, ... at construction and registers its routes; each request passes
 * through route, which checks pairing and turns exceptions into 500 replies. A transfer is handed
 * out by one requests answer, and only a handed-out transfer can then be fetched (put), received
 * in chunks (get) or finished with a report. The transfer map and the scan source are shared
 * between the route handlers and the server's caller, under one mutex.
 */
#include "devserver/data.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "devserver/server_state.h"
#include "devserver/dev_server.h"
#include "fakeplatform/fake_platform.h"

namespace fs = std::filesystem;

namespace tarnix::devserver {

namespace {

using fake::Reply;
using fake::Request;

// Content sent for a put that has no source file; its length is also the size announced for such a
// put.
const std::string kPutText = "Written by the Tarnix development server.\n";

// The {"ok": ok} body of the chunk and finish replies.
Json::Value okAnswer(bool ok = true) {
  Json::Value body(Json::objectValue);
  body["ok"] = ok;
  return body;
}

}  // namespace

bool readDataOptions(const std::vector<std::string>& folders, const std::vector<std::string>& transfers,
                     DataOptions& out, std::string& error) {
  for (const std::string& folder : folders) {
    std::error_code ec;
    // The folder is made absolute against the current directory; a failure or a path that is not a
    // folder stops parsing with a message naming the option.
    const fs::path path = fs::absolute(folder, ec);
    if (ec || !fs::is_directory(path)) {
      error = "--data-folder " + folder + " is not a folder on this machine.";
      return false;
    }
    out.folders.push_back(path.lexically_normal().string());
  }
  for (const std::string& text : transfers) {
    // Text before the first colon is the operation and the rest is the path; without a colon the
    // path is empty and the check below rejects it, as for "get" alone.
    const auto colon = text.find(':');
    DataTransferOrder order;
    order.op = text.substr(0, colon);
    order.path = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (order.op == "put") {
      const auto equals = order.path.find('=');
      // Only a put is split at its first '=': put:a/b.txt=/tmp/x gives path a/b.txt and source
      // /tmp/x, and the source must already be a regular file.
      if (equals != std::string::npos) {
        order.source = order.path.substr(equals + 1);
        order.path = order.path.substr(0, equals);
        if (!fs::is_regular_file(order.source)) {
          error = "--transfer " + text + ": " + order.source + " is not a file.";
          return false;
        }
      }
    }
    // This check comes after the put split, so put:=FILE fails for its empty path, while a get
    // keeps any '=' as part of its path.
    if ((order.op != "get" && order.op != "put" && order.op != "delete") || order.path.empty()) {
      error = "--transfer takes get:PATH, put:PATH[=FILE] or delete:PATH, not " + text + ".";
      return false;
    }
    out.transfers.push_back(order);
  }
  // Transfers always work on data folder 1, so at least one folder is needed.
  if (!out.transfers.empty() && out.folders.empty()) {
    error = "--transfer needs a --data-folder to work in.";
    return false;
  }
  return true;
}

std::vector<std::string> describeData(const DataOptions& options) {
  std::vector<std::string> lines;
  // Numbering starts at 1 to match the folder ids written by addDataFolders.
  for (std::size_t i = 0; i < options.folders.size(); ++i) {
    lines.push_back("Data folder " + std::to_string(i + 1) + ": " + options.folders[i]);
  }
  for (std::size_t i = 0; i < options.transfers.size(); ++i) {
    const DataTransferOrder& t = options.transfers[i];
    lines.push_back("Transfer " + std::to_string(i + 1) + ": " + t.op + " " + t.path +
                    (t.source.empty() ? "" : " (from " + t.source + ")"));
  }
  return lines;
}

void addDataFolders(Json::Value& settings, const DataOptions& options) {
  // Without folders the settings are left untouched, so no data role is written.
  if (options.folders.empty()) return;
  settings["data_role"] = true;
  settings["data_folders"] = Json::Value(Json::arrayValue);
  for (std::size_t i = 0; i < options.folders.size(); ++i) {
    Json::Value folder(Json::objectValue);
    // Ids follow the option order starting at 1, and the name is the folder's last path component.
    folder["id"] = static_cast<int>(i + 1);
    folder["name"] = fs::path(options.folders[i]).filename().string();
    folder["path"] = options.folders[i];
    folder["writable"] = true;
    folder["max_bytes"] = 0;
    settings["data_folders"].append(folder);
  }
}

// ---------------------------------------------------------------------------

struct DataArea::Impl {
  // State of one queued transfer: handedOut is set when a requests answer lists it, and finished
  // is set when the worker's finish report arrives.
  struct Transfer {
    DataTransferOrder order;
    std::uint64_t size = 0;  // of a "put"
    bool handedOut = false;
    bool finished = false;
  };

  DataOptions options;
  fs::path state;
  fake::FakePlatform& server;
  Authorised authorised;
  Say say;
  // Guards transfers and scanSource; it is mutable so that the const allTransfersFinished can lock
  // it.
  mutable std::mutex mutex;
  std::map<int, Transfer> transfers;
  // Optional producer of the "scans" array of a requests answer, installed by setScanSource.
  std::function<Json::Value()> scanSource;

  Impl(DataOptions o, fs::path s, fake::FakePlatform& p, Authorised a, Say y)
      : options(std::move(o)), state(std::move(s)), server(p), authorised(std::move(a)), say(std::move(y)) {}

  static Reply unauthorised() {
    return Reply::error(401, "unauthorized", "This worker is not paired with this server: pair it again.");
  }

  std::string label(int id, const Transfer& t) const {
    return "transfer " + std::to_string(id) + " (" + t.order.op + " " + t.order.path + ")";
  }

  // GET /data/requests: every transfer not handed out yet, to a worker whose data role is on
  // (one that has the data folders of the settings).
  Reply requests(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    Json::Value answer(Json::objectValue);
    answer["transfers"] = Json::Value(Json::arrayValue);
    answer["scans"] = Json::Value(Json::arrayValue);
    // A caller that does not send role=1 gets both arrays empty, and no transfer is marked handed
    // out.
    if (r.param("role") != "1") return Reply::json(answer);
    for (auto& [id, t] : transfers) {
      // Each transfer appears in at most one answer; once handed out, it is not listed again.
      if (t.handedOut) continue;
      t.handedOut = true;
      Json::Value item(Json::objectValue);
      item["id"] = id;
      item["op"] = t.order.op;
      item["path"] = t.order.path;
      // Every transfer targets data folder 1.
      item["folder"] = 1;
      if (t.order.op == "put") item["size"] = Json::UInt64(t.size);
      answer["transfers"].append(item);
      say(label(id, t) + ": handed to the worker");
    }
    // scanSource runs while this area's mutex is held.
    if (scanSource) answer["scans"] = scanSource();
    return Reply::json(answer);
  }

  // GET /data/transfers/ID/content: the file of a "put".
  static Reply content(const Transfer& t) {
    if (t.order.op != "put") return Reply::error(404, "not_found", "This transfer has no content to fetch.");
    // A put without a source sends the built-in text, whose length matches the size measured at
    // construction.
    if (t.order.source.empty()) return Reply::text(200, kPutText, "application/octet-stream");
    return Reply::fileContent(t.order.source);
  }

  // POST /data/transfers/ID/content: one chunk of a "get"; the last one stores the file.
  Reply received(int id, const Transfer& t, const Request& r) {
    // A chunk posted for a transfer that is not a get is refused with {"ok": false} and 400.
    if (t.order.op != "get") return Reply::json(okAnswer(false), 400);
    // Chunks before the final one are acknowledged without checks; only the final chunk takes the
    // server's upload for this path and stores it.
    if (r.param("final") != "1") return Reply::json(okAnswer());
    const auto size = decimalNumber(r.param("size"));
    const auto offset = decimalNumber(r.param("offset"));
    // The final chunk must end the file: with offset=1048576 and a 4096-byte body, size must be
    // 1052672. Missing or non-decimal values fail the same way.
    if (!size || !offset || *size != *offset + r.bodySize) {
      Json::Value body = okAnswer(false);
      body["error"] = "bad_size";
      body["message"] = "The file did not arrive whole.";
      return Reply::json(body, 400);
    }
    const auto upload = server.upload(fake::FakePlatform::uploadKey(r.path));
    if (!upload) return Reply::error(500, "lost_upload", "The upload file is missing.");
    // Only the filename of the worker's path is kept, under a folder per transfer id, so a get of
    // a/b/c.txt with id 2 lands in STATE/data/transfers/2/c.txt.
    const fs::path target = state / "data" / "transfers" / std::to_string(id) / fs::path(t.order.path).filename();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The upload file is moved into place and then cut or extended to the announced size; an error
    // from either step gives a 500.
    fs::rename(upload->file, target, ec);
    if (!ec) fs::resize_file(target, *size, ec);
    if (ec) return Reply::error(500, "store_failed", "Cannot store the file: " + ec.message());
    say(label(id, t) + ": received " + std::to_string(*size) + " bytes into " + target.string());
    return Reply::json(okAnswer());
  }

  // POST /data/transfers/ID/finish: the worker's report.
  Reply finished(int id, Transfer& t, const Request& r) {
    const Json::Value body = r.json();
    if (!body.isObject() || !body["ok"].isBool()) {
      return Reply::error(400, "bad_json", "The finish report must be a JSON object with ok.");
    }
    // Any well-formed report marks the transfer finished, whether ok or not, so a failed transfer
    // still counts for allTransfersFinished.
    t.finished = true;
    if (body["ok"].asBool()) {
      // A missing or non-integer size is printed as 0.
      const std::uint64_t size = body["size"].isUInt64() ? body["size"].asUInt64() : 0;
      say(label(id, t) + ": done" + (t.order.op == "delete" ? "" : " (" + std::to_string(size) + " bytes)"));
    } else {
      say(label(id, t) + ": failed: " + body.get("error", "").asString());
    }
    return Reply::json(okAnswer());
  }

  // /api/worker/v1/data/transfers/ID/ACTION
  Reply transfer(const Request& r) {
    // idAndAction leaves the id empty for a non-decimal or over-long id, which ends in the 404
    // below.
    const auto [id, action] = idAndAction(r.path, fake::FakePlatform::api("/data/transfers/"));
    std::lock_guard<std::mutex> lock(mutex);
    auto it = id ? transfers.find(*id) : transfers.end();
    // A transfer that no requests answer has listed yet gets 404, just like an unknown id.
    if (it == transfers.end() || !it->second.handedOut) {
      return Reply::error(404, "not_found", "No such transfer.");
    }
    // Method and action pick the handler, and content, received and finished all run with the lock
    // taken above.
    if (r.method == "GET" && action == "content") return content(it->second);
    if (r.method == "POST" && action == "content") return received(it->first, it->second, r);
    if (r.method == "POST" && action == "finish") return finished(it->first, it->second, r);
    return Reply::error(404, "not_found", "No such endpoint.");
  }

  // Wraps a member handler: it clears the server's recorded requests, answers 401 to an unpaired
  // caller before the handler runs, and turns any exception into a 500 that is also printed.
  fake::Handler route(Reply (Impl::*member)(const Request&)) {
    return [this, member](const Request& r) {
      server.clearRequests();
      if (!authorised(r)) return unauthorised();
      try {
        return (this->*member)(r);
      } catch (const std::exception& e) {
        say(std::string("Error while answering ") + r.method + " " + r.path + ": " + e.what());
        return Reply::error(500, "server_error", e.what());
      }
    };
  }
};

DataArea::DataArea(DataOptions options, fs::path state, fake::FakePlatform& server, Authorised authorised, Say say)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(state), server, std::move(authorised),
                                   std::move(say))) {
  Impl& d = *impl_;
  int id = 0;
  // Ids are assigned from 1 in option order, matching the numbering that describeData prints.
  for (const auto& order : d.options.transfers) {
    Impl::Transfer t;
    t.order = order;
    if (order.op == "put") {
      std::error_code ec;
      // A put's size is measured once, here, from its source file or from the built-in text.
      t.size = order.source.empty() ? kPutText.size() : fs::file_size(order.source, ec);
    }
    d.transfers[++id] = t;
  }
  // GET and POST under /data/transfers/ share one handler, which dispatches on method and action.
  server.on("GET", fake::FakePlatform::api("/data/requests"), d.route(&Impl::requests));
  server.onPrefix("GET", fake::FakePlatform::api("/data/transfers/"), d.route(&Impl::transfer));
  server.onPrefix("POST", fake::FakePlatform::api("/data/transfers/"), d.route(&Impl::transfer));
}

DataArea::~DataArea() = default;

void DataArea::setScanSource(std::function<Json::Value()> source) {
  // Locked because requests reads scanSource under the same mutex.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scanSource = std::move(source);
}

bool DataArea::allTransfersFinished() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // With no transfers queued, this is true at once.
  for (const auto& [id, t] : impl_->transfers) {
    if (!t.finished) return false;
  }
  return true;
}

// ---- the data area of the server ----

void DevServer::Impl::startDataArea() {
  // The data area's authorisation check takes the server's own mutex and counts a request as
  // paired when the server's authorised returns non-null.
  data = std::make_unique<DataArea>(
      options.data, state, *server,
      [this](const Request& r) {
        std::lock_guard<std::mutex> lock(mutex);
        return authorised(r) != nullptr;
      },
      [this](const std::string& line) { say(line); });
}

}  // namespace tarnix::devserver

// Pairing and heartbeats: workers pair with the code, send their inventory and heartbeats
// and unpair; the answer to a heartbeat carries the settings and the update offer.

#include <algorithm>

#include "config/json.h"
#include "devserver/server_state.h"

namespace tarnix::devserver {

// Missing, unreadable or non-object files leave the table as it is; entries without an integer id
// or a string token hash are skipped. nextWorkerId ends at least 1 and past every loaded id:
// next_id 2 with a worker 5 gives 6.
void DevServer::Impl::loadWorkers() {
  Json::Value doc;
  if (!readJsonFile(state / "workers.json", doc) || !doc.isObject()) return;
  nextWorkerId = std::max(1, doc.get("next_id", 1).asInt());
  for (const Json::Value& w : doc["workers"]) {
    if (!w.isObject() || !w["id"].isInt() || !w["token_sha256"].isString()) continue;
    Worker worker;
    worker.id = w["id"].asInt();
    worker.name = w.get("name", "").asString();
    worker.organization = w.get("organization", "").asString();
    worker.tokenHash = w["token_sha256"].asString();
    worker.pairedAt = w.get("paired_at", "").asString();
    worker.revoked = w.get("revoked", false).asBool();
    // A repeated id keeps the later entry.
    workers[worker.id] = worker;
    nextWorkerId = std::max(nextWorkerId, worker.id + 1);
  }
}

// Revoked workers are kept, with "revoked" written only when true; inventoryReceived is not saved.
void DevServer::Impl::saveWorkers() const {
  Json::Value doc(Json::objectValue);
  doc["next_id"] = nextWorkerId;
  doc["workers"] = Json::Value(Json::arrayValue);
  for (const auto& [id, w] : workers) {
    Json::Value item(Json::objectValue);
    item["id"] = id;
    item["name"] = w.name;
    item["organization"] = w.organization;
    item["token_sha256"] = w.tokenHash;
    item["paired_at"] = w.pairedAt;
    if (w.revoked) item["revoked"] = true;
    doc["workers"].append(item);
  }
  writeFileAtomic(state / "workers.json", toPrettyJson(doc) + "\n", true);
}

// Only the SHA-256 of each token is stored, so the presented token is hashed and compared with
// every worker that is not revoked. The returned pointer points into the workers map and is used
// while the caller holds mutex.
auto DevServer::Impl::authorised(const Request& r) -> Worker* {
  const std::string header = r.header("Authorization");
  const std::string prefix = "Bearer ";
  // Using <= rejects "Bearer " followed by an empty token.
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return nullptr;
  const std::string hash = sha256Hex(header.substr(prefix.size()));
  for (auto& [id, w] : workers) {
    if (!w.revoked && w.tokenHash == hash) return &w;
  }
  return nullptr;
}

Reply DevServer::Impl::unauthorised() {
  return Reply::error(401, "unauthorized", "This worker is not paired with this server: pair it again.");
}

Reply DevServer::Impl::ping(const Request&) {
  Json::Value body(Json::objectValue);
  body["platform"] = "tarnix-devserver";
  body["api"] = 1;
  return Reply::json(body);
}

Reply DevServer::Impl::pair(const Request& r) {
  const Json::Value body = r.json();
  if (!body.isObject() || !body["code"].isString()) {
    return Reply::error(400, "bad_request", "The pairing request needs a code.");
  }
  // The code is checked before the lock is taken and before an id is used, so a wrong code leaves
  // nextWorkerId unchanged.
  if (body["code"].asString() != code) {
    return Reply::error(403, "invalid_code", "This pairing code is not valid: use the code the development server printed.");
  }
  std::lock_guard<std::mutex> lock(mutex);
  Worker w;
  // Ids only grow and are never reused, even after an unpair.
  w.id = nextWorkerId++;
  const std::string host = body.get("hostname", "").isString() ? body.get("hostname", "").asString() : "";
  // The hostname is cut to 60 characters and suffixed with the id: "build01" as worker 3 becomes
  // "build01-3", no hostname "worker-3".
  w.name = (host.empty() ? "worker" : host.substr(0, 60)) + "-" + std::to_string(w.id);
  w.organization = "Development";
  w.pairedAt = utcNow();
  // The plain token leaves the server only in this answer; the log shows its first 8 characters
  // and the file keeps only its hash.
  const std::string token = newToken();
  w.tokenHash = sha256Hex(token);
  workers[w.id] = w;
  saveWorkers();
  say("Paired worker " + std::to_string(w.id) + " \"" + w.name + "\" (token " + token.substr(0, 8) + "...)");
  Json::Value answer(Json::objectValue);
  answer["token"] = token;
  answer["worker"]["id"] = w.id;
  answer["worker"]["name"] = w.name;
  answer["worker"]["organization"] = w.organization;
  return Reply::json(answer);
}

Reply DevServer::Impl::inventory(const Request& r) {
  std::lock_guard<std::mutex> lock(mutex);
  Worker* w = authorised(r);
  if (!w) return unauthorised();
  const Json::Value doc = r.json();
  if (!doc.isObject()) return Reply::error(400, "bad_json", "The inventory must be a JSON object.");
  writeFileAtomic(workerFolder(w->id) / "inventory.json", toPrettyJson(doc) + "\n");
  // Only the first inventory since start is logged; later ones overwrite the file silently.
  if (!w->inventoryReceived) say("Worker " + std::to_string(w->id) + " sent its inventory");
  w->inventoryReceived = true;
  Json::Value answer(Json::objectValue);
  // The answer counts the elements of "accelerators", or 0 when it is not an array.
  answer["accelerators"] = doc["accelerators"].isArray() ? static_cast<int>(doc["accelerators"].size()) : 0;
  return Reply::json(answer);
}

Reply DevServer::Impl::heartbeat(const Request& r) {
  std::lock_guard<std::mutex> lock(mutex);
  Worker* w = authorised(r);
  if (!w) return unauthorised();
  const Json::Value body = r.json();
  if (!body.isObject()) return Reply::error(400, "bad_json", "The heartbeat must be a JSON object.");
  writeFileAtomic(workerFolder(w->id) / "heartbeat.json", toPrettyJson(body) + "\n");
  // The heartbeat is stored before showUpdate runs, and every well-formed one is written even when
  // nothing else changes.
  showUpdate(*w, body);
  Json::Value answer(Json::objectValue);
  answer["heartbeat_seconds"] = options.heartbeatSeconds;
  // send_inventory stays true until inventory has been received for this worker.
  answer["send_inventory"] = !w->inventoryReceived;
  answer["commands"] = Json::Value(Json::arrayValue);
  // Settings go out until the worker reports their version.
  const Json::Value& reported = body["settings_version"];
  // A missing or non-integer version counts as different: a worker reporting 3 while settings
  // carry 4, or reporting "4" as text, gets the settings again.
  if (!reported.isIntegral() || reported.asInt64() != settings["version"].asInt64()) {
    answer["settings"] = settings;
  }
  updates->announce(answer);
  return Reply::json(answer);
}

Reply DevServer::Impl::unpair(const Request& r) {
  std::lock_guard<std::mutex> lock(mutex);
  Worker* w = authorised(r);
  if (!w) return unauthorised();
  // Revoking instead of erasing keeps the id taken while its token stops authorising any request.
  w->revoked = true;
  saveWorkers();
  say("Worker " + std::to_string(w->id) + " unpaired");
  Json::Value answer(Json::objectValue);
  answer["ok"] = true;
  return Reply::json(answer);
}

}  // namespace tarnix::devserver

#include "devserver/updates.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "devserver/server_state.h"
#include "update/update.h"

namespace tarnix::devserver {

UpdateOffers::UpdateOffers(const std::optional<OfferedUpdate>& offered) {
  if (!offered) return;
  offered_ = *offered;
  if (offered_.version.empty()) throw std::runtime_error("The offered update needs a version.");
  if (offered_.platform.empty()) offered_.platform = update::platformTag();
  std::ifstream in(offered_.programFile, std::ios::binary | std::ios::ate);
  std::string bytes;
  if (in) {
    bytes.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (!in || bytes.empty()) {
    throw std::runtime_error("Cannot read the program to offer, " + offered_.programFile + ".");
  }
  sha256_ = sha256Hex(bytes);
  bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

void UpdateOffers::announce(Json::Value& answer) const {
  if (!offering()) return;
  Json::Value& update = answer["update"];
  update["version"] = offered_.version;
  Json::Value& entry = update["binary"][offered_.platform];
  entry["sha256"] = sha256_;
  entry["size"] = Json::UInt64(bytes_->size());
}

fake::Reply UpdateOffers::binary(const fake::Request& request) const {
  if (!offering() || request.param("platform") != offered_.platform) {
    return fake::Reply::error(404, "no_binary", "No worker program is offered for " + request.param("platform") + ".");
  }
  return fake::Reply::text(200, *bytes_, "application/octet-stream");
}

std::string UpdateOffers::description() const {
  return "worker " + offered_.version + " (" + offered_.platform + ", " + std::to_string(bytes_->size()) +
         " bytes, SHA-256 " + sha256_ + ")";
}

// ---- what workers report of their updates, and the download ----

void DevServer::Impl::showUpdate(Worker& w, const Json::Value& body) {
  const Json::Value& update = body["update"];
  std::string shown;
  if (update.isObject() && update["state"].isString() && update["message"].isString()) {
    shown = update["state"].asString() + ": " + update["message"].asString();
  }
  if (shown == w.updateShown) return;
  w.updateShown = shown;
  if (!shown.empty()) say("Worker " + std::to_string(w.id) + " update " + shown);
}

Reply DevServer::Impl::updateBinary(const Request& r) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    say("Worker " + std::to_string(w->id) + " downloads the update for " + r.param("platform"));
  }
  return updates->binary(r);
}

}  // namespace tarnix::devserver

#pragma once

// The worker program a development server offers as an update: announced in heartbeat answers
// under "update" with its SHA-256, served at GET /update/binary?platform=TAG. The program file
// may also be a release archive of make dist (its program is offered, for the platform its name
// says) or the folder of them (the archive of the offer's platform).

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devserver/dev_server.h"
#include "fakeplatform/fake_platform.h"

namespace tarnix::devserver {

class UpdateOffers {
 public:
  // Reads the program file (or takes it out of its archive) once; throws std::runtime_error when
  // it cannot be read.
  explicit UpdateOffers(const std::optional<OfferedUpdate>& offered);

  bool offering() const { return bytes_ != nullptr; }
  // Adds "update" to a heartbeat answer when an update is offered.
  void announce(Json::Value& answer) const;
  // The program for the request's "platform"; 404 when none is offered for it.
  fake::Reply binary(const fake::Request& request) const;
  // "worker VERSION (PLATFORM, SIZE bytes, SHA-256 ...)" for the start-up lines.
  std::string description() const;

 private:
  void offer(std::string bytes);

  OfferedUpdate offered_;
  std::shared_ptr<const std::string> bytes_;
  std::string sha256_;
};

}  // namespace tarnix::devserver

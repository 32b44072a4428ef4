// libFuzzer target: a scan request's options (patterns, depth, checksums, file cap) and the
// pattern matcher on the names the request also carries ("names", strings only).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/json.h"
#include "data/scan.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value parsed;
  if (!tarnix::parseJson(tarnix::fuzz::textOf(data, size), parsed)) return 0;
  // The scan reads the options of an object only: any other request is taken as an empty one.
  static const Json::Value kEmpty(Json::objectValue);
  const Json::Value& request = parsed.isObject() ? parsed : kEmpty;
  const tarnix::data::ScanOptions options = tarnix::data::scanOptions(request, "/srv/share");
  if (options.folder != "/srv/share") std::abort();
  if (options.maxFiles < 1 || options.maxFiles > tarnix::data::kMaxScanFiles) std::abort();
  if (!options.error.empty() && !options.patterns.empty()) std::abort();
  if (options.patterns.size() > tarnix::data::kMaxScanPatterns) std::abort();
  for (const std::string& pattern : options.patterns) {
    if (pattern.empty() || pattern.front() == ' ' || pattern.back() == ' ') std::abort();
    if (!tarnix::data::matchGlob(pattern, pattern) && pattern.find_first_of("*?") == std::string::npos) {
      std::abort();
    }
    if (request["names"].isArray()) {
      for (const Json::Value& name : request["names"]) {
        if (name.isString()) tarnix::data::matchGlob(pattern, name.asString());
      }
    }
  }
  return 0;
}

// libFuzzer target: a claim answer as the transport hands it over (the first byte chooses the
// HTTP status, the rest is the body), read as the claim cycle reads it: the "update_worker"
// refusal, then the task document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "jobs/job_document.h"
#include "net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  tarnix::net::HttpResponse response;
  response.status = tarnix::fuzz::statusOf(data[0]);
  response.body = std::string(tarnix::fuzz::textOf(data + 1, size - 1));
  const tarnix::ApiResult result = tarnix::net::classify(response);
  if (!result.body.isNull() && !result.body.isObject()) std::abort();
  if (!result.ok()) return 0;
  const Json::Value& answer = result.body;
  if (answer.isObject() && answer["reason"].isString() && answer["reason"].asString() == "update_worker") return 0;
  if (!answer.isObject() || !answer["task"].isObject()) return 0;
  tarnix::JobSpec spec;
  if (!tarnix::parseJobSpec(answer, spec)) return 0;
  if (tarnix::taskLabel(spec).empty()) std::abort();
  return 0;
}

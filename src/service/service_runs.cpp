/*
 * Keeps a small text record of how the service's last run ended and when failed runs were noticed,
 * and uses it to end a crash loop. runWithServiceRuns reads and parses the record and lets
 * decideStart count the previous run's failure and choose whether to run. It writes that record
 * before the run and afterRun's record after it. A process that dies mid-run therefore leaves
 * "running" behind, and the next start counts that as a failure.
 */
#include "service/service_runs.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>

#include "log/log.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tarnix::service {
namespace {

constexpr std::size_t kMaxRecordBytes = 4096;

// Keeps only failures from the last 86400 seconds, and drops any time after now. With now =
// 100000, failures at 10000 and 20000 keep only 20000, since 100000 - 10000 = 90000 is not below
// the window.
std::vector<std::int64_t> withinDay(const std::vector<std::int64_t>& failures, std::int64_t now) {
  std::vector<std::int64_t> kept;
  for (std::int64_t at : failures) {
    if (at <= now && now - at < kFailureWindowSeconds) kept.push_back(at);
  }
  return kept;
}

std::string readRecord(const std::string& path) {
  std::string text;
  std::FILE* file = platform::openFile(path, "rb");
  if (!file) return text;
  char buffer[kMaxRecordBytes];
  // A record longer than kMaxRecordBytes is read only up to that size. A missing file gives empty
  // text, which parseRuns reads as the default "stopped" with no failures.
  const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  return std::string(buffer, got);
}

void writeRecord(const std::string& path, const ServiceRuns& runs) {
  // A failed write is only logged, so the run still goes ahead.
  try {
    platform::replaceFile(path, runsText(runs));
  } catch (const std::exception& e) {
    Log::warn("Cannot keep the record of the service's runs (" + path + "): " + e.what());
  }
}

}  // namespace

StartDecision decideStart(const ServiceRuns& previous, std::int64_t now) {
  StartDecision decision;
  // Two recent failures plus a previous run left "running" make three, which holds the service. A
  // start after a hold counts from none, even if the previous record listed failures.
  decision.runs.failures = previous.ended == "held" ? std::vector<std::int64_t>() : withinDay(previous.failures, now);
  if (previous.ended == "running") decision.runs.failures.push_back(now);
  if (static_cast<int>(decision.runs.failures.size()) >= kFailuresPerDay) {
    decision.run = false;
    decision.runs.ended = "held";
    decision.message = "The worker failed " + std::to_string(decision.runs.failures.size()) +
                       " times within a day: the service stays stopped until it is started again (look at this log "
                       "first).";
    return decision;
  }
  decision.runs.ended = "running";
  return decision;
}

ServiceRuns afterRun(ServiceRuns runs, int result) {
  // Any result other than 0 or 75 leaves "running", the same state a crash leaves, so the next
  // decideStart counts it as a failure.
  runs.ended = result == 0 ? "stopped" : result == 75 ? "update" : "running";
  return runs;
}

std::string runsText(const ServiceRuns& runs) {
  std::string text = "ended " + runs.ended + "\n";
  for (std::int64_t at : runs.failures) text += "failure " + std::to_string(at) + "\n";
  return text;
}

ServiceRuns parseRuns(const std::string& text) {
  ServiceRuns runs;
  std::istringstream lines(text);
  std::string word, value;
  while (lines >> word >> value) {
    if (word == "ended" && (value == "running" || value == "stopped" || value == "update" || value == "held")) {
      runs.ended = value;
    } else if (word == "failure" && !value.empty() && value.size() <= 18 &&
               std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // At most 18 digits keeps the value below the int64 limit, so stoll cannot overflow. Pairs
      // with unknown words or values are skipped.
      runs.failures.push_back(std::stoll(value));
    }
  }
  return runs;
}

int runWithServiceRuns(const std::string& recordPath, const std::function<int()>& run,
                       const std::function<std::int64_t()>& now) {
  const StartDecision decision = decideStart(parseRuns(readRecord(recordPath)), now());
  writeRecord(recordPath, decision.runs);
  // A held start returns 0 without running, after the "held" record has been written.
  if (!decision.run) {
    Log::error(decision.message);
    return 0;
  }
  const int result = run();
  writeRecord(recordPath, afterRun(decision.runs, result));
  return result;
}

}  // namespace tarnix::service

#pragma once

// How a service that the service manager restarts after every failure still ends a crash loop.
//
// The service manager restarts the service after each failure, also after the third and later
// ones, so that an update (which ends the run with 75, a failure to the service manager) always
// has the new program started, however many updates a day brings. The run itself keeps a small
// record beside the configuration: how the last run ended and when the runs that failed ended.
// A run that ends without writing its end (a crash) or with an error is a failure; a stop and an
// update are not. At the third failure within a day the service stays stopped (it ends at once,
// without an error, so the service manager leaves it) until it is started again.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnix::service {

inline constexpr int kFailuresPerDay = 3;
inline constexpr std::int64_t kFailureWindowSeconds = 86400;

struct ServiceRuns {
  // "running" while a run goes on (left so by a crash), "stopped", "update", or "held" when the
  // service stayed stopped after a crash loop.
  std::string ended = "stopped";
  std::vector<std::int64_t> failures;  // when failed runs were noticed, seconds since 1970 UTC
};

struct StartDecision {
  bool run = true;
  ServiceRuns runs;     // the record to keep while this run goes on (or after it was held)
  std::string message;  // why the service stays stopped; empty when it runs
};

// At a start by the service manager: the failure the previous run left (if it did) is counted,
// failures older than a day are forgotten, and a start after a hold begins afresh.
StartDecision decideStart(const ServiceRuns& previous, std::int64_t now);
// The record after a run that returned result: 0 stopped, 75 an update, anything else a failure
// (counted at the next start).
ServiceRuns afterRun(ServiceRuns runs, int result);

// The record's text and back (a missing or unreadable record reads as a clean stop).
std::string runsText(const ServiceRuns& runs);
ServiceRuns parseRuns(const std::string& text);

// Runs run under the record kept at recordPath: decides the start, writes the record, runs,
// writes how it ended. now gives the time (seconds since 1970 UTC).
int runWithServiceRuns(const std::string& recordPath, const std::function<int()>& run,
                       const std::function<std::int64_t()>& now);

}  // namespace tarnix::service

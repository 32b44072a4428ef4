#pragma once

// A real worker with the data role against a running development server, for the tests of the
// server's data features: the server is started with --state, one --data-folder and
// --exit-when-done, then handed to runDataWorkerUntilServerEnds.

#include <string>

#include "test_support.h"

namespace tarnix::test {

// Pairs a worker under dir/worker with the server whose pairing code is `code` (its CA file in
// the state folder `state`), puts the settings the server sends in place already (the data role
// on, `shared` as writable data folder 1) so that the first poll has them, and runs the worker
// with "run --no-jobs" until the server ends by itself; the worker is then stopped with SIGTERM.
// A failed pairing or a server that does not end is a fatal failure: call it through
// ASSERT_NO_FATAL_FAILURE.
void runDataWorkerUntilServerEnds(WatchedProcess& server, const std::string& code, const TempDir& dir,
                                  const std::string& state, const std::string& shared);

}  // namespace tarnix::test

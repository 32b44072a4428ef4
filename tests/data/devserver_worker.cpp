/*
 * Pairs a real worker with a running development server, writes the data settings into the
 * worker's config before it ever runs, then runs it until the server exits on its own. The order
 * matters: pairing creates the config file, the rewrite must land before "run" starts so the first
 * poll already carries the data role, and the worker is only stopped after the server has
 * finished. HOME is pointed at the test's temporary folder, so pairing and running use only the
 * paths given here.
 */
#include "devserver_worker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "config/config.h"

namespace tarnix::test {

void runDataWorkerUntilServerEnds(WatchedProcess& server, const std::string& code, const TempDir& dir,
                                  const std::string& state, const std::string& shared) {
  ProcessOptions options;
  options.env["HOME"] = dir.path();
  // Clearing XDG_CONFIG_HOME leaves HOME, set to the temporary folder just above, as the only
  // home-related setting the worker process inherits.
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  const std::string configPath = dir.file("worker/config/worker.json");
  // The address is the text after "Address: " (9 characters) up to the next line feed in the
  // server's output.
  const std::string address = server.out().substr(server.out().find("Address: ") + 9);
  const ProcessOutput paired =
      runWorker({"pair", code, "--server", address.substr(0, address.find('\n')), "--ca-bundle",
                 state + "/server/ca.pem", "--config", configPath, "--data-folder", dir.file("worker/data")},
                options);
  // Any later step needs a paired config at configPath, so a failed pairing aborts the helper
  // here.
  ASSERT_EQ(paired.exitCode, 0) << paired.out << paired.err;
  // The settings the server sends, already in place: the first poll has the data role on.
  WorkerConfig config = readConfig(configPath);
  config.settings.version = 1;
  config.settings.data_role = true;
  config.settings.data_folders = {DataFolder{.id = 1, .name = "shared", .path = shared, .writable = true}};
  writeConfig(config, configPath);

  WatchedProcess worker(workerBinary(), {"run", "--no-jobs", "--config", configPath}, options);
  // Waits up to 60 s for the server to exit by itself, which it does only when every queued item
  // has been handled (--exit-when-done); no value means it never finished.
  const std::optional<int> serverExit = server.wait(60);
  ASSERT_TRUE(serverExit.has_value()) << server.out() << worker.err();
  EXPECT_EQ(*serverExit, 0) << server.out();
  // The worker runs until signalled; exit code 0 after SIGTERM shows it shut down in an orderly
  // way.
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(60).value_or(-1), 0) << worker.err();
}

}  // namespace tarnix::test

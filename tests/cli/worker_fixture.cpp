/*
 * Sets up each test of the real program. One temporary folder holds the fake platform's files, the
 * configuration at config/worker.json and a data folder that is not created. A second temporary
 * folder serves as HOME. withGlobals appends the configuration, CA bundle and server arguments.
 * worker runs the program to its end, and workerInBackground leaves it running for signals or
 * parallel runs.
 */
#include "worker_fixture.h"

#include <algorithm>
#include <filesystem>

namespace tarnix::test {

// server is built from dir.path(), so dir must come before server in the member order of the
// header.
WorkerProgramTest::WorkerProgramTest()
    : server({.folder = dir.path()}), configPath(dir.file("config/worker.json")), dataFolder(dir.file("data")) {}

std::vector<std::string> WorkerProgramTest::withGlobals(std::vector<std::string> args) const {
  // The global options go after the caller's own arguments.
  args.insert(args.end(), {"--config", configPath, "--ca-bundle", server.caFile()});
  // --server is added only when no argument is exactly "--server", so a test can point the worker
  // at another server.
  if (std::find(args.begin(), args.end(), "--server") == args.end()) {
    args.insert(args.end(), {"--server", server.baseUrl()});
  }
  return args;
}

ProcessOptions WorkerProgramTest::options() const {
  ProcessOptions o;
  // HOME points at the fixture's own temporary folder, so the program's per-user lookups stay
  // inside the test.
  o.env["HOME"] = home.path();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.timeoutSeconds = 60;
  return o;
}

ProcessOutput WorkerProgramTest::worker(std::vector<std::string> args) {
  return runWorker(withGlobals(std::move(args)), options());
}

std::unique_ptr<WatchedProcess> WorkerProgramTest::workerInBackground(std::vector<std::string> args) {
  return startWorker(withGlobals(std::move(args)), options());
}

// The data folder lies inside dir but is not created; the storage report tests rely on it being
// absent at first.
WorkerConfig WorkerProgramTest::pairedConfig(const std::string& token) const {
  WorkerConfig config;
  config.server = server.baseUrl();
  config.token = token;
  config.worker_id = 7;
  config.worker_name = "test-box";
  config.organization = "Acme Labs";
  config.data_folder = dataFolder;
  return config;
}

void WorkerProgramTest::writePairedConfig(const std::string& token) { writeConfig(pairedConfig(token), configPath); }

void WorkerProgramTest::blockConfigWrites() const {
  // The remove clears a lock file left by an earlier write. The non-empty folder put in its place
  // cannot be opened as the lock, and a later plain remove cannot take it away.
  std::filesystem::remove(configPath + ".lock");
  std::filesystem::create_directories(configPath + ".lock/inside");
}

}  // namespace tarnix::test

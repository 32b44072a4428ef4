#pragma once

// Transfers against the fake platform over TLS: a shared folder, a read-only one, one with a
// limit, a worker data folder with a task folder, and the finish reports as the server saw them.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "data/folder_size.h"
#include "data/transfers.h"
#include "fakeplatform/fake_platform.h"
#include "net/api_client.h"
#include "test_support.h"

namespace tarnix::test {

class TransferTest : public ::testing::Test {
 protected:
  TransferTest();

  static std::string api(const std::string& path) { return fake::FakePlatform::api(path); }
  static std::string content(std::int64_t id) { return api("/data/transfers/" + std::to_string(id) + "/content"); }

  // Runs one transfer given as JSON text and returns its finish report (null when none came).
  Json::Value run(const std::string& request);
  Json::Value run(const Json::Value& request);
  // What GET .../content answers for a transfer id.
  void serve(std::int64_t id, const fake::Reply& reply);
  // Every path under the test folder with its size (folders as -1), for "nothing changed" checks.
  std::map<std::string, std::int64_t> snapshot() const;

  TempDir dir;
  fake::FakePlatform server;
  WorkerConfig config;
  ApiClient client;
  std::atomic<bool> stop{false};
  data::FolderSizes sizes;
  std::string share, readOnly, limited, dataFolder, taskFolder, outside;
  std::vector<DataFolder> folders;

 private:
  std::mutex mutex_;
  std::map<std::int64_t, fake::Reply> replies_;
};

}  // namespace tarnix::test

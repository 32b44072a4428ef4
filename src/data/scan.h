#pragma once

// Dataset scans: index the files of a dataset in a shared data folder and stream their
// descriptions to the server. The data service's request thread calls runScan for each scan
// the server asks for, one after the other.

#include <json/json.h>

#include <atomic>
#include <vector>

#include "config/settings.h"

namespace tarnix {
class ApiClient;
}

namespace tarnix::data {

// Runs one scan request to its end; reports everything to the server and the log. `stop` is
// the data service's stop flag: when it is set the scan ends promptly.
void runScan(const ApiClient& client, const Json::Value& request, const std::vector<DataFolder>& folders,
             const std::atomic<bool>& stop);

}  // namespace tarnix::data

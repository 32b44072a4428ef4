#include "data/scan.h"

namespace tarnix::data {

// Scans are not built yet: a scan request is a clean no-op.
void runScan(const ApiClient&, const Json::Value&, const std::vector<DataFolder>&, const std::atomic<bool>&) {}

}  // namespace tarnix::data

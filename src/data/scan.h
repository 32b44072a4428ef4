#pragma once

// Dataset scans: index the files of a dataset in a shared data folder and stream their
// descriptions to the server. The data service's request thread calls runScan for each scan
// the server asks for, one after the other.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnix {
class ApiClient;
}

namespace tarnix::platform {
class FileBeneath;
}

namespace tarnix::data {

inline constexpr std::int64_t kMaxScanFiles = 500000;
inline constexpr std::int64_t kMaxPreviews = 5000;
inline constexpr std::uint64_t kChecksumLimitBytes = 268435456;
inline constexpr std::uint64_t kPreviewLimitBytes = 8388608;
inline constexpr std::size_t kBatchFiles = 1000;
inline constexpr int kBatchAttempts = 3;
// The most file-name patterns a scan request may give, and the longest pattern text: every file
// is matched against each pattern, so a longer list is refused rather than held and tried.
inline constexpr std::size_t kMaxScanPatterns = 1000;
inline constexpr std::size_t kMaxPatternTextBytes = 65536;

// What the walk indexes.
struct ScanOptions {
  std::string folder;                 // absolute
  // When set, folder is subfolder ("/"-separated, "" for itself) below this shared folder, and
  // is opened from it: the shared folder may be reached through a link, nothing below it.
  std::string sharedFolder;
  std::string subfolder;
  // When set, the shared folder as it was listed: its root is used only while sharedFolder still
  // leads to that folder (sharedRootChanged).
  const DataFolder* shared = nullptr;
  std::vector<std::string> patterns;  // trimmed, none empty; no patterns means every file
  bool recursive = true;
  bool checksums = true;
  std::uint64_t checksumLimit = kChecksumLimitBytes;  // larger files get no SHA-256
  std::int64_t maxFiles = kMaxScanFiles;
  std::string error;  // why the request cannot be scanned as given (then no patterns); empty when it can
};

// One indexed file.
struct ScanFile {
  std::string path;      // relative to the scanned folder, UTF-8, "/"-separated
  std::string fullPath;  // for messages; not sent
  // The file that was described, open while the walk's callback runs (previews read it).
  platform::FileBeneath* file = nullptr;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 UTC
  std::string sha256;      // empty when not computed or unreadable
  std::string kind;
  Json::Value meta;
};

// The scan options of a scan request for the resolved folder (defaults and limits applied). A
// pattern text longer than kMaxPatternTextBytes or with more than kMaxScanPatterns patterns is
// not split: error says so.
ScanOptions scanOptions(const Json::Value& request, const std::string& folder);

// Case-insensitive (ASCII) match of a pattern with "?" (one character) and "*" (any run).
bool matchGlob(const std::string& pattern, const std::string& text);

// The JSON record of a file as the server receives it.
Json::Value fileRecord(const ScanFile& file);

// Walks the folder and calls onFile for every matching regular file, sorted by path. Symbolic
// links are neither indexed nor followed, and a folder that is a link (or lies behind one) is
// refused; paths beginning with ".tarnix" are left out. Every file is opened once, without
// following a link, and described, hashed and read from that descriptor; a file that became a
// link, a FIFO or anything else meanwhile is skipped. Returns
// empty when the walk completed, "Stopped." when `stop` was set or onFile returned false, and
// otherwise why the walk could not run (nothing was passed to onFile then).
[[nodiscard]] std::string walkScanFolder(const ScanOptions& options, const std::function<bool(const ScanFile&)>& onFile,
                           const std::atomic<bool>& stop);

// Runs one scan request to its end; reports everything to the server and the log. `stop` is
// the data service's stop flag: when it is set the scan ends promptly.
void runScan(const ApiClient& client, const Json::Value& request, const std::vector<DataFolder>& folders,
             const std::atomic<bool>& stop);

}  // namespace tarnix::data

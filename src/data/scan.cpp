#include "data/scan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "config/text.h"
#include "data/dataset_folder.h"
#include "data/file_kinds.h"
#include "inventory/sha256.h"
#include "log/log.h"
#include "net/api_client.h"

namespace tarnix::data {

namespace fs = std::filesystem;

namespace {

const char kStopped[] = "Stopped.";

// ---- Reading the request ----

std::int64_t integerMember(const Json::Value& request, const char* name, std::int64_t fallback) {
  const Json::Value& value = request[name];
  return value.isInt64() ? value.asInt64() : fallback;
}

bool booleanMember(const Json::Value& request, const char* name, bool fallback) {
  const Json::Value& value = request[name];
  return value.isBool() ? value.asBool() : fallback;
}

std::string textMember(const Json::Value& request, const char* name, const std::string& fallback) {
  const Json::Value& value = request[name];
  return value.isString() ? value.asString() : fallback;
}

// ---- Walk helpers ----

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Component-wise order of "/"-separated paths: "/" sorts before every other byte.
bool pathLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool matchesPatterns(const std::vector<std::string>& patterns, const std::string& relative) {
  if (patterns.empty()) return true;
  const std::size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  for (const std::string& pattern : patterns) {
    if (pattern == "*" || matchGlob(pattern, name) || matchGlob(pattern, relative)) return true;
  }
  return false;
}

std::string missingFolderText(const std::string& folder) {
  return "The folder " + folder + " does not exist on this machine (or the worker cannot open it).";
}

// Relative paths kept end to end in one text, so that half a million of them stay small.
class PathList {
 public:
  void add(const std::string& path) {
    starts_.push_back(text_.size());
    text_ += path;
  }
  std::size_t size() const { return starts_.size(); }
  std::string_view at(std::size_t i) const {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::string_view(text_).substr(starts_[i], end - starts_[i]);
  }
  // The indexes of the paths in path order.
  std::vector<std::uint32_t> order() const {
    std::vector<std::uint32_t> indexes(starts_.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<std::uint32_t>(i);
    std::sort(indexes.begin(), indexes.end(),
              [this](std::uint32_t a, std::uint32_t b) { return pathLess(at(a), at(b)); });
    return indexes;
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
};

// The relative paths of the matching files, unsorted. Entries that cannot be read are skipped,
// and so are names that are not UTF-8 (they could not be named to the server).
class Enumeration {
 public:
  Enumeration(const ScanOptions& options, const std::atomic<bool>& stop) : options_(options), stop_(stop) {}

  // Empty, or the text the walk returns.
  std::string run() {
    std::vector<std::pair<fs::path, std::string>> folders{{fs::path(options_.folder), std::string()}};
    while (!folders.empty()) {
      auto [folder, prefix] = std::move(folders.back());
      folders.pop_back();
      std::string error = listFolder(folder, prefix, folders);
      if (!error.empty()) return error;
    }
    if (skippedNames_ > 0) {
      Log::warn("Left out " + std::to_string(skippedNames_) + " file(s) or folder(s) of " + options_.folder +
                " whose names are not valid UTF-8: rename them to index them.");
    }
    return {};
  }

  const PathList& files() const { return files_; }

 private:
  std::string listFolder(const fs::path& folder, const std::string& prefix,
                         std::vector<std::pair<fs::path, std::string>>& folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (stop_.load()) return kStopped;
      const fs::directory_entry& entry = *it;
      std::error_code typeError;
      if (entry.is_symlink(typeError) || typeError) continue;
      const bool directory = entry.is_directory(typeError);
      if (typeError || (!directory && !entry.is_regular_file(typeError)) || typeError) continue;
      const std::string name = entry.path().filename().string();
      if (!isValidUtf8(name)) {
        ++skippedNames_;
        continue;
      }
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      if (relative.rfind(".tarnix", 0) == 0) continue;
      if (directory) {
        if (options_.recursive) folders.emplace_back(entry.path(), std::move(relative));
        continue;
      }
      if (!matchesPatterns(options_.patterns, relative)) continue;
      files_.add(relative);
      if (static_cast<std::int64_t>(files_.size()) > options_.maxFiles) {
        return "The folder has more than " + std::to_string(options_.maxFiles) +
               " matching files: narrow it with a subfolder or a pattern.";
      }
    }
    return {};
  }

  const ScanOptions& options_;
  const std::atomic<bool>& stop_;
  PathList files_;
  std::size_t skippedNames_ = 0;
};

// Fills in everything but the path; false when the file is gone.
bool describe(const ScanOptions& options, ScanFile& file) {
  std::error_code ec;
  const fs::path full = fs::path(options.folder) / fs::path(file.path);
  file.fullPath = full.string();
  file.size = fs::file_size(full, ec);
  if (ec) return false;
  const auto written = fs::last_write_time(full, ec);
  if (ec) return false;
  const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  file.mtime = since.time_since_epoch().count();
  file.kind = fileKind(file.path);
  file.meta = fileMeta(file.fullPath, file.kind);
  file.sha256.clear();
  if (options.checksums && file.size <= options.checksumLimit) file.sha256 = sha256File(file.fullPath);
  return true;
}

bool isPreviewFormat(const std::string& format) {
  return format == "png" || format == "jpg" || format == "jpeg" || format == "gif" || format == "webp";
}

// One scan request from its start to its finish: the pending batch, the counts, and the
// "stopped" flag that a cancel or a failed batch sets.
class Scan {
 public:
  Scan(const ApiClient& client, const Json::Value& request, const std::atomic<bool>& serviceStop)
      : client_(client), request_(request), serviceStop_(serviceStop) {
    id_ = integerMember(request, "id", 0);
    base_ = "/data/scans/" + std::to_string(id_);
    dataset_ = textMember(request, "dataset", "");
    maxPreviews_ = std::clamp<std::int64_t>(integerMember(request, "previews", 160), 0, kMaxPreviews);
  }

  void run(const std::vector<DataFolder>& folders) {
    const Json::Value& folderId = request_["folder"];
    const int folder = folderId.isInt() ? folderId.asInt() : 0;
    std::string error;
    const std::string resolved = resolveDatasetFolder(folders, folder, textMember(request_, "root", ""), false, error);
    if (resolved.empty()) return finish(false, error);
    createWhenWritable(folders, folder, resolved);
    const ScanOptions options = scanOptions(request_, resolved);
    Log::info("Indexing the dataset \"" + dataset_ + "\" in " + resolved);
    const std::string walkError = walkScanFolder(
        options, [this](const ScanFile& file) { return onFile(file); }, serviceStop_);
    afterWalk(walkError);
  }

 private:
  // A writable data folder gets the dataset's folder made, so that an empty dataset indexes.
  static void createWhenWritable(const std::vector<DataFolder>& folders, int id, const std::string& resolved) {
    const DataFolder* found = nullptr;
    for (const DataFolder& folder : folders) {
      if (folder.id == id) found = &folder;
    }
    if (found == nullptr || !found->writable) return;
    std::error_code ec;
    if (!fs::exists(resolved, ec) || ec) fs::create_directories(resolved, ec);
  }

  bool onFile(const ScanFile& file) {
    if (serviceStop_.load()) return false;
    pending_.append(fileRecord(file));
    ++files_;
    bytesSeen_ += file.size;
    if (pending_.size() >= kBatchFiles && !sendBatch()) return false;
    if (wantsPreview(file)) {
      if (!sendBatch()) return false;
      sendPreview(file);
    }
    return true;
  }

  void afterWalk(const std::string& walkError) {
    if (stopped_) {
      Log::info("Scan " + std::to_string(id_) + " stopped by the platform");
      return;
    }
    if (!walkError.empty()) return finish(false, walkError);
    if (!sendBatch()) return;
    Log::info("Indexed " + std::to_string(files_) + " file(s), " + std::to_string(previewsSent_) + " preview(s)");
    finish(true, "");
  }

  // Nothing pending counts as sent. A refusal, a cancel or three attempts without an answer
  // stop the scan.
  bool sendBatch() {
    if (pending_.empty()) return true;
    Json::Value body(Json::objectValue);
    body["files"] = pending_;
    body["bytes_seen"] = Json::UInt64(bytesSeen_);
    for (int attempt = 0; attempt < kBatchAttempts; ++attempt) {
      const ApiResult result = client_.requestJson("POST", base_ + "/files", body);
      if (result.ok()) {
        pending_ = Json::Value(Json::arrayValue);
        const Json::Value cancel = result.body.isObject() ? result.body.get("cancel", false) : Json::Value(false);
        stopped_ = cancel.isBool() && cancel.asBool();
        return !stopped_;
      }
      if (result.status != 0) break;
      if (client_.sleep) client_.sleep(2 << attempt);
    }
    stopped_ = true;
    return false;
  }

  bool wantsPreview(const ScanFile& file) const {
    if (file.kind != "image" || previewsSent_ >= maxPreviews_ || file.size > kPreviewLimitBytes) return false;
    const Json::Value format = file.meta.isObject() ? file.meta.get("format", "") : Json::Value("");
    return format.isString() && isPreviewFormat(format.asString());
  }

  // A failed preview is not counted and the scan goes on.
  void sendPreview(const ScanFile& file) {
    const std::string bytes = readFilePrefix(file.fullPath, kPreviewLimitBytes + 1);
    if (bytes.empty() || bytes.size() > kPreviewLimitBytes) return;
    const ApiResult result = client_.postBytes(base_ + "/preview?path=" + net::percentEncode(file.path), bytes);
    if (result.ok()) ++previewsSent_;
  }

  void finish(bool ok, const std::string& error) {
    Json::Value body(Json::objectValue);
    body["ok"] = ok;
    if (!error.empty()) body["error"] = error;
    const ApiResult result = client_.requestJson("POST", base_ + "/finish", body);
    std::string outcome;
    if (!ok) {
      outcome = "scan failed: " + error;
    } else if (result.ok()) {
      const Json::Value status = result.body.isObject() ? result.body.get("status", "") : Json::Value("");
      outcome = "scan sent (" + (status.isString() ? status.asString() : std::string()) + ")";
    } else {
      outcome = "scan sent";
    }
    Log::info("Dataset \"" + dataset_ + "\": " + outcome);
  }

  const ApiClient& client_;
  const Json::Value& request_;
  const std::atomic<bool>& serviceStop_;
  std::int64_t id_ = 0;
  std::string base_;
  std::string dataset_;
  std::int64_t maxPreviews_ = 0;
  Json::Value pending_{Json::arrayValue};
  std::uint64_t files_ = 0;
  std::uint64_t bytesSeen_ = 0;
  std::int64_t previewsSent_ = 0;
  bool stopped_ = false;
};

}  // namespace

// ---- Options, patterns, records ----

ScanOptions scanOptions(const Json::Value& request, const std::string& folder) {
  ScanOptions options;
  options.folder = folder;
  const std::string patterns = textMember(request, "pattern", "*");
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = patterns.find(',', start);
    const std::string pattern =
        trimSpace(patterns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!pattern.empty()) options.patterns.push_back(pattern);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  options.recursive = booleanMember(request, "recursive", true);
  options.checksums = booleanMember(request, "checksums", true);
  options.maxFiles = std::clamp<std::int64_t>(integerMember(request, "max_files", kMaxScanFiles), 1, kMaxScanFiles);
  return options;
}

bool matchGlob(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string::npos, retry = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      retry = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++retry;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Json::Value fileRecord(const ScanFile& file) {
  Json::Value record(Json::objectValue);
  record["path"] = file.path;
  record["size"] = Json::UInt64(file.size);
  record["mtime"] = Json::Int64(file.mtime);
  if (!file.sha256.empty()) record["sha256"] = file.sha256;
  record["kind"] = file.kind;
  if (file.meta.isObject() && !file.meta.empty()) record["meta"] = file.meta;
  return record;
}

// ---- Walk ----

std::string walkScanFolder(const ScanOptions& options, const std::function<bool(const ScanFile&)>& onFile,
                           const std::atomic<bool>& stop) {
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) return missingFolderText(options.folder);
  fs::directory_iterator probe(options.folder, ec);
  if (ec) return missingFolderText(options.folder);

  Enumeration enumeration(options, stop);
  const std::string error = enumeration.run();
  if (!error.empty()) return error;
  const PathList& paths = enumeration.files();

  ScanFile file;
  for (const std::uint32_t index : paths.order()) {
    if (stop.load()) return kStopped;
    file.path = std::string(paths.at(index));
    if (!describe(options, file)) continue;
    if (!onFile(file)) return kStopped;
  }
  return {};
}

// ---- Scan ----

void runScan(const ApiClient& client, const Json::Value& request, const std::vector<DataFolder>& folders,
             const std::atomic<bool>& stop) {
  static const Json::Value kEmpty(Json::objectValue);
  Scan(client, request.isObject() ? request : kEmpty, stop).run(folders);
}

}  // namespace tarnix::data

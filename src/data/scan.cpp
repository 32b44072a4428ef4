#include "data/scan.h"

#include <algorithm>
#include <memory>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "config/json.h"
#include "config/text.h"
#include "data/dataset_folder.h"
#include "data/file_kinds.h"
#include "inventory/sha256.h"
#include "log/log.h"
#include "net/api_client.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/utf8_path.h"

namespace tarnix::data {

namespace fs = std::filesystem;

namespace {

const char kStopped[] = "Stopped.";

// ---- Reading the request ----

// ---- Walk helpers ----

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

// The relative paths of the matching files, unsorted, listed from the folder's descriptors.
// Links and special files are left out, entries that cannot be read are skipped, and so are
// names that are not UTF-8 (they could not be named to the server).
class Enumeration {
 public:
  Enumeration(const ScanOptions& options, const std::atomic<bool>& stop) : options_(options), stop_(stop) {}

  // Empty, or the text the walk returns.
  std::string run(const platform::FolderBeneath& root) {
    std::string error;
    // The start folder is the opened root itself; entries that cannot be looked at are left out.
    (void)root.walk("", [&](const platform::FolderBeneath::Entry& entry) {
      if (stop_.load()) {
        error = kStopped;
        return platform::FolderBeneath::Step::Stop;
      }
      error = visit(entry);
      if (!error.empty()) return platform::FolderBeneath::Step::Stop;
      const bool enter = entry.info.kind == platform::EntryKind::Folder && options_.recursive && entered_;
      return enter ? platform::FolderBeneath::Step::Enter : platform::FolderBeneath::Step::Next;
    });
    if (!error.empty()) return error;
    if (skippedNames_ > 0) {
      Log::warn("Left out " + std::to_string(skippedNames_) + " file(s) or folder(s) of " + options_.folder +
                " whose names are not valid UTF-8: rename them to index them.");
    }
    if (unusableNames_ > 0) {
      Log::warn("Left out " + std::to_string(unusableNames_) + " file(s) or folder(s) of " + options_.folder +
                " whose names this system would read as another file or a device (" + firstUnusable_ +
                "): rename them to index them.");
    }
    return {};
  }

  const PathList& files() const { return files_; }

 private:
  // One entry; sets entered_ for a folder to walk into.
  std::string visit(const platform::FolderBeneath::Entry& entry) {
    entered_ = false;
    const platform::EntryKind kind = entry.info.kind;
    if (kind != platform::EntryKind::File && kind != platform::EntryKind::Folder) return {};
    if (!isValidUtf8(entry.name)) {
      ++skippedNames_;
      return {};
    }
    if (const std::string problem = platform::nameProblem(entry.name); !problem.empty()) {
      if (unusableNames_++ == 0) firstUnusable_ = problem;
      return {};
    }
    if (entry.relative.rfind(".tarnix", 0) == 0) return {};
    if (kind == platform::EntryKind::Folder) {
      entered_ = true;
      return {};
    }
    if (!matchesPatterns(options_.patterns, entry.relative)) return {};
    files_.add(entry.relative);
    if (static_cast<std::int64_t>(files_.size()) > options_.maxFiles) {
      return "The folder has more than " + std::to_string(options_.maxFiles) +
             " matching files: narrow it with a subfolder or a pattern.";
    }
    return {};
  }

  const ScanOptions& options_;
  const std::atomic<bool>& stop_;
  PathList files_;
  std::size_t skippedNames_ = 0;
  std::size_t unusableNames_ = 0;
  std::string firstUnusable_;
  bool entered_ = false;
};

// The folders of the files in path order, opened one at a time below the scanned folder
// without following a link.
class FolderCursor {
 public:
  explicit FolderCursor(const platform::FolderBeneath& root) : root_(root) {}

  // The open folder of relative's parent, or nullptr when it cannot be opened.
  const platform::FolderBeneath* folderOf(const std::string& parent) {
    if (parent.empty()) return &root_;
    if (!folder_ || parent != parent_) {
      parent_ = parent;
      folder_ = std::make_unique<platform::FolderBeneath>(root_, parent);
    }
    return folder_->error() ? nullptr : folder_.get();
  }

 private:
  const platform::FolderBeneath& root_;
  std::string parent_;
  std::unique_ptr<platform::FolderBeneath> folder_;
};

std::string sha256Of(platform::FileBeneath& file) {
  if (!file.rewind()) return {};
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long long n = file.read(buffer.data(), buffer.size());
    if (n < 0) return {};
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  (void)file.rewind();  // a failed rewind shows in the next read of the file
  return hasher.finalHex();
}

// Fills in everything but the path from the one open file; false when the file is gone or is
// no longer a regular file of its own (a link, a FIFO put there meanwhile).
bool describe(const ScanOptions& options, FolderCursor& folders, ScanFile& file,
              std::unique_ptr<platform::FileBeneath>& open) {
  const std::size_t slash = file.path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : file.path.substr(0, slash);
  const platform::FolderBeneath* folder = folders.folderOf(parent);
  if (folder == nullptr) return false;
  const std::string name = file.path.substr(slash == std::string::npos ? 0 : slash + 1);
  open = std::make_unique<platform::FileBeneath>(*folder, name);
  platform::EntryInfo info;
  if (open->error() == std::errc::permission_denied) {
    // A regular file this account may not read is still listed, without what reading gives.
    if (folder->describe(name, info) || info.kind != platform::EntryKind::File) return false;
    open.reset();
  } else if (open->error()) {
    return false;
  }
  file.fullPath = platform::utf8FromPath(platform::pathFromUtf8(options.folder) / platform::pathFromUtf8(file.path));
  file.file = open.get();
  file.size = open ? open->size() : info.size;
  file.mtime = open ? open->modifiedSeconds() : info.modifiedSeconds;
  file.kind = fileKind(file.path);
  file.meta = fileMeta(open.get(), file.path, file.kind);
  file.sha256.clear();
  if (open && options.checksums && file.size <= options.checksumLimit) file.sha256 = sha256Of(*open);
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
    id_ = jsonInt64(request, "id", 0);
    base_ = "/data/scans/" + std::to_string(id_);
    dataset_ = jsonText(request, "dataset", "");
    maxPreviews_ = std::clamp<std::int64_t>(jsonInt64(request, "previews", 160), 0, kMaxPreviews);
  }

  void run(const std::vector<DataFolder>& folders) {
    const Json::Value& folderId = request_["folder"];
    const int folder = folderId.isInt() ? folderId.asInt() : 0;
    const std::string root = jsonText(request_, "root", "");
    std::string error;
    const std::string resolved = resolveDatasetFolder(folders, folder, root, false, error);
    if (resolved.empty()) return finish(false, error);
    ScanOptions options = scanOptions(request_, resolved);
    if (!options.error.empty()) return finish(false, options.error);
    options.shared = dataFolderWithId(folders, folder);
    options.sharedFolder = options.shared->path;
    options.subfolder = platform::utf8FromPath(platform::pathFromUtf8(trimSpace(root)).lexically_normal(), true);
    if (options.subfolder == ".") options.subfolder.clear();
    createWhenWritable(options);
    Log::info("Indexing the dataset \"" + dataset_ + "\" in " + resolved);
    const std::string walkError = walkScanFolder(
        options, [this](const ScanFile& file) { return onFile(file); }, serviceStop_);
    afterWalk(walkError);
  }

 private:
  // A writable data folder gets the dataset's folder made, so that an empty dataset indexes:
  // below the shared folder that was listed, never through a link. A shared folder that is
  // missing is not made again (a disk that is not mounted, or a folder another account removed).
  static void createWhenWritable(const ScanOptions& options) {
    if (!options.shared->writable || options.subfolder.empty()) return;
    const platform::FolderBeneath shared(options.sharedFolder);
    if (!shared.error() && sharedRootChanged(*options.shared, shared).empty()) (void)shared.makeFolders(options.subfolder);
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

  // A failed preview is not counted and the scan goes on. The bytes are those of the file
  // that was described.
  void sendPreview(const ScanFile& file) {
    if (file.file == nullptr) return;
    const std::string bytes = file.file->readPrefix(kPreviewLimitBytes + 1);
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

namespace {

// Why the pattern text is not taken as it is (too long, too many patterns); empty when it is.
std::string patternsProblem(const std::string& patterns) {
  const std::string narrow = ": give fewer patterns, or narrow the scan with a subfolder.";
  if (patterns.size() > kMaxPatternTextBytes) {
    return "The scan's file-name patterns are longer than " + std::to_string(kMaxPatternTextBytes) + " bytes" + narrow;
  }
  const auto commas = static_cast<std::size_t>(std::count(patterns.begin(), patterns.end(), ','));
  if (commas >= kMaxScanPatterns) {
    return "The scan gives more than " + std::to_string(kMaxScanPatterns) + " file-name patterns" + narrow;
  }
  return {};
}

}  // namespace

ScanOptions scanOptions(const Json::Value& request, const std::string& folder) {
  ScanOptions options;
  options.folder = folder;
  const std::string patterns = jsonText(request, "pattern", "*");
  options.error = patternsProblem(patterns);
  std::size_t start = 0;
  while (options.error.empty()) {
    const std::size_t comma = patterns.find(',', start);
    const std::string pattern =
        trimSpace(patterns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!pattern.empty()) options.patterns.push_back(pattern);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  options.recursive = jsonBool(request, "recursive", true);
  options.checksums = jsonBool(request, "checksums", true);
  options.maxFiles = std::clamp<std::int64_t>(jsonInt64(request, "max_files", kMaxScanFiles), 1, kMaxScanFiles);
  return options;
}

bool matchGlob(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string::npos, retry = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      retry = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || lowerChar(pattern[p]) == lowerChar(text[t]))) {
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

// The scanned folder: below the shared folder (which may be reached through a link) without a
// link on the way, or, without a shared folder, the folder itself when it is not a link.
// `changed` gets why a listed shared folder may not be used (sharedRootChanged).
platform::FolderBeneath openScanFolder(const ScanOptions& options, std::string& changed) {
  if (options.sharedFolder.empty()) return platform::FolderBeneath(options.folder, false);
  const platform::FolderBeneath shared(options.sharedFolder);
  if (options.shared != nullptr) changed = sharedRootChanged(*options.shared, shared);
  return platform::FolderBeneath(shared, options.subfolder);
}

std::string walkScanFolder(const ScanOptions& options, const std::function<bool(const ScanFile&)>& onFile,
                           const std::atomic<bool>& stop) {
  std::string changed;
  const platform::FolderBeneath root = openScanFolder(options, changed);
  if (!changed.empty()) return changed;
  if (root.error() == std::errc::too_many_symbolic_link_levels || root.error() == std::errc::cross_device_link) {
    return "The folder " + options.folder + " is a symbolic link or lies behind one: datasets are indexed in real folders only.";
  }
  if (root.error()) return missingFolderText(options.folder);

  Enumeration enumeration(options, stop);
  const std::string error = enumeration.run(root);
  if (!error.empty()) return error;
  const PathList& paths = enumeration.files();

  FolderCursor folders(root);
  ScanFile file;
  std::unique_ptr<platform::FileBeneath> open;
  for (const std::uint32_t index : paths.order()) {
    if (stop.load()) return kStopped;
    file.path = std::string(paths.at(index));
    file.file = nullptr;
    if (!describe(options, folders, file, open)) continue;
    const bool more = onFile(file);
    file.file = nullptr;
    open.reset();
    if (!more) return kStopped;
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

/*
 * Turns a claimed task's JSON document into a JobSpec, reading each field with a default when it
 * is absent and checking each input before it is kept. parseJobSpec needs "job" and "task" objects
 * with 32-bit integer ids, then reads the job, task, inputs, block and results sections. Each
 * input entry goes through readInput and then acceptInput, and a refused entry is dropped without
 * notice. taskLabel builds the human-readable name of a task from the finished spec.
 */
#include "jobs/job_document.h"

#include <algorithm>

namespace tarnix {
namespace {

constexpr const char* kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// The object test comes first, so a missing section such as an absent "preset" gives every default
// instead of a key lookup on a non-object.
bool member(const Json::Value& obj, const char* key) { return obj.isObject() && obj.isMember(key); }

// A key that is present but holds an unconvertible type makes jsoncpp throw, and parseJobSpec
// turns that into a false result.
std::int32_t readInt(const Json::Value& obj, const char* key, std::int32_t def) {
  return member(obj, key) ? obj[key].asInt() : def;
}
std::uint64_t readUInt64(const Json::Value& obj, const char* key, std::uint64_t def) {
  return member(obj, key) ? obj[key].asUInt64() : def;
}
bool readBool(const Json::Value& obj, const char* key, bool def) {
  return member(obj, key) ? obj[key].asBool() : def;
}
std::string readText(const Json::Value& obj, const char* key, const std::string& def) {
  return member(obj, key) ? obj[key].asString() : def;
}

// isInt is true only for values that fit 32 bits, so the later asInt on the ids cannot fail.
bool isInt32(const Json::Value& obj, const char* key) { return member(obj, key) && obj[key].isInt(); }

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Refuses empty text, a leading slash or backslash, and a drive prefix: "C:data" and "C:\\x" are
// both refused, while "c" alone is kept.
bool isRelativePath(const std::string& p) {
  if (p.empty() || p[0] == '/' || p[0] == '\\') return false;
  bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
  return !drive;
}

TaskInput readInput(const Json::Value& e) {
  TaskInput in;
  in.id = readInt(e, "id", 0);
  in.path = readText(e, "path", "");
  in.taskIndex = readInt(e, "task_index", 0);
  in.sizeBytes = readUInt64(e, "size_bytes", 0);
  in.port = readText(e, "port", "");
  in.fromNode = readText(e, "from_node", "");
  in.fromPort = readText(e, "from_port", "");
  // Out-of-range parts are pinned: -3 becomes 0 and 12000 becomes 9999.
  in.part = std::clamp(readInt(e, "part", 0), 0, 9999);
  // A "dataset" object makes this a dataset input; only otherwise are the destination and local
  // folder fields read.
  const Json::Value& ds = e["dataset"];
  if (ds.isObject()) {
    in.isDataset = true;
    in.datasetFolder = readInt(ds, "folder", 0);
    in.datasetRoot = readText(ds, "root", "");
    in.datasetManifest = readText(ds, "manifest", "");
    in.datasetName = readText(ds, "name", "");
    in.datasetDownload = readBool(ds, "download", false);
  } else {
    in.destFolder = readInt(e, "dest_folder", 0);
    in.destPath = readText(e, "dest_path", "");
    in.localFolder = readText(e, "local_folder", "");
  }
  return in;
}

bool acceptInput(const TaskInput& in) {
  // Empty text passes isNameText, so a missing port or node is accepted.
  if (!isNameText(in.port) || !isNameText(in.fromNode)) return false;
  if (in.isDataset) {
    const std::string& m = in.datasetManifest;
    // "dataset-" plus ".json" is 13 characters, so the minimum of 14 requires at least one
    // character between them.
    if (m.rfind("dataset-", 0) != 0 || m.size() < 14 || m.size() > 63 || !endsWith(m, ".json") ||
        !isManifestText(m)) {
      return false;
    }
    return in.datasetFolder > 0 || in.datasetDownload;
  }
  // A file input needs a relative path with no "..", a local folder with no dot or slash, and a
  // destination path with no "..".
  if (!isRelativePath(in.path) || in.path.find("..") != std::string::npos) return false;
  if (in.localFolder.find_first_of("./\\") != std::string::npos) return false;
  if (in.destPath.find("..") != std::string::npos) return false;
  // The input must also name a source: a nonzero id, a local folder, or a positive destination
  // folder together with a path.
  return in.id != 0 || !in.localFolder.empty() || (in.destFolder > 0 && !in.destPath.empty());
}

}  // namespace

bool isNameText(const std::string& text) {
  return text.find_first_not_of(kNameChars) == std::string::npos;
}

bool isManifestText(const std::string& text) {
  return text.find_first_not_of(std::string(kNameChars) + ".") == std::string::npos;
}

UploadPolicy uploadPolicyFrom(const std::string& text) {
  if (text == "all") return UploadPolicy::All;
  if (text == "none") return UploadPolicy::None;
  // Any other text, including "" or "All", gives Small.
  return UploadPolicy::Small;
}

const char* uploadPolicyName(UploadPolicy policy) {
  switch (policy) {
    case UploadPolicy::All: return "all";
    case UploadPolicy::None: return "none";
    case UploadPolicy::Small: break;
  }
  return "small";
}

bool parseJobSpec(const Json::Value& document, JobSpec& spec) {
  if (!document.isObject()) return false;
  const Json::Value& job = document["job"];
  const Json::Value& task = document["task"];
  if (!job.isObject() || !task.isObject() || !isInt32(job, "id") || !isInt32(task, "id")) return false;
  try {
    spec.jobId = job["id"].asInt();
    spec.name = readText(job, "name", "");
    const Json::Value& preset = job["preset"];
    spec.presetCode = readText(preset, "code", "");
    spec.presetVersion = readText(preset, "version", "");
    // params is always an object, and is empty when the document has none.
    spec.params = job["params"].isObject() ? job["params"] : Json::Value(Json::objectValue);
    spec.gpus = readInt(job, "gpus", 0);
    spec.gpusNeeded = readInt(task, "gpus_needed", -1);
    // A runtime of 0 becomes 1 minute; the upper bound is 10080.
    spec.maxRuntimeMin = std::clamp(readInt(job, "max_runtime_min", 120), 1, 10080);
    spec.taskId = task["id"].asInt();
    spec.index = readInt(task, "index", 0);
    spec.count = std::max(1, readInt(task, "count", 1));
    // Every kind other than exactly "combine" becomes "run".
    spec.kind = readText(task, "kind", "run") == "combine" ? "combine" : "run";
    spec.attempt = readInt(task, "attempt", 1);

    // Cleared so that a reused spec keeps no inputs from an earlier document.
    spec.inputs.clear();
    const Json::Value& inputs = document["inputs"];
    // Iterating an object visits its values, so inputs may arrive keyed as well as listed.
    if (inputs.isArray() || inputs.isObject()) {
      for (const auto& e : inputs) {
        if (!e.isObject()) continue;
        TaskInput in = readInput(e);
        if (acceptInput(in)) spec.inputs.push_back(std::move(in));
      }
    }

    spec.block = document["block"].isObject() ? document["block"] : Json::Value();
    const Json::Value& results = document["results"];
    // Without a results object, the spec keeps whatever upload settings it already held.
    if (results.isObject()) {
      spec.upload = uploadPolicyFrom(readText(results, "upload", "small"));
      spec.maxFile = readUInt64(results, "max_file", 0);
      spec.chunk = readUInt64(results, "chunk", 0);
      spec.keepFolders = readBool(results, "keep_folders", false);
    }
  } catch (const Json::Exception&) {
    return false;
  }
  // A false result here still leaves the spec filled in.
  return !spec.presetCode.empty() || spec.block.isObject();
}

std::string taskLabel(const JobSpec& spec) {
  if (!spec.block.isObject()) {
    if (spec.kind == "combine") return "combine step";
    if (spec.count < 2) return "task";
    // Widened before adding one, so an index of INT32_MAX cannot overflow; index 2 with count 8
    // gives "task 3 of 8".
    return "task " + std::to_string(std::int64_t{spec.index} + 1) + " of " + std::to_string(spec.count);
  }
  std::string title;
  try {
    const Json::Value& t = spec.block["title"];
    // "title" wins over "block"; a title that cannot convert, such as an object, leaves the title
    // empty.
    title = !t.isNull() ? t.asString() : spec.block["block"].asString();
  } catch (const Json::Exception&) {
    title.clear();
  }
  if (spec.kind == "combine") return "block \"" + title + "\" (combine)";
  std::string label = "block \"" + title + "\"";
  if (spec.count >= 2) label += " task " + std::to_string(std::int64_t{spec.index} + 1) + " of " + std::to_string(spec.count);
  return label;
}

}  // namespace tarnix

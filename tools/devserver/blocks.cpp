/*
 * Builds what every task of a block job carries from a BlockJob. loadBlockJob puts the Python
 * program into the block's file map next to the runtime module and adds a delivery destination
 * when a data folder is set. With a dataset folder, it lists the folder's regular files, ships
 * that list as a JSON manifest and adds a dataset input. The listed files stay in
 * BlockJobContent.dataFiles, so dataFile can map the 1-based ids written in the manifest back to
 * files on disk. addBlockJob stores one shared content for all tasks of the job, and
 * dataFileRequest serves a file's bytes by job id and file id.
 */
#include "devserver/blocks.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "devserver/server_state.h"
#include "config/json.h"

namespace fs = std::filesystem;

namespace tarnix::devserver {
namespace {

// Reads the whole file in binary mode, so line endings pass unchanged; a file that cannot be
// opened throws the sentence that loadBlockJob promises.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the block program " + path.string() + ".");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Regular files below the folder (links are not followed), sorted by relative path.
std::vector<DatasetFile> listDataset(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw std::runtime_error("The dataset folder " + folder.string() + " is not a folder.");
  }
  std::vector<DatasetFile> files;
  // skip_permission_denied passes over unreadable subfolders; any other iteration error ends the
  // loop and keeps the files found so far.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code statusError;
    // symlink_status does not follow links, so a link to a file is skipped like any other
    // non-regular entry; a status error also yields a non-regular status and skips the entry.
    if (!fs::is_regular_file(it->symlink_status(statusError))) continue;
    const std::uintmax_t size = it->file_size(statusError);
    if (statusError) continue;
    // The relative path uses "/" separators on every platform, so folder/a/b.csv becomes
    // "a/b.csv"; the absolute path is kept for serving the bytes.
    files.push_back({it->path().lexically_relative(folder).generic_string(), size, it->path()});
  }
  // Sorting by relative path fixes the ids, since each id is the file's position in this order
  // plus one.
  std::sort(files.begin(), files.end(), [](const DatasetFile& a, const DatasetFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace

BlockJobContent loadBlockJob(const BlockJob& job) {
  BlockJobContent content;
  const fs::path program(job.programFile);
  // The stem names the block, so /home/x/resize.py gives "resize" as both title and block name.
  content.title = program.stem().string();
  content.block["title"] = content.title;
  content.block["block"] = content.title;
  content.block["node"] = "block";
  content.block["files"]["block.py"] = readText(program);
  content.block["files"]["tarnix_runtime.py"] = kRuntimeModule;
  // Delivery is set up only for a positive folder id; 0 leaves the block without a "dest".
  if (job.deliverFolder > 0) {
    Json::Value& dest = content.block["dest"];
    dest["folder"] = job.deliverFolder;
    dest["ports"].append(kDeliveryPort);
    dest["root"] = job.deliverRoot;
  }
  if (job.datasetFolder.empty()) return content;

  // The folder is made absolute and normal so that relative paths are computed against the same
  // base the directory iterator yields.
  const fs::path folder = fs::absolute(job.datasetFolder).lexically_normal();
  content.dataFiles = listDataset(folder);
  Json::Value list(Json::objectValue);
  list["files"] = Json::Value(Json::arrayValue);
  for (std::size_t i = 0; i < content.dataFiles.size(); ++i) {
    // Each manifest entry is an array of relative path, size, null and the 1-based file id that
    // dataFile resolves; the second file in sorted order gets id 2.
    Json::Value entry(Json::arrayValue);
    entry.append(content.dataFiles[i].path);
    entry.append(Json::UInt64(content.dataFiles[i].size));
    entry.append(Json::Value());
    entry.append(static_cast<int>(i + 1));
    list["files"].append(entry);
  }
  // The manifest travels as one of the block's files, under the name the dataset input points to.
  content.block["files"][kDatasetManifest] = toCompactJson(list);
  Json::Value input(Json::objectValue);
  input["port"] = kDatasetPort;
  input["from_node"] = "data";
  input["dataset"]["download"] = true;
  input["dataset"]["manifest"] = kDatasetManifest;
  input["dataset"]["name"] = folder.filename().string();
  content.inputs.append(input);
  return content;
}

// Any body that is not an object or has no "capabilities" array gives false; only an exact string
// "blocks" counts.
bool claimOffersBlocks(const Json::Value& claim) {
  if (!claim.isObject() || !claim["capabilities"].isArray()) return false;
  for (const Json::Value& c : claim["capabilities"]) {
    if (c.isString() && c.asString() == "blocks") return true;
  }
  return false;
}

const DatasetFile* dataFile(const BlockJobContent& content, std::uint64_t id) {
  // Ids are 1-based, so 0 and anything past the count give null; with 3 files, id 3 is
  // dataFiles[2] and id 4 is null.
  if (id < 1 || id > content.dataFiles.size()) return nullptr;
  return &content.dataFiles[static_cast<std::size_t>(id - 1)];
}

// ---- the block jobs of the server ----

void DevServer::Impl::addBlockJob(int& jobId, int& taskId) {
  // jobId and taskId are running counters owned by the caller; each is advanced by the ids this
  // job takes.
  Job job;
  job.id = jobId++;
  // The content is loaded once and shared read-only by every task; a throw here comes after jobId
  // was advanced but before any task or job is stored.
  job.block = std::make_shared<const BlockJobContent>(loadBlockJob(*options.block));
  job.name = "Block " + job.block->title;
  job.params = Json::Value(Json::objectValue);
  // Each task records its index and the task total, which label prints as "task index+1/count".
  for (int i = 0; i < options.block->tasks; ++i) {
    Task t;
    t.id = taskId++;
    t.jobId = job.id;
    t.index = i;
    t.count = options.block->tasks;
    tasks[t.id] = t;
    job.tasks.push_back(t.id);
  }
  jobs[job.id] = job;
  saveJob(job);
}

Reply DevServer::Impl::dataFileRequest(std::optional<std::uint64_t> jobId, std::optional<std::uint64_t> fileId) const {
  // Ids of a billion or more are turned away before the narrowing cast to int, so a huge id cannot
  // wrap onto an existing job.
  auto job = jobId && *jobId < 1000000000 ? jobs.find(static_cast<int>(*jobId)) : jobs.end();
  // A job without block content, a missing file id and an out-of-range id all end in the same 404.
  const DatasetFile* file = job != jobs.end() && job->second.block && fileId ? dataFile(*job->second.block, *fileId)
                                                                              : nullptr;
  if (!file) return Reply::error(404, "not_found", "No such data file in this job.");
  std::ifstream in(file->file, std::ios::binary);
  if (!in) return Reply::error(404, "not_found", "The data file cannot be read.");
  // The whole file is read into memory and sent as opaque bytes.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Reply::text(200, bytes, "application/octet-stream");
}

}  // namespace tarnix::devserver

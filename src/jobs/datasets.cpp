/*
 * Puts each task input in place on this machine and records its location in resolvedPath. A
 * dataset can be downloaded file by file below the task folder, a dataset folder or a delivered
 * file can be found in a shared data folder, and a shared-folder target can be made for a block
 * that writes a dataset. The preparing functions return an empty string on success and a message
 * for the user otherwise. Shared-folder paths are checked with sharedRootChanged and reached
 * through platform::FolderBeneath. Downloads write a temporary file and rename it over the target.
 */
#include "jobs/datasets.h"

#include <json/json.h>

#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/json.h"
#include "data/dataset_folder.h"
#include "net/api_client.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/utf8_path.h"
#include "runners/run_context.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

// Applies to each downloadBeneath call, so the limit is per file, not for the whole dataset.
constexpr int kDownloadTimeoutSeconds = 3600;

// One entry of a dataset file list: [path, size, (unused), file id].
struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
  int id = 0;
};

// Missing or mistyped fields keep their defaults; a non-array gives an empty path, size 0 and id
// 0, which downloadDataset skips.
ListedFile readListedFile(const Json::Value& element) {
  ListedFile file;
  if (!element.isArray()) return file;
  if (element.size() > 0 && element[0].isString()) file.path = element[0].asString();
  if (element.size() > 1 && element[1].isUInt64()) file.size = element[1].asUInt64();
  if (element.size() > 3 && element[3].isInt()) file.id = element[3].asInt();
  return file;
}

// The dataset's file list from the block's files; false when it did not come or does not read.
// The text is read where it lies in the block and the list is moved out of its document, so
// that the list is never held twice.
bool readFileList(const JobSpec& spec, const TaskInput& input, Json::Value& files) {
  // Looks up the list's JSON text under the block's files member, by the name in datasetManifest.
  const Json::Value& text = jsonMember(jsonMember(spec.block, "files"), input.datasetManifest.c_str());
  const char* begin = nullptr;
  const char* end = nullptr;
  // getString hands back pointers to the stored text, so the text is parsed without a copy.
  if (!text.isString() || !text.getString(&begin, &end)) return false;
  Json::Value list;
  if (!parseJson(std::string_view(begin, static_cast<std::size_t>(end - begin)), list) || !list.isObject()) {
    return false;
  }
  Json::Value& found = list["files"];
  if (!found.isArray()) return false;
  // The swap leaves the parsed document's array empty and gives its contents to files.
  files.swap(found);
  return true;
}

// False when describe reports an error, when the entry is not a file, or when its size differs;
// downloadDataset then fetches the file again.
bool isRegularFileOfSize(const platform::FolderBeneath& folder, const std::string& relative, std::uint64_t size) {
  platform::EntryInfo info;
  return !folder.describe(relative, info) && info.kind == platform::EntryKind::File && info.size == size;
}

// Errors meaning that a part of the path was a link or not a folder; makeFolderBeneath reports
// these as a link or file.
bool isLinkError(std::error_code error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory ||
         error == std::errc::cross_device_link;
}

// "sub/dir/name" into "sub/dir" and "name".
void splitLast(const std::string& path, std::string& folder, std::string& name) {
  // Example: "a/b/c.bin" gives "a/b" and "c.bin"; "c.bin" gives "" and "c.bin".
  const std::size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? "" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Example on POSIX: "data/./x//" normalizes to "data/x/" and then loses the slash, giving
// "data/x". A lone "/" is kept because the size must exceed 1.
fs::path withoutTrailingSeparator(const std::string& path) {
  std::string text = platform::utf8FromPath(platform::pathFromUtf8(path).lexically_normal());
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return platform::pathFromUtf8(text);
}

// Accepts only relative paths of non-empty parts joined by single slashes, with no part "." or
// "..", and no backslash, colon or NUL anywhere. Examples: "a/b.txt" passes; "a//b", "a/", "./a"
// and "a/../b" fail.
bool isDatasetFilePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  // The three-character constructor is needed so that NUL is part of the set.
  if (path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The last folder with the id wins; the result is empty when no folder has it.
std::string sharedFolderPath(const std::vector<DataFolder>& folders, int id) {
  std::string path;
  for (const DataFolder& folder : folders) {
    if (folder.id == id) path = folder.path;
  }
  return path;
}

// Creates relative below root one part at a time, so each step is made and checked inside the one
// before. Empty and "." parts are skipped, ".." is refused, and the first failure ends the walk
// with a message. Example: "inputs/ds-7" makes "inputs", then "inputs/ds-7". An empty relative
// gives "".
std::string makeFolderBeneath(const platform::FolderBeneath& root, const std::string& relative) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    const std::string shown = platform::utf8FromPath(platform::pathFromUtf8(root.path()) / platform::pathFromUtf8(prefix.empty() ? part : prefix + "/" + part));
    if (part == "..") return shown + " is not a folder inside " + root.path();
    prefix = prefix.empty() ? part : prefix + "/" + part;
    const std::error_code made = root.makeFolders(prefix);
    if (!made) continue;
    platform::EntryInfo info;
    (void)root.describe(prefix, info);  // an entry that cannot be described stays Missing
    // A link error, or an existing entry that is neither missing nor a folder, gets the
    // link-or-file message; any other failure gets the system's reason.
    if (isLinkError(made) || (info.kind != platform::EntryKind::Missing && info.kind != platform::EntryKind::Folder)) {
      return shown + " is a link or a file, not a folder";
    }
    return "Cannot create " + shown + ": " + made.message();
  }
  return "";
}

std::string downloadDataset(const JobSpec& spec, TaskInput& input, const std::string& taskFolder,
                            RunContext& context, const ApiClient& api) {
  // One folder per upstream node, so two dataset inputs of one task do not share files.
  const std::string datasetRel = "inputs/ds-" + input.fromNode;
  const fs::path folder = platform::pathFromUtf8(taskFolder) / platform::pathFromUtf8(datasetRel);
  const std::string quotedName = "\"" + input.datasetName + "\"";
  Json::Value files;
  if (!readFileList(spec, input, files)) {
    return "The file list of the dataset " + quotedName + " did not come with the block.";
  }
  std::uint64_t total = 0;
  // The sum saturates: a total that would pass the uint64 maximum stays at the maximum. It is used
  // only for the log line.
  for (const Json::Value& element : files) {
    const std::uint64_t size = readListedFile(element).size;
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + size;
  }
  const std::string count = std::to_string(files.size());
  // MB is total / 1048576 rounded down, so a 1.5 MiB dataset shows as 1 MB.
  context.log("system", "Downloading the dataset " + quotedName + ": " + count + " file(s), " +
                            std::to_string(total / 1048576) + " MB");

  // Every file is written below the task folder, never through a link the block left there.
  const platform::FolderBeneath task(taskFolder, false);
  if (task.error()) return "Cannot create " + platform::utf8FromPath(folder) + ": " + task.error().message();
  // datasetRel contains fromNode, so it must be a plain path below the task folder.
  if (!platform::isBeneathPath(datasetRel)) return "Cannot create " + platform::utf8FromPath(folder) + ": not a folder name";
  const std::string source = "/jobs/" + std::to_string(spec.jobId) + "/datafiles/";
  const platform::CancelFlag& cancel = context.cancelFlag();
  int done = 0;
  for (const Json::Value& element : files) {
    // Checked before each file, so a cancel stops between files and keeps the files already
    // written.
    if (cancel.load()) return "Canceled";
    const ListedFile file = readListedFile(element);
    // Entries without a positive id or with an unacceptable path are skipped without an error and
    // do not count as done.
    if (file.id <= 0 || !isDatasetFilePath(file.path)) continue;
    if (const std::string problem = platform::nameProblem(file.path); !problem.empty()) {
      return "Cannot download " + file.path + " of the dataset " + quotedName + ": " + problem;
    }
    const std::string target = datasetRel + "/" + file.path;
    // A regular file of the listed size that is already there is kept, so a retried task fetches
    // only files that are missing or of another size.
    if (isRegularFileOfSize(task, target, file.size)) {
      ++done;
      continue;
    }
    std::string subfolder, name;
    splitLast(file.path, subfolder, name);
    // The file's parent folder is made first, and the download runs only if that succeeded.
    std::string error = makeFolderBeneath(task, subfolder.empty() ? datasetRel : datasetRel + "/" + subfolder);
    if (error.empty()) error = downloadInto(api, source + std::to_string(file.id), task, target, std::nullopt);
    if (!error.empty()) return "Cannot download " + file.path + " of the dataset " + quotedName + ": " + error;
    ++done;
    if (done % kDatasetProgressEvery == 0) {
      context.progress(0, "Downloaded " + std::to_string(done) + " of " + count + " dataset files");
    }
  }
  // Also made here, so an empty or fully skipped list still leaves the dataset folder for the
  // block.
  const std::string error = makeFolderBeneath(task, datasetRel);
  if (!error.empty()) return error;
  // resolvedPath is set only on success.
  input.resolvedPath = platform::utf8FromPath(folder);
  return "";
}

std::string downloadInto(const ApiClient& api, const std::string& source, const platform::FolderBeneath& folder,
                         const std::string& relative, std::optional<std::uint64_t> maxBytes) {
  // One temporary file beside the target, created exclusively; it replaces the target whole.
  const std::string temporary = relative + ".part";
  (void)folder.removeFile(temporary);
  ApiResult answer;
  if (!api.downloadBeneath(source, folder, temporary, kDownloadTimeoutSeconds, &answer, maxBytes)) {
    return answer.failureText();
  }
  // If the rename fails, the temporary file is removed so that no .part file stays behind.
  if (const std::error_code renamed = folder.rename(temporary, relative)) {
    (void)folder.removeFile(temporary);
    return "cannot write " + platform::utf8FromPath(platform::pathFromUtf8(folder.path()) / platform::pathFromUtf8(relative)) + ": " + renamed.message();
  }
  return "";
}

std::string useSharedDataset(const JobSpec& spec, TaskInput& input) {
  std::string error;
  // Passes false here, where prepareDatasetTarget, which writes into the folder, passes true.
  const std::string folder =
      data::resolveDatasetFolder(spec.dataFolders, input.datasetFolder, input.datasetRoot, false, error);
  if (!error.empty()) return error;
  // The dataset's folder below its shared folder, reached without a link.
  const platform::FolderBeneath shared(sharedFolderPath(spec.dataFolders, input.datasetFolder));
  // Runs before any entry is described, so a shared folder whose root has changed is refused
  // first.
  error = sharedRootChanged(*data::dataFolderWithId(spec.dataFolders, input.datasetFolder), shared);
  if (!error.empty()) return error;
  // relative is the dataset folder below the shared folder. It is "." when the two are the same,
  // and is then looked up as "".
  const std::string relative = platform::utf8FromPath(
      withoutTrailingSeparator(folder).lexically_relative(withoutTrailingSeparator(shared.path())), true);
  platform::EntryInfo info;
  // The dataset must be a folder reached through the shared-folder handle; an open error, a failed
  // describe or any other kind of entry gives the same message.
  if (shared.error() || shared.describe(relative == "." ? "" : relative, info) ||
      info.kind != platform::EntryKind::Folder) {
    return "The folder of the dataset \"" + input.datasetName + "\" is not on this machine: " + folder;
  }
  input.resolvedPath = folder;
  return "";
}

std::string useDeliveredFile(const JobSpec& spec, TaskInput& input) {
  std::string subfolder, name;
  // destPath is split so that its folder part is resolved like a dataset folder and its last part
  // is the file's name.
  splitLast(input.destPath, subfolder, name);
  std::string error;
  const std::string folder = data::resolveDatasetFolder(spec.dataFolders, input.destFolder, subfolder, false, error);
  if (!error.empty()) return error;
  const fs::path file = platform::pathFromUtf8(folder) / platform::pathFromUtf8(name);
  const platform::FolderBeneath shared(sharedFolderPath(spec.dataFolders, input.destFolder));
  error = sharedRootChanged(*data::dataFolderWithId(spec.dataFolders, input.destFolder), shared);
  if (!error.empty()) return error;
  // The name is appended before normalizing. A name of "", "." or ".." is refused below, so the
  // path cannot end at the folder itself or above it.
  const std::string relative = platform::utf8FromPath(
      (withoutTrailingSeparator(folder).lexically_relative(withoutTrailingSeparator(shared.path())) / platform::pathFromUtf8(name))
          .lexically_normal(),
      true);
  platform::EntryInfo info;
  if (name.empty() || name == "." || name == ".." || shared.error() || shared.describe(relative, info) ||
      info.kind != platform::EntryKind::File) {
    return "The input " + input.destPath + " is not in its folder on this machine: " + platform::utf8FromPath(file);
  }
  input.resolvedPath = platform::utf8FromPath(file);
  return "";
}

std::string prepareDatasetTarget(JobSpec& spec, RunContext& context) {
  // A block without a target object writes no dataset, so there is nothing to prepare.
  const Json::Value& target = jsonMember(spec.block, "target");
  if (!target.isObject()) return "";
  // 1. Where the dataset goes.
  const Json::Value& rootValue = jsonMember(target, "root");
  const Json::Value& folderValue = jsonMember(target, "folder");
  const std::string root = rootValue.isString() ? rootValue.asString() : "";
  const int folderId = folderValue.isInt() ? folderValue.asInt() : 0;
  // 2. and 3. A shared folder this block may write in, and a subfolder of its own.
  std::string error;
  // true asks for a folder this block may write in.
  const std::string folder = data::resolveDatasetFolder(spec.dataFolders, folderId, root, true, error);
  if (!error.empty()) return error;
  // Checked after resolving, so a resolution error is reported first.
  if (root.empty()) return "A dataset needs its own subfolder inside the shared folder.";
  // 4. The folder, made below the shared folder that was listed without following a link out of
  // it; a shared folder that is missing is not made again.
  const std::string sharedPath = sharedFolderPath(spec.dataFolders, folderId);
  const platform::FolderBeneath shared(sharedPath);
  if (shared.error()) return "Not found on this machine: " + sharedPath;
  error = sharedRootChanged(*data::dataFolderWithId(spec.dataFolders, folderId), shared);
  if (!error.empty()) return error;
  const fs::path relative = withoutTrailingSeparator(folder).lexically_relative(withoutTrailingSeparator(sharedPath));
  error = makeFolderBeneath(shared, platform::utf8FromPath(relative, true));
  if (!error.empty()) {
    // A message that already starts with "Cannot create " is returned as it is; any other is
    // prefixed with the dataset folder.
    return error.rfind("Cannot create ", 0) == 0 ? error : "Cannot create " + folder + ": " + error;
  }
  // 5. The block learns of it.
  spec.env["TARNIX_DATASET_TARGET"] = folder;
  context.log("system", "Saving the dataset in " + folder);
  return "";
}

}  // namespace tarnix

/*
 * Makes every input of a task local, one after another, and stops at the first error or at a
 * cancel. Dataset inputs go to datasets.h. A file of another task is looked for first in this
 * machine's job folder below its localFolder. Otherwise it is downloaded from the server to the
 * path that inputTargetPath gives, below the task folder and never through a link. isContainedPath
 * and inputTargetPath keep every server-given path inside "inputs".
 */
#include "jobs/inputs.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/paths.h"
#include "jobs/datasets.h"
#include "net/api_client.h"
#include "platform/files.h"
#include "platform/names.h"
#include "runners/run_context.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

// Splits on either separator, so "a/b\\c" gives "c"; a path ending in a separator gives "", which
// inputTargetPath rejects.
std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether relative below folder is a regular file, reached without a link.
bool isRegularFileBeneath(const fs::path& folder, const std::string& relative) {
  const platform::FolderBeneath open(platform::utf8FromPath(folder));
  platform::EntryInfo info;
  return platform::isBeneathPath(relative) && !open.describe(relative, info) && info.kind == platform::EntryKind::File;
}

std::string notAllowed(const std::string& path) {
  return "The input path \"" + path + "\" is not allowed: an input must stay inside the task folder.";
}

}  // namespace

// Examples: "a/../b" and "..\\x" fail, while "a..b" and "..." pass; a drive-letter test only looks
// at the second character.
bool isContainedPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.find('\0') != std::string::npos) return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // The test is start <= size, so the part after a trailing separator is checked too. At the end,
  // end + 1 goes past size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// With a port, only the last name of the path is kept. For example, port "data", no fromNode, part
// 3 and path "x/y.csv" give "inputs/data/in/task-03/y.csv".
std::string inputTargetPath(const TaskInput& input) {
  if (!isContainedPath(input.path)) return "";
  if (input.port.empty()) return "inputs/" + input.path;
  const std::string name = lastComponent(input.path);
  if (!isNameText(input.port) || (!input.fromNode.empty() && !isNameText(input.fromNode))) return "";
  if (name.empty() || name == "." || name == "..") return "";
  std::string target = "inputs/" + input.port + "/" + (input.fromNode.empty() ? "in" : input.fromNode) + "/";
  if (input.part > 0) {
    char part[32];
    // %02d pads to two digits only; part 123 gives "task-123/".
    std::snprintf(part, sizeof part, "task-%02d/", input.part);
    target += part;
  }
  return target + name;
}

std::string bringInputs(JobSpec& spec, const std::string& baseFolder, const std::string& taskFolder,
                        RunContext& context, const ApiClient& api) {
  if (spec.inputs.empty()) return "";
  // Only inputs with a server id and no localFolder are counted, although one with a localFolder
  // is still downloaded when it is not found here.
  int downloads = 0;
  for (const TaskInput& input : spec.inputs) {
    if (input.id != 0 && input.localFolder.empty()) ++downloads;
  }
  if (downloads > 0) {
    context.log("system", "Downloading " + std::to_string(downloads) + " input file(s) from Tarnix");
  }

  for (TaskInput& input : spec.inputs) {
    // Checked before each input, so a download already running is not cut short.
    if (context.cancelFlag().load()) return "Canceled";
    if (input.datasetDownload) {
      const std::string error = downloadDataset(spec, input, taskFolder, context, api);
      if (!error.empty()) return error;
      continue;
    }
    // A destFolder wins over a datasetFolder when both are set.
    if (input.destFolder > 0 || input.datasetFolder >= 1) {
      const std::string error = input.destFolder > 0 ? useDeliveredFile(spec, input) : useSharedDataset(spec, input);
      if (!error.empty()) return error;
      continue;
    }

    // A file of another task.
    if (!isContainedPath(input.path)) return notAllowed(input.path);
    if (!input.localFolder.empty()) {
      // The localFolder must be one plain name: no separator, and no dot at all, which also shuts
      // out "." and "..".
      if (input.localFolder.find_first_of("./\\") != std::string::npos ||
          input.localFolder.find('\0') != std::string::npos) {
        return notAllowed(input.localFolder + "/" + input.path);
      }
      const fs::path candidate =
          DataLayout::jobFolder(platform::pathFromUtf8(baseFolder), spec.jobId) / platform::pathFromUtf8(input.localFolder) / platform::pathFromUtf8(input.path);
      // The check starts at the jobs folder, so a link anywhere in "<jobId>/<localFolder>/<path>"
      // makes it fail.
      if (isRegularFileBeneath(DataLayout::jobsFolder(platform::pathFromUtf8(baseFolder)),
                               platform::utf8FromPath((platform::pathFromUtf8(std::to_string(spec.jobId)) /
                                                       platform::pathFromUtf8(input.localFolder) /
                                                       platform::pathFromUtf8(input.path))
                                                          .lexically_normal(),
                                                      true))) {
        input.resolvedPath = platform::utf8FromPath(candidate);
        continue;
      }
      // Without a server id there is no copy to download; with one, the step goes on to download
      // it.
      if (input.id == 0) {
        return "The input " + input.path +
               " stayed on the machine that produced it; run this block there (it was not found in " +
               platform::utf8FromPath(candidate) + ").";
      }
    }
    const std::string relative = platform::utf8FromPath(platform::pathFromUtf8(inputTargetPath(input)).lexically_normal(), true);
    // An input that inputTargetPath rejects normalizes to "" and ends here.
    if (relative.empty() || relative == ".") return notAllowed(input.path);
    const fs::path target = platform::pathFromUtf8(taskFolder) / platform::pathFromUtf8(relative);
    // Written below the task folder, never through a link the block may have left there.
    const platform::FolderBeneath task(taskFolder, false);
    // Checked after the normal form, since that is the path actually opened below the task folder.
    if (!platform::isBeneathPath(relative)) return notAllowed(input.path);
    if (const std::string problem = platform::nameProblem(relative); !problem.empty()) {
      return "Cannot download " + input.path + ": " + problem;
    }
    const std::size_t slash = relative.rfind('/');
    std::string error = task.error() ? "cannot write " + taskFolder + ": " + task.error().message()
                                     : makeFolderBeneath(task, relative.substr(0, slash));
    const std::string source = "/jobs/" + std::to_string(spec.jobId) + "/files/" + std::to_string(input.id);
    // The announced size bounds the download (when the server gave one).
    if (error.empty()) {
      // A size of 0 means the server gave none, and the download is then unbounded.
      error = downloadInto(api, source, task, relative,
                           input.sizeBytes > 0 ? std::optional<std::uint64_t>(input.sizeBytes) : std::nullopt);
    }
    if (!error.empty()) return "Cannot download " + input.path + ": " + error;
    input.resolvedPath = platform::utf8FromPath(target);
  }
  return "";
}

}  // namespace tarnix

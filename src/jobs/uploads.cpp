#include "jobs/uploads.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "config/text.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/names.h"
#include "net/api_client.h"
#include "runners/run_context.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

constexpr std::array<const char*, 11> kReadableKinds = {".json", ".txt", ".csv", ".tsv",  ".log", ".md",
                                                        ".yaml", ".yml", ".xml", ".ini", ".toml"};
constexpr std::array<const char*, 14> kMediaKinds = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".glb", ".gltf",
                                                     ".bin", ".obj", ".mtl",  ".stl", ".ply",  ".mp4", ".webm"};

// The whole file when it has at most `limit` bytes; false when it cannot be read or is larger.
bool readSmallFile(platform::FileBeneath& file, std::uint64_t limit, std::string& bytes) {
  if (file.error()) return false;
  bytes = file.readPrefix(static_cast<std::size_t>(limit) + 1);
  return bytes.size() <= limit;  // a file that grew since it was listed is left
}

}  // namespace

std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot));
}

bool isReadableKind(const std::string& extension) {
  return std::find(kReadableKinds.begin(), kReadableKinds.end(), extension) != kReadableKinds.end();
}

bool isSmallUploadKind(const std::string& extension) {
  return isReadableKind(extension) ||
         std::find(kMediaKinds.begin(), kMediaKinds.end(), extension) != kMediaKinds.end();
}

std::vector<OutputFile> uploadOrder(const std::vector<OutputFile>& outputs) {
  std::vector<OutputFile> ordered = outputs;
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const OutputFile& f) { return isReadableKind(lowerExtension(f.path)); });
  return ordered;
}

namespace {

// What became of one result file under the policy "all".
enum class Sending { Sent, Failed, Skipped, Unread };

// Sends one result file whole, read from the task folder without following a link the block may
// have left; a failure is told in the task log.
Sending sendWhole(const JobSpec& spec, const platform::FolderBeneath& task, const std::string& taskFolder,
                  const OutputFile& f, RunContext& context, const ApiClient& api) {
  if (const std::string problem = platform::nameProblem(f.path); !problem.empty()) {
    context.log("system", "Could not send " + f.path + " (" + problem + "); it stays in " + taskFolder);
    return Sending::Failed;
  }
  platform::FileBeneath file(task, f.path);
  if (file.error()) return Sending::Unread;
  if (spec.maxFile > 0 && f.size > spec.maxFile) {
    context.log("system", f.path + " is larger than Tarnix keeps (" + std::to_string(spec.maxFile / 1048576) +
                              " MB): it stays in " + taskFolder);
    return Sending::Skipped;
  }
  const fs::path full = platform::pathFromUtf8(taskFolder) / platform::pathFromUtf8(f.path);
  const std::string outputPath = "/tasks/" + std::to_string(spec.taskId) + "/output?path=";
  const std::string error =
      api.uploadOpenFile(outputPath + net::percentEncode(f.path), file, platform::utf8FromPath(full), {}, spec.chunk);
  if (!error.empty()) {
    context.log("system", "Could not send " + f.path + " (" + error + "); it stays in " + taskFolder);
    return Sending::Failed;
  }
  return Sending::Sent;
}

// Policy "all": every result file, each whole. Returns the files left on this machine.
int sendAll(const JobSpec& spec, const std::string& taskFolder, const std::vector<OutputFile>& files,
            const std::function<bool()>& stopped, RunContext& context, const ApiClient& api) {
  if (files.empty()) return 0;
  std::uint64_t total = 0;
  for (const OutputFile& f : files) total += f.size;
  context.log("system", "Sending " + std::to_string(files.size()) + " result file(s) to Tarnix (" +
                            std::to_string(total / 1048576) + " MB)");
  const platform::FolderBeneath task(taskFolder, false);
  int sent = 0;
  int failed = 0;
  int skipped = 0;
  int unsent = 0;  // not tried because the task was stopped: they stay, so the folder stays
  for (const OutputFile& f : files) {
    if (stopped()) {
      ++unsent;
      continue;
    }
    switch (sendWhole(spec, task, taskFolder, f, context, api)) {
      case Sending::Sent: ++sent; break;
      case Sending::Failed: ++failed; break;
      case Sending::Skipped: ++skipped; break;
      case Sending::Unread: break;
    }
  }
  if (sent > 0) {
    std::string message = std::to_string(sent) + " result file(s) sent to Tarnix";
    if (failed + skipped > 0) message += ", " + std::to_string(failed + skipped) + " left on this machine";
    context.log("system", message);
  }
  return failed + skipped + unsent;
}

// Policy "none": the files stay; the task log says so.
void keepAll(const std::string& taskFolder, const std::vector<OutputFile>& files, RunContext& context) {
  if (files.empty()) return;
  context.log("system", std::to_string(files.size()) + " result file(s) stay on this machine (" + taskFolder +
                            "); Tarnix has their list");
}

// Policy "small": readable and media files of a few MB, bounded in number and bytes. A file that
// could not be sent is told in the process log and in the task log.
void sendSmall(const JobSpec& spec, const std::string& taskFolder, const std::vector<OutputFile>& files,
               const std::function<bool()>& stopped, RunContext& context, const ApiClient& api) {
  const platform::FolderBeneath task(taskFolder, false);
  std::size_t sent = 0;
  std::uint64_t bytesSent = 0;
  std::string bytes;
  for (const OutputFile& f : files) {
    if (sent >= kSmallUploadFiles) break;
    if (stopped()) break;
    if (f.size > kSmallUploadFileBytes || bytesSent + f.size > kSmallUploadTotalBytes) continue;
    if (!isSmallUploadKind(lowerExtension(f.path))) continue;
    platform::FileBeneath file(task, f.path);
    const std::uint64_t room = std::min<std::uint64_t>(kSmallUploadFileBytes, kSmallUploadTotalBytes - bytesSent);
    if (!readSmallFile(file, room, bytes)) continue;
    const ApiResult answer = api.uploadOutput(spec.taskId, f.path, bytes);
    if (!answer.ok()) {
      const std::string message =
          "Could not upload " + f.path + " (" + answer.failureText() + "); it stays in " + taskFolder;
      Log::warn(message);
      context.log("system", message);
      continue;
    }
    ++sent;
    bytesSent += bytes.size();
  }
  if (sent > 0) Log::info("Uploaded " + std::to_string(sent) + " result file(s) to Tarnix");
}

}  // namespace

int uploadResults(const JobSpec& spec, const std::string& taskFolder, const RunResult& run,
                  const std::function<bool()>& stopped, RunContext& context, const ApiClient& api) {
  const std::vector<OutputFile> files = uploadOrder(run.outputs);
  switch (spec.upload) {
    case UploadPolicy::All:
      return sendAll(spec, taskFolder, files, stopped, context, api);
    case UploadPolicy::None:
      keepAll(taskFolder, files, context);
      return 0;
    case UploadPolicy::Small:
      sendSmall(spec, taskFolder, files, stopped, context, api);
      return 0;
  }
  return 0;
}

}  // namespace tarnix

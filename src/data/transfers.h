#pragma once

// Transfers: single files that the platform reads from, writes to or deletes in a shared data
// folder or a task folder of this machine. Each transfer ends with one finish report.
//
// A transfer never reaches outside its folder: after the checks of the path's text, every file
// operation goes through the folder interface of platform/files.h from the folder held open, so
// a symbolic link met on the way (also one put there while the transfer runs) is refused.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnix {
class ApiClient;
}

namespace tarnix::data {

class FolderSizes;

// What a transfer works with besides its request.
struct TransferContext {
  const ApiClient& client;
  const std::atomic<bool>& stop;  // a "get" upload ends early when it is set
  std::string dataFolder;         // the worker's data folder (task folders lie under it)
  FolderSizes& sizes;             // folder limits of "put" and the cache it updates
};

// One element of the poll answer's "transfers"; members that are missing or of another type
// keep their defaults.
struct TransferRequest {
  std::int64_t id = 0;
  std::string op;
  std::string path;
  int folder = 0;
  std::optional<std::string> taskFolder;
  std::int64_t job = 0;
  std::uint64_t size = 0;
};
TransferRequest readTransferRequest(const Json::Value& request);

// Performs the request and sends its finish report. Never throws.
void runTransfer(const TransferContext& context, const Json::Value& request, const std::vector<DataFolder>& folders);

// The file at relativePath in the task folder DATA/jobs/JOB/TASKFOLDER, in lexically normal
// form. Empty, with `error` set, when the job id or folder name is not valid or the path is not
// relative or contains "." or "..".
std::string resolveTaskFile(const std::string& dataFolder, std::int64_t jobId, const std::string& taskFolder,
                            const std::string& relativePath, std::string& error);

}  // namespace tarnix::data

#pragma once

// Self-update: the pieces that replace the worker's own program with a newer one. The run loop's
// side (offers, the update thread, status and restart) is SelfUpdate in self_update.h.

#include <cstdint>
#include <functional>
#include <string>

#include "net/http.h"
#include "platform/service_ops.h"

namespace tarnix {
class ApiClient;
}

namespace tarnix::update {

// Fixed names in the program folder.
inline constexpr const char* kUpdatesFolder = "updates";
inline constexpr const char* kWriteCheckFile = ".tarnix-write-check";
inline constexpr const char* kOldSuffix = ".old";
// The new program is written here beside its target before it replaces it in one rename.
inline constexpr const char* kNewSuffix = ".new";

// The largest program an update downloads: the worker is a few megabytes, some tens with its
// debugging information, so no worker program reaches this; a longer answer is cut off.
inline constexpr std::uint64_t kMaxProgramBytes = std::uint64_t(256) << 20;

// What an update needs to know of this machine and how long and large its steps may be.
struct UpdatePlace {
  std::string programFolder;  // the folder of the program file
  std::string platformTag;    // "linux-x64", ...
  int downloadTimeoutSeconds = 1800;
  int checkTimeoutSeconds = 30;  // the test run of the new program
  std::uint64_t maxProgramBytes = kMaxProgramBytes;
  std::uint64_t keepFreeBytes = net::kKeepFreeBytes;  // free space the download leaves
  // The service that runs the program ("--service-name"), named in the fix for a folder it cannot write.
  std::string serviceName = platform::kDefaultServiceName;

  // The running program's folder and this machine's tag.
  static UpdatePlace system();
  // programFolder / the program's file name; "tarnix-worker.old"; "updates/new-tarnix-worker".
  std::string programFile() const;
  std::string oldFile() const;
  std::string downloadFile() const;
};

// The program file that an update replaces: the running program's folder and file name.
std::string programPath();

// "linux-x64" from ("linux", "x86_64"), "linux-arm64" from ("linux", "arm64"), ...
std::string platformTag(const std::string& osName, const std::string& architecture);
std::string platformTag();

// -1, 0 or 1 as a is older than, the same as or newer than b, part by part at ".": a part that
// is missing or does not read as a number counts as 0.
int compareVersions(const std::string& a, const std::string& b);

// Whether the program folder can be written (so the program can be replaced). When it cannot,
// note says why and how to fix it for the service of the name.
bool selfUpdateCheck(const std::string& programFolder, const std::string& serviceName, std::string& note);

// The last two non-empty lines of a program's output joined by " | ", at most its last 600
// characters.
std::string outputSummary(const std::string& output);

// Replaces target with a copy of newFile so that target always holds a whole program: the copy
// is written beside it, the old program is kept as target + ".old", and one rename puts the
// copy in place. An error text, empty on success; on failure target is unchanged. When stopped
// says so before the rename, nothing is changed and the text is kStoppedText.
[[nodiscard]] std::string putInPlace(const std::string& newFile, const std::string& target,
                       const std::function<bool()>& stopped = {});

// The error of an update that the worker's stop ended.
inline constexpr const char* kStoppedText = "the worker stopped before the update was done: nothing was changed";

// Downloads the offered program, checks its SHA-256, runs it once with "version" and puts it in
// place. progress receives a text at each step. An error text, empty on success.
// The client's stop (ApiClient::stopping) ends every step at once, the download and the test
// run of the new program included; a stopped update runs nothing it downloaded and leaves the
// program as it was (kStoppedText).
[[nodiscard]] std::string performUpdate(const ApiClient& client, const std::string& version, const std::string& binarySha256,
                          const UpdatePlace& place, const std::function<void(const std::string&)>& progress);

// At start: removes the program's ".old" copies (files named like the program and ending in
// ".old"), a half-written new program and the "updates" folder that an earlier update left.
// Other files are left alone. Failures are ignored.
void cleanUpAfterUpdate(const UpdatePlace& place);

}  // namespace tarnix::update

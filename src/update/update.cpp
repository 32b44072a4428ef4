/*
 * Replaces the worker's program with a newer one. performUpdate empties the updates folder,
 * downloads the platform's binary within size and free-space limits, compares its SHA-256, runs it
 * once with "version", and passes it to putInPlace. putInPlace writes a ".new" copy beside the
 * target, keeps the old program as ".old", and swaps the copy in with one replaceProgramFile call.
 * The client's stopping() is checked between steps, and during the test run a watcher thread
 * checks it and cancels the child. cleanUpAfterUpdate removes at the next start what these steps
 * leave behind.
 */
#include "update/update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "config/text.h"
#include "inventory/sha256.h"
#include "net/api_client.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tarnix::update {
namespace {

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::int64_t versionPart(const std::vector<std::string>& parts, std::size_t i) {
  if (i >= parts.size()) return 0;
  // A part that readLeadingInteger cannot read counts as 0, the same as a missing part, so "1.0"
  // and "1" compare equal.
  return readLeadingInteger(parts[i]).value_or(0);
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Copies from to a new file to, written through to the disk, with the given permissions.
std::string writeCopy(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  // replace sets exactly the given mode instead of adding it to whatever copy_file produced.
  fs::permissions(to, mode, fs::perm_options::replace, ec);
  if (ec) return ec.message();
  // Flushed before putInPlace renames it into place.
  if (!platform::syncFile(platform::utf8FromPath(to))) return "cannot flush the file to the disk";
  return {};
}

// The mode of the program being replaced, which its owner may always read, write and run;
// rwxr-xr-x when there is none.
fs::perms programMode(const fs::path& target) {
  std::error_code ec;
  fs::file_status status = fs::status(target, ec);
  if (ec || !fs::exists(status)) {
    return fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec;
  }
  fs::perms mode = status.permissions() & fs::perms::all;
  // Owner rwx is added to the target's bits: a target with mode 0644 gives the new copy 0744.
  return mode | fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
}

// Keeps the program at target as target + ".old": a second name for the same file, or a copy
// where the file system has no hard links. The program stays at target either way.
std::string keepOldProgram(const fs::path& target) {
  const fs::path old = platform::pathFromUtf8(platform::utf8FromPath(target) + kOldSuffix);
  // Any earlier ".old" is removed first, because create_hard_link fails when the name already
  // exists.
  removeQuietly(old);
  std::error_code ec;
  fs::create_hard_link(target, old, ec);
  if (!ec) return {};
  // When linking fails, the program is copied instead; target itself is never moved, so the
  // program stays at its name.
  fs::copy_file(target, old, fs::copy_options::overwrite_existing, ec);
  return ec ? ec.message() : std::string();
}

// Step 2 of an update: a fresh, empty "updates" folder.
std::string freshUpdatesFolder(const UpdatePlace& place) {
  const fs::path folder = platform::pathFromUtf8(place.programFolder) / kUpdatesFolder;
  std::error_code ec;
  // Errors from removing, including a folder that does not exist, are dropped; only the creation
  // decides the result.
  fs::remove_all(folder, ec);
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) return "cannot create " + platform::utf8FromPath(folder) + ": " + ec.message();
  return {};
}

// The download, at most maxProgramBytes and leaving keepFreeBytes free on its volume.
std::string download(const ApiClient& client, const UpdatePlace& place) {
  ApiClient bounded(client);
  // keepFreeBytes is set on a copy of the client, so the caller's client keeps its own limit.
  bounded.keepFreeBytes = place.keepFreeBytes;
  ApiResult result;
  if (bounded.downloadFile("/update/binary?platform=" + place.platformTag, place.downloadFile(),
                           place.downloadTimeoutSeconds, &result, place.maxProgramBytes)) {
    return {};
  }
  // A download ended by the worker's stop reports kStoppedText instead of the transfer error.
  if (client.stopping()) return kStoppedText;
  return "the download failed: " + (result.message.empty() ? result.error : result.message);
}

std::string checkSha256(const std::string& file, const std::string& expected) {
  const std::string actual = lower(sha256File(file));
  // Both digests are lowercased, so the case of the hex digits does not matter; an empty digest is
  // never taken as a match.
  if (!actual.empty() && actual == lower(expected)) return {};
  return "the download does not match its SHA-256 (" + actual.substr(0, 12) + "\u2026): nothing was changed";
}

// Output of the test run kept for the check (a version line is short).
constexpr std::size_t kMaxCheckOutput = std::size_t(1) << 20;

// What a run of the new program printed on its standard output and how it ended.
struct CheckRun {
  platform::ChildResult result;
  std::string output;
};

// Runs the program once with "version", ended at once (with whatever it started) when the
// client stops.
CheckRun runVersion(const std::string& file, int timeoutSeconds, const ApiClient& client) {
  platform::ChildOptions options;
  options.program = file;
  options.arguments = {"version"};
  options.timeoutSeconds = timeoutSeconds;
  CheckRun run;
  std::mutex outputMutex;
  platform::CancelFlag cancel;
  std::atomic<bool> ended{false};
  // Polls every 50 ms and sets cancel once the client stops, so the child is ended without waiting
  // for its timeout.
  std::thread watch([&] {
    while (!ended.load()) {
      if (client.stopping()) cancel.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  run.result = platform::runChild(
      options,
      [&](const std::string& stream, const std::string& line) {
        std::lock_guard<std::mutex> lock(outputMutex);
        // Only stdout lines are kept, and only while the total stays under kMaxCheckOutput (1
        // MiB); later lines are dropped.
        if (stream == "stdout" && run.output.size() + line.size() < kMaxCheckOutput) run.output += line + "\n";
      },
      cancel);
  // Setting ended stops the watcher loop; the join then waits at most about one 50 ms sleep.
  ended.store(true);
  watch.join();
  return run;
}

// Runs the new program once with "version": it must end with 0 and name the offered version.
std::string checkProgram(const std::string& file, const std::string& version, int timeoutSeconds,
                         const ApiClient& client) {
  std::error_code ec;
  // Adds owner read and run rights to the download; a failure here is ignored and later shows up
  // as a program that does not start.
  fs::permissions(platform::pathFromUtf8(file), fs::perms::owner_exec | fs::perms::owner_read, fs::perm_options::add, ec);
  const CheckRun run = runVersion(file, timeoutSeconds, client);
  if (client.stopping()) return kStoppedText;
  // The run counts only if it started and neither timed out nor was canceled. It then needs exit
  // code 0 and the version text anywhere in its stdout: for version 1.5.2, the output "worker
  // 1.5.2" passes.
  const bool ended = run.result.started && !run.result.timedOut && !run.result.canceled;
  if (ended && run.result.exitCode == 0 && run.output.find(version) != std::string::npos) return {};
  std::string error = "the new program does not start or does not say version " + version;
  const std::string summary = outputSummary(run.output);
  if (!summary.empty()) error += ": " + summary;
  return error;
}

}  // namespace

UpdatePlace UpdatePlace::system() {
  UpdatePlace place;
  place.programFolder = WorkerPaths::programFolder();
  place.platformTag = update::platformTag();
  return place;
}

std::string UpdatePlace::programFile() const {
  return platform::utf8FromPath(platform::pathFromUtf8(programFolder) / platform::programFileName());
}

std::string UpdatePlace::oldFile() const { return programFile() + kOldSuffix; }

std::string UpdatePlace::downloadFile() const {
  return platform::utf8FromPath(platform::pathFromUtf8(programFolder) / kUpdatesFolder / ("new-" + platform::programFileName()));
}

std::string programPath() { return UpdatePlace::system().programFile(); }

std::string platformTag(const std::string& osName, const std::string& architecture) {
  // Only x86_64 is renamed; ("linux", "arm64") stays "linux-arm64".
  return osName + "-" + (architecture == "x86_64" ? std::string("x64") : architecture);
}

std::string platformTag() { return platformTag(platform::osName(), platform::architecture()); }

int compareVersions(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = splitAt(a, '.');
  const std::vector<std::string> right = splitAt(b, '.');
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::int64_t x = versionPart(left, i);
    const std::int64_t y = versionPart(right, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool selfUpdateCheck(const std::string& programFolder, const std::string& serviceName, std::string& note) {
  const fs::path probe = platform::pathFromUtf8(programFolder) / kWriteCheckFile;
  bool written = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ok";
    out.close();
    // The probe counts as written only if the stream reports no failure after close.
    written = !out.fail();
  }
  std::error_code ec;
  if (written && fs::exists(probe, ec)) {
    removeQuietly(probe);
    note.clear();
    return true;
  }
  note = "the service cannot write its folder " + programFolder +
         " (installs before worker 0.13 made it read-only): on that computer, " +
         platform::folderWriteAccessFix(programFolder, serviceName);
  return false;
}

std::string outputSummary(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    line = trimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  std::string summary;
  // Starts two lines from the end, or at 0 when there are fewer: the lines a, b, c give "b | c".
  for (std::size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) {
    summary += (summary.empty() ? "" : " | ") + lines[i];
  }
  // Cuts from the front, so the end of the output stays; the limit counts bytes.
  if (summary.size() > 600) summary = summary.substr(summary.size() - 600);
  return summary;
}

std::string putInPlace(const std::string& newFile, const std::string& target, const std::function<bool()>& stopped) {
  // An empty stopped function never reports a stop.
  const auto stopNow = [&] { return stopped && stopped(); };
  std::error_code ec;
  const bool targetExists = fs::exists(platform::pathFromUtf8(target), ec);
  // 1. Nothing to do when the program is already the new one.
  if (targetExists) {
    const std::string current = sha256File(target);
    // An identical digest means there is nothing to replace; an empty digest for the target is not
    // taken as equal.
    if (!current.empty() && current == sha256File(newFile)) return {};
  }
  // 2. The new program, whole and executable, beside the target.
  const fs::path temporary = platform::pathFromUtf8(target + kNewSuffix);
  // The copy gets the target's mode with owner rwx added, or rwxr-xr-x when there is no target
  // yet.
  std::string error = writeCopy(platform::pathFromUtf8(newFile), temporary, programMode(platform::pathFromUtf8(target)));
  if (!error.empty()) {
    removeQuietly(temporary);
    return "cannot write " + platform::utf8FromPath(temporary) + ": " + error;
  }
  if (stopNow()) {
    removeQuietly(temporary);
    return kStoppedText;
  }
  // 3. The old program kept as ".old" while it still answers at the target.
  if (targetExists) {
    error = keepOldProgram(platform::pathFromUtf8(target));
    if (!error.empty()) {
      removeQuietly(temporary);
      return "cannot move " + target + " aside: " + error;
    }
  }
  // 4. One rename replaces the program (the ".old" copy stays until the next start).
  if (stopNow()) {
    removeQuietly(temporary);
    return kStoppedText;
  }
  // target + kNewSuffix is the same path as temporary, written in step 2.
  ec = platform::replaceProgramFile(target + kNewSuffix, target);
  if (ec) {
    removeQuietly(temporary);
    return "cannot write " + target + ": " + ec.message();
  }
  return {};
}

std::string performUpdate(const ApiClient& client, const std::string& version, const std::string& binarySha256,
                          const UpdatePlace& place, const std::function<void(const std::string&)>& progress) {
  // Without a SHA-256 for this platform, nothing is touched; SelfUpdate keeps such an offer, and
  // it fails here.
  if (binarySha256.empty()) {
    return "Tarnix offers no ready-made worker " + version + " for " + place.platformTag + " yet";
  }
  std::string error = freshUpdatesFolder(place);
  if (!error.empty()) return error;
  const auto stopped = [&client] { return client.stopping(); };
  progress("Downloading worker " + version);
  error = download(client, place);
  if (error.empty()) error = checkSha256(place.downloadFile(), binarySha256);
  // A stop that came during the checksum is caught here, so the downloaded file is not run after
  // the worker stopped.
  if (error.empty() && stopped()) error = kStoppedText;
  if (!error.empty()) return error;
  progress("Checking worker " + version);
  // The test runs the file in the updates folder; putInPlace then copies that same file to the
  // target.
  error = checkProgram(place.downloadFile(), version, place.checkTimeoutSeconds, client);
  if (!error.empty()) return error;
  progress("Putting worker " + version + " in place");
  return putInPlace(place.downloadFile(), place.programFile(), stopped);
}

void cleanUpAfterUpdate(const UpdatePlace& place) {
  const fs::path folder = platform::pathFromUtf8(place.programFolder);
  removeQuietly(platform::pathFromUtf8(place.oldFile()));
  removeQuietly(platform::pathFromUtf8(place.programFile() + kNewSuffix));
  // Only the program's own set-aside copies: the folder may hold other programs' files.
  const std::string prefix = platform::programFileName();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::utf8FromPath(it->path().filename());
    std::error_code inner;
    // The name must start with the program file name, and the extension must be exactly ".old":
    // with program file P, "P.old" matches, while "P.old.txt" and "other.old" do not.
    if (name.rfind(prefix, 0) == 0 && it->path().extension() == kOldSuffix && it->is_regular_file(inner)) {
      removeQuietly(it->path());
    }
  }
  // ec may still hold the iteration's error here; remove_all overwrites it, and its own result is
  // ignored as well.
  fs::remove_all(folder / kUpdatesFolder, ec);
}

}  // namespace tarnix::update

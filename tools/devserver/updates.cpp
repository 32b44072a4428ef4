/*
 * Prepares the worker program offered as an update and serves it to workers. The constructor takes
 * a program file, one release archive or a folder of release archives; the program inside an
 * archive is taken out with python3, and its bytes and SHA-256 are kept. announce adds the
 * version, hash and size to an answer under the offered platform. binary serves the bytes only to
 * a request for that platform. The Impl members print changes in what workers report of their
 * updates, and check authorisation before a download.
 */
#include "devserver/updates.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "devserver/server_state.h"
#include "platform/process.h"
#include "update/update.h"

namespace tarnix::devserver {

namespace {

namespace fs = std::filesystem;

// The release archives of make dist: name ending, platform tag, the program's name inside.
struct ReleaseKind {
  const char* suffix;
  const char* platform;
  const char* program;
};
// An archive is recognised only by its name ending; the kind then fixes the platform tag and the
// program's file name.
constexpr ReleaseKind kReleaseKinds[] = {{"-linux-x86_64.tar.gz", "linux-x64", "tarnix-worker"},
                                         {"-windows-x86_64.zip", "windows-x64", "tarnix-worker.exe"}};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const ReleaseKind* releaseKindOf(const std::string& name) {
  for (const ReleaseKind& kind : kReleaseKinds) {
    if (endsWith(name, kind.suffix)) return &kind;
  }
  return nullptr;
}

// A folder of release archives: the one for the platform (empty: this machine's).
std::string archiveInFolder(const std::string& folder, const std::string& platform) {
  const std::string wanted = platform.empty() ? update::platformTag() : platform;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const ReleaseKind* kind = releaseKindOf(entry.path().filename().string());
    if (kind != nullptr && wanted == kind->platform) return entry.path().string();
  }
  throw std::runtime_error("No release archive for " + wanted + " in " + folder + ".");
}

// The program file a release archive holds (FOLDER/PROGRAM, the only one), taken out with
// python3's tarfile or zipfile into a temporary file that is read and removed.
std::string programOfArchive(const std::string& archive, const ReleaseKind& kind) {
  // The script takes only a member exactly one folder deep, "FOLDER/PROGRAM". When there are none
  // or several, it exits with 3 and the caller throws.
  static const char* const kTakeOut =
      "import sys, tarfile, zipfile\n"
      "archive, program, out = sys.argv[1:]\n"
      "if archive.endswith('.zip'):\n"
      "    z = zipfile.ZipFile(archive)\n"
      "    names = [n for n in z.namelist() if n.count('/') == 1 and n.endswith('/' + program)]\n"
      "    data = z.read(names[0]) if len(names) == 1 else None\n"
      "else:\n"
      "    t = tarfile.open(archive)\n"
      "    members = [m for m in t.getmembers() if m.isfile() and m.name.count('/') == 1 and m.name.endswith('/' + program)]\n"
      "    data = t.extractfile(members[0]).read() if len(members) == 1 else None\n"
      "if data is None: sys.exit(3)\n"
      "open(out, 'wb').write(data)\n";
  // The temporary name carries the process id. It is removed whether or not the take-out worked.
  const std::string out =
      (fs::temp_directory_path() / ("tarnix-devserver-offer-" + std::to_string(::getpid()))).string();
  const auto taken = platform::captureCommand("python3", {"-c", kTakeOut, archive, kind.program, out}, 60);
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(out, ec);
  // An empty program counts as a failure as well.
  if (!taken || taken->exitStatus != 0 || bytes.empty()) {
    throw std::runtime_error("Cannot take the program " + std::string(kind.program) + " out of " + archive + ".");
  }
  return bytes;
}

}  // namespace

// Without an offer, nothing is set. A folder takes the archive for the requested platform, or for
// this machine's when none is given. An archive name such as "...-windows-x86_64.zip" sets the
// platform to windows-x64 unless one was given. Any other path is read as the program itself.
UpdateOffers::UpdateOffers(const std::optional<OfferedUpdate>& offered) {
  if (!offered) return;
  offered_ = *offered;
  if (offered_.version.empty()) throw std::runtime_error("The offered update needs a version.");
  // A folder of release archives or one archive stands for the program it holds; an archive
  // names its platform.
  std::error_code ec;
  std::string archive;
  if (fs::is_directory(offered_.programFile, ec)) {
    archive = archiveInFolder(offered_.programFile, offered_.platform);
  } else if (releaseKindOf(offered_.programFile) != nullptr) {
    archive = offered_.programFile;
  }
  if (!archive.empty()) {
    // Both branches above yield a name that matches a kind, so the lookup is not null here.
    const ReleaseKind& kind = *releaseKindOf(archive);
    if (offered_.platform.empty()) offered_.platform = kind.platform;
    offer(programOfArchive(archive, kind));
    offered_.programFile = archive;
    return;
  }
  if (offered_.platform.empty()) offered_.platform = update::platformTag();
  // Opened at the end so that tellg gives the size. A file that cannot be read, or an empty one,
  // throws below.
  std::ifstream in(offered_.programFile, std::ios::binary | std::ios::ate);
  std::string bytes;
  if (in) {
    bytes.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (!in || bytes.empty()) {
    throw std::runtime_error("Cannot read the program to offer, " + offered_.programFile + ".");
  }
  offer(std::move(bytes));
}

void UpdateOffers::offer(std::string bytes) {
  // The hash is taken before the move, which leaves `bytes` empty.
  sha256_ = sha256Hex(bytes);
  bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

void UpdateOffers::announce(Json::Value& answer) const {
  if (!offering()) return;
  // Adds, for example, update.version and update.binary["linux-x64"].sha256 and .size to the
  // answer.
  Json::Value& update = answer["update"];
  update["version"] = offered_.version;
  Json::Value& entry = update["binary"][offered_.platform];
  entry["sha256"] = sha256_;
  entry["size"] = Json::UInt64(bytes_->size());
}

fake::Reply UpdateOffers::binary(const fake::Request& request) const {
  if (!offering() || request.param("platform") != offered_.platform) {
    return fake::Reply::error(404, "no_binary", "No worker program is offered for " + request.param("platform") + ".");
  }
  return fake::Reply::text(200, *bytes_, "application/octet-stream");
}

// Reads through bytes_, so it needs an offer to have been made.
std::string UpdateOffers::description() const {
  return "worker " + offered_.version + " (" + offered_.platform + ", " + std::to_string(bytes_->size()) +
         " bytes, SHA-256 " + sha256_ + ")";
}

// ---- what workers report of their updates, and the download ----

void DevServer::Impl::showUpdate(Worker& w, const Json::Value& body) {
  const Json::Value& update = body["update"];
  std::string shown;
  if (update.isObject() && update["state"].isString() && update["message"].isString()) {
    shown = update["state"].asString() + ": " + update["message"].asString();
  }
  // Nothing is printed while the report stays the same. A report that stops carrying an update is
  // recorded silently, so a later report of the same update prints again.
  if (shown == w.updateShown) return;
  w.updateShown = shown;
  if (!shown.empty()) say("Worker " + std::to_string(w.id) + " update " + shown);
}

Reply DevServer::Impl::updateBinary(const Request& r) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Worker* w = authorised(r);
    if (!w) return unauthorised();
    say("Worker " + std::to_string(w->id) + " downloads the update for " + r.param("platform"));
  }
  return updates->binary(r);
}

}  // namespace tarnix::devserver

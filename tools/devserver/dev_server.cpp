/*
 * Holds the development server's shared helpers and the DevServer object. The constructor prepares
 * a private state folder, settles the settings and the pairing code, and loads workers and jobs,
 * resuming saved jobs or adding new ones. It then starts the platform listener, registers the
 * worker API routes, starts the data and scan areas and writes the address, CA file and pairing
 * code to devserver.json. The query methods at the end read the shared job and task state under
 * the server mutex. The free helpers cover timestamps, atomic file writes, random tokens and
 * codes, hashing, and strict parsing of ids and relative paths.
 */
#include "devserver/dev_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/json.h"
#include "devserver/server_state.h"
#include "fakeplatform/fake_platform.h"
#include "tarnix/build_constants.h"

namespace tarnix::devserver {
namespace {

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // RAND_bytes takes an int count, and its failure throws instead of returning unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return bytes;
}

// The settings used when the options carry none.
Json::Value defaultSettings() {
  Json::Value s(Json::objectValue);
  s["version"] = 1;
  s["presets"] = Json::Value(Json::arrayValue);
  s["presets"].append("gpu-benchmark");
  s["presets"].append("sweep-demo");
  s["slots"] = 2;
  return s;
}

}  // namespace

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC without a shared static buffer, which matches the trailing Z of the format.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void writeFileAtomic(const fs::path& path, const std::string& text, bool privateFile) {
  fs::create_directories(path.parent_path());
  // Writing to PATH.tmp and then renaming it over PATH means a reader sees either the old file or
  // the whole new one.
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out << text;
    // flush reports write errors before the rename; the stream closes at the end of this block.
    if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
  }
  // Permissions are narrowed while the file still has its temporary name, so the final name never
  // carries wider ones.
  if (privateFile) ::chmod(temp.c_str(), 0600);
  fs::rename(temp, path);
}

void appendLine(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

bool readJsonFile(const fs::path& path, Json::Value& out) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives false; otherwise the result is whatever parseJson returns.
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseJson(text, out);
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Using <= keeps empty parts: "a//b" gives a, "", b; "a/" gives a and ""; an empty string gives
  // one empty part.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string newToken() {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token = build::kTokenPrefix;
  // Each of the 43 random bytes picks one of the 64 characters by its low six bits, appended after
  // the build's token prefix.
  for (unsigned char b : randomBytes(43)) token += kAlphabet[b & 63];
  return token;
}

std::string newPairingCode() {
  static const std::string kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 characters
  std::string code;
  // The code has 8 characters from a 32-character alphabet; since 256 is a multiple of 32, b % 32
  // picks every character equally often.
  for (unsigned char b : randomBytes(8)) code += kAlphabet[b % kAlphabet.size()];
  return code;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first, so a 32-byte SHA-256
  // digest gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::uint64_t> decimalNumber(const std::string& text, std::size_t maxDigits) {
  // Only plain digits are accepted, with no sign, spaces or empty text and at most maxDigits
  // digits: "007" gives 7 and "7a" gives nothing.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

IdAndAction idAndAction(const std::string& path, const std::string& prefix) {
  // The path must start with prefix. The rest splits at its first slash: "12/finish" gives id 12
  // and action "finish", "12" gives an empty action, and an id of more than six digits leaves the
  // id empty.
  const std::string rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  IdAndAction parts;
  if (const auto id = decimalNumber(rest.substr(0, slash), 6)) parts.id = static_cast<int>(*id);
  if (slash != std::string::npos) parts.action = rest.substr(slash + 1);
  return parts;
}

bool isSafeRelativePath(const std::string& path) {
  // Empty paths, paths over 1024 bytes and absolute paths are refused.
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  for (unsigned char c : path) {
    // Control characters, DEL, backslashes and colons are refused anywhere in the path.
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  for (const std::string& part : splitPath(path)) {
    // Every slash-separated part must be a real name, so "a//b", "a/", "./a" and "a/../b" all
    // fail.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// ---- the server itself ----

void DevServer::Impl::say(const std::string& line) const {
  // A print callback replaces stdout; when stdout is used, each line is flushed so it shows at
  // once.
  if (options.print) {
    options.print(line);
  } else {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
}

std::string DevServer::Impl::label(const Task& t) const {
  std::string text = "job " + std::to_string(t.jobId);
  // Combine tasks are labelled without numbers, and other tasks show a 1-based index, so index 0
  // of 3 in job 4 gives "job 4 task 1/3".
  if (t.kind == "combine") return text + " combine";
  return text + " task " + std::to_string(t.index + 1) + "/" + std::to_string(t.count);
}

Reply DevServer::Impl::fallback(const Request& r) {
  // Under the API prefix, an unpaired caller gets 401 instead of 404; any other path always gets
  // 404.
  if (r.path.rfind(kApi + "/", 0) == 0) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!authorised(r)) return unauthorised();
  }
  return Reply::error(404, "not_found", "No route for " + r.method + " " + r.path + ".");
}

// Unlike the data area's route, this wrapper does not check authorisation itself.
fake::Handler DevServer::Impl::route(Reply (Impl::*member)(const Request&)) {
  return [this, member](const Request& r) {
    server->clearRequests();
    try {
      return (this->*member)(r);
    } catch (const std::exception& e) {
      say(std::string("Error while answering ") + r.method + " " + r.path + ": " + e.what());
      return Reply::error(500, "server_error", e.what());
    }
  };
}

DevServer::DevServer(DevServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  if (d.options.stateFolder.empty()) throw std::runtime_error("The development server needs a state folder.");
  fs::create_directories(d.options.stateFolder);
  // canonical needs the folder to exist, which is why it runs after create_directories; 0700
  // limits the folder to its owner.
  d.state = fs::canonical(d.options.stateFolder);
  ::chmod(d.state.c_str(), 0700);
  fs::create_directories(d.state / "jobs");
  d.settings = d.options.settings ? *d.options.settings : defaultSettings();
  if (!d.settings.isObject()) throw std::runtime_error("The settings must be a JSON object.");
  // A missing or non-integer version is replaced by 1.
  if (!d.settings["version"].isIntegral()) d.settings["version"] = 1;
  addDataFolders(d.settings, d.options.data);

  std::string code = d.options.pairingCode.empty() ? newPairingCode() : d.options.pairingCode;
  std::string normal;
  // Dashes and spaces are dropped and letters are upper-cased, so "abcd-efgh" is stored as
  // ABCDEFGH; pairingCode puts the dash back for display.
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    normal += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (normal.empty()) throw std::runtime_error("The pairing code is empty.");
  d.code = normal;

  d.updates = std::make_unique<UpdateOffers>(d.options.update);
  d.loadWorkers();
  // With resume set, saved jobs are loaded; when resume is off or loadJobs returns false, fresh
  // jobs are added instead.
  if (!d.options.resume || !d.loadJobs()) d.addJobs();

  fake::FakePlatform::Options serverOptions;
  serverOptions.folder = (d.state / "server").string();
  serverOptions.recordBodyLimit = 0;
  serverOptions.port = d.options.port;
  serverOptions.keepAliveSeconds = d.options.keepAliveSeconds;
  fs::create_directories(serverOptions.folder);
  d.server = std::make_unique<fake::FakePlatform>(serverOptions);
  // A port of 0 or less means the listener did not start.
  if (d.server->port() <= 0) throw std::runtime_error("Cannot listen on 127.0.0.1:" + std::to_string(d.options.port));

  d.server->on("GET", kApi + "/ping", d.route(&Impl::ping));
  d.server->on("POST", kApi + "/pair", d.route(&Impl::pair));
  d.server->on("POST", kApi + "/inventory", d.route(&Impl::inventory));
  d.server->on("POST", kApi + "/heartbeat", d.route(&Impl::heartbeat));
  d.server->on("POST", kApi + "/unpair", d.route(&Impl::unpair));
  d.server->on("POST", kApi + "/jobs/claim", d.route(&Impl::claim));
  d.server->onPrefix("POST", kApi + "/tasks/", d.route(&Impl::taskRequest));
  d.server->onPrefix("GET", kApi + "/jobs/", d.route(&Impl::fileRequest));
  d.server->on("GET", kApi + "/update/binary", d.route(&Impl::updateBinary));
  // Every request that no route matches goes to fallback.
  d.server->setDefault(d.route(&Impl::fallback));
  // The data area registers its routes on the server, so it must start after the server is
  // created.
  d.startDataArea();
  d.startScanArea();

  Json::Value info(Json::objectValue);
  info["address"] = address();
  info["ca_file"] = caFile();
  info["pairing_code"] = pairingCode();
  // devserver.json is written as a private file because it holds the pairing code.
  writeFileAtomic(d.state / "devserver.json", toPrettyJson(info) + "\n", true);
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  // The check skips stopping when no server was created.
  if (impl_->server) impl_->server->stop();
}

std::string DevServer::address() const { return impl_->server->baseUrl(); }

std::string DevServer::stateFolder() const { return impl_->state.string(); }

std::string DevServer::caFile() const { return impl_->server->caFile(); }

std::string DevServer::offeredUpdate() const {
  return impl_->updates && impl_->updates->offering() ? impl_->updates->description() : std::string();
}

std::size_t DevServer::acceptedConnections() const { return impl_->server->acceptedConnections(); }

std::string DevServer::pairingCode() const {
  const std::string& c = impl_->code;
  // Only an 8-character code gets a dash in the middle; codes of other lengths are shown as
  // stored.
  return c.size() == 8 ? c.substr(0, 4) + "-" + c.substr(4) : c;
}

bool DevServer::allJobsDone() const {
  // Queued transfers and scans must finish too; they are checked before the server mutex is taken.
  if (impl_->data && !impl_->data->allTransfersFinished()) return false;
  if (impl_->scans && !impl_->scans->allScansFinished()) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& [id, job] : impl_->jobs) {
    if (!impl_->jobDone(job)) return false;
  }
  return true;
}

bool DevServer::anyTaskFailed() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& [id, t] : impl_->tasks) {
    // Only finished tasks count, and a finished task with any status other than "succeeded" is a
    // failure.
    if (t.state == "finished" && t.status != "succeeded") return true;
  }
  return false;
}

std::vector<std::string> DevServer::resultFiles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, job] : impl_->jobs) {
    // Result files are gathered job by job, in the jobs map's order.
    for (const std::string& f : impl_->jobResultFiles(job)) out.push_back(f);
  }
  return out;
}

}  // namespace tarnix::devserver

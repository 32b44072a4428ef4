#include "net/connections.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/utf8_path.h"

namespace tarnix::net {
namespace {

constexpr std::size_t kIdlePerKey = 8;  // idle shares kept for one server
constexpr std::size_t kKeys = 4;        // servers (or CA bundles) remembered at once

// One libcurl share with a lock per kind of data it holds, and (one share of each server) the
// easy handle lent with it.
struct Share {
  CURLSH* handle = nullptr;
  CURL* easy = nullptr;  // made when the share is lent and its server has none yet
  std::uint64_t generation = 0;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Share() {
    // The easy handle first: a share still in use by a handle cannot be cleaned up.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

void lockData(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Share*>(user)->locks[data].lock();
}

void unlockData(CURL*, curl_lock_data data, void* user) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Share*>(user)->locks[data].unlock();
}

std::unique_ptr<Share> makeShare(std::uint64_t generation) {
  auto share = std::make_unique<Share>();
  share->generation = generation;
  share->handle = curl_share_init();
  if (share->handle == nullptr) return nullptr;
  const bool ok = curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, lockData) == CURLSHE_OK &&
                  curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, unlockData) == CURLSHE_OK &&
                  curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK &&
                  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  return ok ? std::move(share) : nullptr;
}

// "scheme://host:port" of a URL; empty when it cannot be read.
std::string origin(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string text;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      text = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return text;
}

// The CA bundle as a connection sees it: its path and the size and time of change of the file.
std::string bundleIdentity(const std::string& caBundle) {
  if (caBundle.empty()) return "system";
  std::error_code failed;
  const auto size = std::filesystem::file_size(platform::pathFromUtf8(caBundle), failed);
  if (failed) return caBundle + "|missing";
  const auto changed = std::filesystem::last_write_time(platform::pathFromUtf8(caBundle), failed);
  if (failed) return caBundle + "|missing";
  return caBundle + "|" + std::to_string(size) + "|" +
         std::to_string(changed.time_since_epoch().count());
}

class Pool {
 public:
  // An idle share of `key` (made when there is none) and its easy handle; null when no share
  // could be made.
  Share* borrow(const std::string& key) {
    std::vector<std::unique_ptr<Share>> retired;
    std::lock_guard<std::mutex> lock(mutex_);
    Idle& idle = idle_[key];
    idle.lastUse = ++clock_;
    retireOldKeys(key, retired);
    Share* share = lendIdle(idle);
    if (share == nullptr) {
      std::unique_ptr<Share> made = makeShare(generation_);
      if (!made) return nullptr;
      share = made.get();
      all_[made->handle] = std::move(made);
    }
    // One easy handle per server: it holds the loaded CA certificates and a descriptor pair of
    // its own, so the shares of concurrent requests beyond the first make theirs per request.
    if (share->easy == nullptr && !idle.easyMade) {
      share->easy = curl_easy_init();
      idle.easyMade = share->easy != nullptr;
    }
    return share;
  }

  void giveBack(const std::string& key, CURLSH* handle) {
    std::unique_ptr<Share> retired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = all_.find(handle);
      if (found == all_.end()) return;
      auto entry = idle_.find(key);
      const bool keep = found->second->generation == generation_ && entry != idle_.end() &&
                        entry->second.shares.size() < kIdlePerKey;
      if (keep) {
        entry->second.shares.push_back(found->second.get());
        return;
      }
      if (entry != idle_.end() && found->second->easy != nullptr) entry->second.easyMade = false;
      retired = std::move(found->second);
      all_.erase(found);
    }
  }

  void closeAll() {
    std::vector<std::unique_ptr<Share>> retired;
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    for (auto& [key, idle] : idle_) takeIdle(idle, retired);
    idle_.clear();
  }

 private:
  struct Idle {
    std::vector<Share*> shares;  // the most recently used last
    std::uint64_t lastUse = 0;
    bool easyMade = false;  // a share of this server has the easy handle
  };

  // The idle share with the easy handle, else the most recently used one; null when none is idle.
  static Share* lendIdle(Idle& idle) {
    if (idle.shares.empty()) return nullptr;
    auto chosen = std::find_if(idle.shares.rbegin(), idle.shares.rend(), [](Share* s) { return s->easy != nullptr; });
    Share* share = chosen != idle.shares.rend() ? *chosen : idle.shares.back();
    idle.shares.erase(chosen != idle.shares.rend() ? std::next(chosen).base() : idle.shares.end() - 1);
    return share;
  }

  void takeIdle(Idle& idle, std::vector<std::unique_ptr<Share>>& retired) {
    for (Share* share : idle.shares) {
      auto found = all_.find(share->handle);
      retired.push_back(std::move(found->second));
      all_.erase(found);
    }
    idle.shares.clear();
  }

  // Forgets the least recently used servers beyond kKeys.
  void retireOldKeys(const std::string& current, std::vector<std::unique_ptr<Share>>& retired) {
    while (idle_.size() > kKeys) {
      auto oldest = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->first == current) continue;
        if (oldest == idle_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      if (oldest == idle_.end()) return;
      takeIdle(oldest->second, retired);
      idle_.erase(oldest);
    }
  }

  std::mutex mutex_;
  std::map<CURLSH*, std::unique_ptr<Share>> all_;
  std::map<std::string, Idle> idle_;
  std::uint64_t clock_ = 0;
  std::uint64_t generation_ = 0;
};

// Never destroyed: shares may still be lent out while the process ends.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

std::atomic<bool> reuseConnections{true};

}  // namespace

ShareLease::~ShareLease() { giveBack(); }

ShareLease::ShareLease(ShareLease&& other) noexcept
    : key_(std::move(other.key_)), share_(other.share_), easy_(other.easy_) {
  other.share_ = nullptr;
  other.easy_ = nullptr;
}

ShareLease& ShareLease::operator=(ShareLease&& other) noexcept {
  if (this != &other) {
    giveBack();
    key_ = std::move(other.key_);
    share_ = other.share_;
    easy_ = other.easy_;
    other.share_ = nullptr;
    other.easy_ = nullptr;
  }
  return *this;
}

void ShareLease::giveBack() {
  if (share_ == nullptr) return;
  // The options of the request that used it (pointers into its buffers among them) go; the
  // share, the loaded CA certificates and the connections stay.
  if (easy_ != nullptr) curl_easy_reset(easy_);
  pool().giveBack(key_, share_);
  share_ = nullptr;
  easy_ = nullptr;
}

ShareLease borrowShare(const std::string& url, const std::string& caBundle) {
  if (!reuseConnections.load()) return {};
  const std::string server = origin(url);
  if (server.empty()) return {};
  std::string key = server + "\n" + bundleIdentity(caBundle);
  Share* share = pool().borrow(key);
  if (share == nullptr) return {};
  return ShareLease(std::move(key), share->handle, share->easy);
}

void closeConnections() { pool().closeAll(); }

void setConnectionReuse(bool on) {
  reuseConnections.store(on);
  if (!on) closeConnections();
}

}  // namespace tarnix::net

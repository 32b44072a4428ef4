#include "net/free_space.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/http.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tarnix::net {

// One live claim: the bytes its download may write in all, and how many it has written (updated
// by the download's thread at every write, read by the others under the registry's lock).
struct SpaceClaim::Entry {
  std::uint64_t device = 0;
  std::uint64_t claimed = 0;
  std::atomic<std::uint64_t> written{0};
};

namespace {

struct Registry {
  std::mutex mutex;
  std::list<SpaceClaim::Entry> claims;
  FreeSpaceQuery query;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::optional<std::uint64_t> systemFreeSpace(const std::string& folder) {
  const auto space = platform::diskSpace(folder);
  if (!space) return std::nullopt;
  return space->available;
}

// The volume a folder lies on (0 when it cannot be told: such claims count against each other).
std::uint64_t volumeOf(const std::string& folder) {
  const platform::FolderBeneath open(folder);
  platform::FileIdentity identity;
  return open.identity(identity) ? 0 : identity.device;
}

std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

void setFreeSpaceQuery(FreeSpaceQuery query) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.query = std::move(query);
}

SpaceClaim::SpaceClaim(const std::string& folder, std::uint64_t keepFree, std::uint64_t announced)
    : folder_(folder.empty() ? std::string(".") : folder), keepFree_(keepFree), announced_(announced) {
  Registry& r = registry();
  const std::uint64_t device = volumeOf(folder_);
  std::lock_guard<std::mutex> lock(r.mutex);
  r.claims.emplace_back();
  entry_ = std::prev(r.claims.end());
  entry_->device = device;
  registered_ = true;
  const std::uint64_t claimed = announced_ > 0 ? announced_ : kUnannouncedWindow;
  if (!fits(claimed, 0)) return;
  entry_->claimed = claimed;
  checkedUpTo_ = announced_ > 0 ? std::min(announced_, kAnnouncedRecheck) : claimed;
}

SpaceClaim::~SpaceClaim() {
  if (!registered_) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.claims.erase(entry_);
}

bool SpaceClaim::mayWrite(std::uint64_t length) {
  if (!error_.empty()) return false;
  const std::uint64_t after = written_ + length;
  if (after > checkedUpTo_) {
    // A new look: the announced size (or what is written past it), else the next window.
    const std::uint64_t claimed = announced_ > 0 ? std::max(announced_, after) : addCapped(after, kUnannouncedWindow);
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!fits(claimed, written_)) return false;
    entry_->claimed = claimed;
    checkedUpTo_ = announced_ > 0 && after < announced_ ? std::min(announced_, after + kAnnouncedRecheck) : claimed;
  }
  written_ = after;
  entry_->written.store(after, std::memory_order_relaxed);
  return true;
}

bool SpaceClaim::fits(std::uint64_t claimed, std::uint64_t written) {
  Registry& r = registry();
  const std::optional<std::uint64_t> available = r.query ? r.query(folder_) : systemFreeSpace(folder_);
  if (!available) return true;
  // What the other downloads on this volume still have to write, and this one.
  std::uint64_t needed = addCapped(keepFree_, claimed - std::min(claimed, written));
  for (const Entry& other : r.claims) {
    if (&other == &*entry_ || other.device != entry_->device) continue;
    const std::uint64_t done = other.written.load(std::memory_order_relaxed);
    needed = addCapped(needed, other.claimed - std::min(other.claimed, done));
  }
  if (*available >= needed) return true;
  error_ = notEnoughSpace(keepFree_);
  return false;
}

}  // namespace tarnix::net

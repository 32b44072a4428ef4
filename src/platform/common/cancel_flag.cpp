#include "platform/cancel_flag.h"

#include <algorithm>

namespace tarnix::platform {

void CancelFlag::store(bool value) {
  set_.store(value);
  if (!value) return;
  // Under the lock, so that no watch ends (and no wait closes what its wake-up writes to) while
  // it is being woken.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, wake] : wakes_) wake();
}

CancelFlag::Watch::Watch(const CancelFlag& flag, std::function<void()> wake) : flag_(flag) {
  std::lock_guard<std::mutex> lock(flag_.mutex_);
  id_ = flag_.nextId_++;
  flag_.wakes_.emplace_back(id_, std::move(wake));
}

CancelFlag::Watch::~Watch() {
  std::lock_guard<std::mutex> lock(flag_.mutex_);
  std::erase_if(flag_.wakes_, [this](const auto& entry) { return entry.first == id_; });
}

}  // namespace tarnix::platform

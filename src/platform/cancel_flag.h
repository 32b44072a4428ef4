#pragma once

// A task's cancel: set from any thread (the dashboard's cancel, the worker's stop), read by the
// task's steps, and watched by a running program's wait, which it wakes at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnix::platform {

class CancelFlag {
 public:
  CancelFlag() = default;
  explicit CancelFlag(bool set) : set_(set) {}
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  bool load() const noexcept { return set_.load(); }
  // Setting it calls the wake-up of every watch, on the setting thread.
  void store(bool value);
  CancelFlag& operator=(bool value) {
    store(value);
    return *this;
  }

  // While it lives, `wake` is called each time the flag is set. A wait registers its watch
  // before it first reads the flag, so a cancel in between is not lost.
  class Watch {
   public:
    Watch(const CancelFlag& flag, std::function<void()> wake);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    const CancelFlag& flag_;
    std::uint64_t id_;
  };

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  mutable std::uint64_t nextId_ = 0;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes_;
};

}  // namespace tarnix::platform

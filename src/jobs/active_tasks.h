#pragma once

// The task ids and task folders that the executors of this process are using. Two claimed
// tasks with the same id or the same folder (same job, index and attempt) must never run at
// once: the second would empty the first one's folder under it.

#include <cstdint>
#include <string>

namespace tarnix {

class ActiveTaskClaim {
 public:
  // Claims the id and the folder for the life of the object, unless either is in use already.
  ActiveTaskClaim(std::int64_t taskId, std::string folder);
  ~ActiveTaskClaim();
  ActiveTaskClaim(const ActiveTaskClaim&) = delete;
  ActiveTaskClaim& operator=(const ActiveTaskClaim&) = delete;

  bool held() const { return held_; }
  // Why the claim failed: "task 812 is already running" or "the task folder ... is in use".
  const std::string& conflict() const { return conflict_; }
  // True when the same task id runs already (the server handed out one task twice).
  bool sameTask() const { return sameTask_; }

 private:
  std::int64_t taskId_;
  std::string folder_;
  bool held_ = false;
  bool sameTask_ = false;
  std::string conflict_;
};

}  // namespace tarnix

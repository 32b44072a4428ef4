/*
 * Keeps one process-wide set of claimed task ids and one of claimed folders behind a single mutex.
 * A claim inserts both only when neither is present, and its destructor removes both.
 */
#include "jobs/active_tasks.h"

#include <mutex>
#include <set>

namespace tarnix {
namespace {

struct ActiveTasks {
  std::mutex mutex;
  std::set<std::int64_t> ids;
  std::set<std::string> folders;
};

ActiveTasks& active() {
  static ActiveTasks* const tasks = new ActiveTasks();  // executors may still end during exit
  return *tasks;
}

}  // namespace

ActiveTaskClaim::ActiveTaskClaim(std::int64_t taskId, std::string folder)
    : taskId_(taskId), folder_(std::move(folder)) {
  ActiveTasks& tasks = active();
  std::lock_guard<std::mutex> lock(tasks.mutex);
  // The id is checked first, so a duplicate id reports sameTask even when the folder also clashes.
  if (tasks.ids.count(taskId_) > 0) {
    sameTask_ = true;
    conflict_ = "task " + std::to_string(taskId_) + " is already running on this worker";
    return;
  }
  if (tasks.folders.count(folder_) > 0) {
    conflict_ = "the task folder " + folder_ + " is in use by another task of this worker";
    return;
  }
  tasks.ids.insert(taskId_);
  tasks.folders.insert(folder_);
  held_ = true;
}

ActiveTaskClaim::~ActiveTaskClaim() {
  // A failed claim inserted nothing, so it must not erase entries that another claim holds.
  if (!held_) return;
  ActiveTasks& tasks = active();
  std::lock_guard<std::mutex> lock(tasks.mutex);
  tasks.ids.erase(taskId_);
  tasks.folders.erase(folder_);
}

}  // namespace tarnix

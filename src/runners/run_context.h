#pragma once

// What a runner and the task output line protocol see of a running task: the
// reporter of the task implements it.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/cancel_flag.h"

namespace tarnix {

class RunContext {
 public:
  virtual ~RunContext() = default;

  // One log line; stream "stdout", "stderr" or "system" (the worker's own messages).
  virtual void log(const std::string& stream, const std::string& line) = 0;
  // Progress in percent (0..100) and a note.
  virtual void progress(std::int32_t percent, const std::string& note) = 0;
  // The task's program has started to work.
  virtual void running() = 0;
  // The task's cancel flag.
  virtual const platform::CancelFlag& cancelFlag() const = 0;
  // The task folder (UTF-8).
  virtual std::string taskFolder() const = 0;
  // The base data folder (UTF-8).
  virtual std::string dataRoot() const = 0;
  // One telemetry item as JSON text; false when it is not a JSON object (nothing kept).
  virtual bool telemetry(const std::string& json) = 0;
};

}  // namespace tarnix

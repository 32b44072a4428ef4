#pragma once

// Reporter: the RunContext of one running task. It collects log lines, progress, status and
// telemetry from the task's threads and exchanges them with the server in batches through the
// task's events endpoint; it writes the messages the server sends to "inbox.jsonl".

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "jobs/job_document.h"
#include "runners/run_context.h"

namespace tarnix {

class ApiClient;

class Reporter : public RunContext {
 public:
  static constexpr std::size_t kMaxQueuedLines = 20000;
  static constexpr std::size_t kMaxLineBytes = 4000;
  static constexpr std::size_t kMaxQueuedItems = 5000;
  static constexpr std::size_t kBatchLines = 500;
  static constexpr std::size_t kBatchItems = 500;
  static constexpr std::size_t kBatchItemBytes = 512000;
  // Memory the queued telemetry may take, estimated as the item's text plus kValueBytes for
  // each value in it (a parsed value costs about that much). The oldest items go first.
  static constexpr std::size_t kMaxQueuedTelemetryBytes = std::size_t(32) << 20;
  static constexpr std::size_t kValueBytes = 100;
  // What one answer may add to "inbox.jsonl"; later messages come with a later answer.
  static constexpr std::size_t kInboxMessagesPerAnswer = 100;
  static constexpr std::size_t kInboxBytesPerAnswer = std::size_t(1) << 20;

  // The client, spec and cancel flag must outlive the reporter. The reporter only sets the
  // cancel flag (dashboard cancel, or the server no longer knows the task).
  Reporter(const ApiClient& api, const JobSpec& spec, platform::CancelFlag& cancel, std::string taskFolder,
           std::string dataRoot);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void log(const std::string& stream, const std::string& line) override;
  void progress(std::int32_t percent, const std::string& note) override;
  void running() override;
  const platform::CancelFlag& cancelFlag() const override { return *cancel_; }
  std::string taskFolder() const override { return taskFolder_; }
  std::string dataRoot() const override { return dataRoot_; }
  bool telemetry(const std::string& json) override;

  // Builds (or resends) one batch and sends it; true when the server accepted it.
  bool sendReport();

  // Whether log lines or telemetry items are queued or in flight.
  bool hasPending() const;
  // Whether status, progress or note changed since the last report.
  bool changed() const;
  // Whether telemetry items wait in the queue.
  bool telemetryWaiting() const;
  // Lines and items queued or in flight (for the message when the last reports are given up).
  std::size_t pendingLines() const;
  std::size_t pendingItems() const;

 private:
  struct LogLine {
    std::string stream;
    std::string line;
  };
  struct TelemetryItem {
    std::string json;  // the item as compact JSON
    std::size_t weight = 0;  // estimated memory, see kMaxQueuedTelemetryBytes
  };

  // Makes the batch in flight smaller after a refusal (mutex held).
  void shrinkBatch();
  // Takes the next lines and items into the batch when none is in flight (mutex held).
  void fillBatch();
  // The events body of the batch in flight, as JSON text (mutex held).
  std::string batchBody() const;
  void writeInbox(const Json::Value& messages);
  void appendToInbox(const std::string& lines);

  const ApiClient* api_;
  const JobSpec* spec_;
  platform::CancelFlag* cancel_;
  const std::string taskFolder_;
  const std::string dataRoot_;
  const std::string label_;

  mutable std::mutex mutex_;
  std::deque<LogLine> logQueue_;
  std::deque<LogLine> logBatch_;
  std::size_t droppedLines_ = 0;
  std::size_t droppedItems_ = 0;
  std::deque<TelemetryItem> telemetryQueue_;
  std::deque<TelemetryItem> telemetryBatch_;
  std::size_t telemetryWeight_ = 0;  // of the queue and the batch
  std::int32_t seq_ = 0;
  std::int32_t failures_ = 0;
  std::int64_t msgSince_ = 0;
  std::string status_ = "starting";
  std::int32_t progress_ = -1;
  std::string note_;
  bool changed_ = true;
};

}  // namespace tarnix

/*
 * Collects a running task's log lines, progress, status and telemetry under one mutex and
 * exchanges them with the server in numbered batches. Task threads call log, progress, running and
 * telemetry, which only queue entries within fixed limits and count what they drop. sendReport
 * moves queued entries into a batch with fillBatch, renders it with batchBody and posts it outside
 * the lock. The batch is cleared only on success, so a failed batch is sent again unchanged with
 * the same seq. Messages in the answer go to the task's inbox file and raise msg_since, and a
 * cancel in the answer or a 401/404 sets the shared cancel flag.
 */
#include "jobs/reporter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/json.h"
#include "log/log.h"
#include "net/api_client.h"
#include "platform/files.h"

namespace tarnix {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they can only begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // Raising the lower bound for 0xE0 rejects overlong three-byte forms.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // 0xF0 needs at least 0x90 to reject overlong forms, and 0xF4 allows at most 0x8F so no code
    // point exceeds U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence that runs past the end of the string counts as invalid, so the caller emits U+FFFD
  // for its lead byte.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// The first kMaxLineBytes bytes of a line (never ending inside a character), as valid UTF-8:
// the events body is JSON, which a server may refuse when it is not UTF-8, so every byte
// that is not part of a character becomes U+FFFD.
std::string queuedText(const std::string& line, std::size_t limit) {
  const std::size_t end = std::min(line.size(), limit);
  // Pure-ASCII prefixes take the fast path and are returned unchanged.
  bool plain = true;
  for (std::size_t i = 0; i < end; ++i) {
    if (static_cast<unsigned char>(line[i]) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return line.substr(0, end);
  std::string out;
  out.reserve(end + 16);
  std::size_t i = 0;
  while (i < end) {
    if (static_cast<unsigned char>(line[i]) < 0x80) {
      out += line[i++];
      continue;
    }
    const std::size_t length = utf8SequenceLength(line, i);
    // Example: with limit 4000, a three-byte character starting at 3998 needs 4001 > 4000 bytes,
    // so output stops before it.
    if (length > 0 && i + length <= end) {
      out.append(line, i, length);
      i += length;
    } else if (length > 0) {
      break;  // a character cut by the limit: leave it out whole
    } else {
      // Each invalid byte grows from one byte to three, so the result can be longer than limit.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

Reporter::Reporter(const ApiClient& api, const JobSpec& spec, platform::CancelFlag& cancel, std::string taskFolder,
                   std::string dataRoot)
    : api_(&api),
      spec_(&spec),
      cancel_(&cancel),
      taskFolder_(std::move(taskFolder)),
      dataRoot_(std::move(dataRoot)),
      label_(taskLabel(spec)) {}

void Reporter::log(const std::string& stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full queue drops the line but counts it, and fillBatch later reports the count as a "system"
  // line.
  if (logQueue_.size() >= kMaxQueuedLines) {
    ++droppedLines_;
    return;
  }
  logQueue_.push_back({stream, queuedText(line, kMaxLineBytes)});
  // The debug copy uses the untruncated line, and "system" lines are not echoed.
  if (stream != "system" && Log::threshold() <= Log::DEBUG) {
    Log::debug("[job " + std::to_string(spec_->jobId) + " " + label_ + "] " + line);
  }
}

void Reporter::progress(std::int32_t percent, const std::string& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = percent;
  note_ = queuedText(note, kMaxLineBytes);
  // changed_ asks for a report even when no lines or items are queued.
  changed_ = true;
}

void Reporter::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = "running";
  changed_ = true;
}

bool Reporter::telemetry(const std::string& json) {
  // The count comes before the parse, so that an item that would explode is never built.
  const std::size_t values = countJsonValues(json, kMaxJsonValues);
  // Example: 2000 bytes of text holding 30 values weighs 2000 + 100 × 30 = 5000.
  const std::size_t weight = json.size() + kValueBytes * values;
  if (weight > kMaxQueuedTelemetryBytes || values > kMaxJsonValues) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++droppedItems_;
    // An oversized item still returns true; false is kept for text that is not a JSON object.
    return true;
  }
  Json::Value item;
  if (!parseJson(json, item) || !item.isObject()) return false;
  std::string compact = toCompactJson(item);
  std::lock_guard<std::mutex> lock(mutex_);
  // Evicts the oldest queued items until count and weight fit; items in the batch are never
  // evicted, yet their weight still counts.
  while (!telemetryQueue_.empty() && (telemetryQueue_.size() >= kMaxQueuedItems ||
                                      telemetryWeight_ + weight > kMaxQueuedTelemetryBytes)) {
    telemetryWeight_ -= telemetryQueue_.front().weight;
    telemetryQueue_.pop_front();
    ++droppedItems_;
  }
  telemetryWeight_ += weight;
  telemetryQueue_.push_back({std::move(compact), weight});
  return true;
}

bool Reporter::hasPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !logQueue_.empty() || !logBatch_.empty() || !telemetryQueue_.empty() || !telemetryBatch_.empty() ||
         droppedLines_ > 0 || droppedItems_ > 0;
}

bool Reporter::changed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changed_;
}

bool Reporter::telemetryWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !telemetryQueue_.empty();
}

std::size_t Reporter::pendingLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logQueue_.size() + logBatch_.size();
}

std::size_t Reporter::pendingItems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telemetryQueue_.size() + telemetryBatch_.size();
}

void Reporter::shrinkBatch() {
  const std::size_t items = telemetryBatch_.size();
  if (items >= 2) {
    // Example: 7 items keep 3, and the last 4 go back to the queue front one by one from the back,
    // so their order is preserved and their weight stays counted.
    const std::size_t keep = items / 2;
    for (std::size_t i = items; i > keep; --i) {
      telemetryQueue_.push_front(std::move(telemetryBatch_.back()));
      telemetryBatch_.pop_back();
    }
  } else if (items == 1) {
    telemetryWeight_ -= telemetryBatch_.front().weight;
    telemetryBatch_.clear();
    ++droppedItems_;
  } else if (logBatch_.size() >= 2) {
    const std::size_t keep = logBatch_.size() / 2;
    while (logBatch_.size() > keep) {
      logQueue_.push_front(std::move(logBatch_.back()));
      logBatch_.pop_back();
    }
  }
}

void Reporter::writeInbox(const Json::Value& messages) {
  std::int64_t highest = 0;
  std::size_t written = 0;
  std::string lines;
  for (const Json::Value& message : messages) {
    if (!message.isObject()) continue;
    const std::string text = toCompactJson(message) + '\n';
    // A message larger than the bound is written on its own, as the first of an answer (the
    // answer itself is bounded): none is lost.
    if (written >= kInboxMessagesPerAnswer || (written > 0 && lines.size() + text.size() > kInboxBytesPerAnswer)) {
      break;  // msg_since stays below the rest: the server sends them again
    }
    lines += text;
    ++written;
    const Json::Value& id = message["id"];
    // Only written messages raise highest; an unsigned id too large for int64 clamps to the int64
    // maximum.
    if (id.isInt64()) highest = std::max(highest, id.asInt64());
    else if (id.isUInt64()) highest = std::numeric_limits<std::int64_t>::max();
  }
  // The file is appended without the mutex held, so task threads are not blocked on disk.
  appendToInbox(lines);
  std::lock_guard<std::mutex> lock(mutex_);
  // max keeps msg_since from going backwards.
  msgSince_ = std::max(msgSince_, highest);
}

// One append beneath the task folder, never through a link or into a FIFO the task put in the
// file's place. Messages that cannot be written are lost for the file (msg_since advances all the
// same), and the log says why.
void Reporter::appendToInbox(const std::string& lines) {
  if (lines.empty()) return;
  const platform::FolderBeneath folder(taskFolder_, false);
  if (const std::error_code error = platform::appendFileBeneath(folder, "inbox.jsonl", lines); error) {
    Log::warn("Messages for job " + std::to_string(spec_->jobId) + " " + label_ + " were not given to the task: " +
              taskFolder_ + "/inbox.jsonl cannot be appended to (" + error.message() + ")");
  }
}

void Reporter::fillBatch() {
  // With a batch in flight nothing is added, so a resend carries the same lines, items and seq.
  if (!logBatch_.empty() || !telemetryBatch_.empty()) return;
  while (logBatch_.size() < kBatchLines && !logQueue_.empty()) {
    logBatch_.push_back(std::move(logQueue_.front()));
    logQueue_.pop_front();
  }
  if (droppedLines_ > 0) {
    // The drop notices come after up to kBatchLines lines, so a batch can hold two more lines than
    // that.
    logBatch_.push_back({"system", std::to_string(droppedLines_) + " log lines were dropped (too much output)."});
    droppedLines_ = 0;
  }
  if (droppedItems_ > 0) {
    logBatch_.push_back({"system", std::to_string(droppedItems_) +
                                       " telemetry items were dropped (sent faster than the connection)."});
    droppedItems_ = 0;
  }
  std::size_t bytes = 0;
  while (telemetryBatch_.size() < kBatchItems && !telemetryQueue_.empty()) {
    bytes += telemetryQueue_.front().json.size();
    // The first item is always taken even above kBatchItemBytes, so one large item can still be
    // sent alone.
    if (!telemetryBatch_.empty() && bytes > kBatchItemBytes) break;
    telemetryBatch_.push_back(std::move(telemetryQueue_.front()));
    telemetryQueue_.pop_front();
  }
  // seq advances only for a new non-empty batch; a status-only report repeats the last seq.
  if (!logBatch_.empty() || !telemetryBatch_.empty()) ++seq_;
}

// Written directly rather than through Json::Value: a full queue is drained in batches of
// hundreds of lines, and building a value per line cost more than sending them.
std::string Reporter::batchBody() const {
  std::string body;
  // The 160 bytes cover the fixed keys and numbers, and 32 per line covers a line's keys and
  // quotes.
  std::size_t size = 160 + note_.size() + status_.size();
  for (const LogLine& l : logBatch_) size += l.stream.size() + l.line.size() + 32;
  for (const TelemetryItem& item : telemetryBatch_) size += item.json.size() + 1;
  body.reserve(size);
  body += "{\"seq\":" + std::to_string(seq_) + ",\"msg_since\":" + std::to_string(msgSince_) + ",\"status\":";
  appendJsonString(body, status_);
  // progress stays -1 until progress() is called, and the key is left out until then.
  if (progress_ >= 0) body += ",\"progress\":" + std::to_string(progress_);
  body += ",\"note\":";
  appendJsonString(body, note_);
  body += ",\"logs\":[";
  bool first = true;
  for (const LogLine& l : logBatch_) {
    body += first ? "{\"stream\":" : ",{\"stream\":";
    first = false;
    appendJsonString(body, l.stream);
    body += ",\"line\":";
    appendJsonString(body, l.line);
    body += '}';
  }
  body += ']';
  if (!telemetryBatch_.empty()) {
    body += ",\"telemetry\":[";
    first = true;
    for (const TelemetryItem& item : telemetryBatch_) {
      if (!first) body += ',';
      first = false;
      // Items were stored as compact JSON by telemetry(), so they are copied in as they are.
      body += item.json;
    }
    body += ']';
  }
  body += '}';
  return body;
}

bool Reporter::sendReport() {
  std::string body;
  bool inFlight = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fillBatch();
    inFlight = !logBatch_.empty() || !telemetryBatch_.empty();
    // The body is built under the lock and posted after it is released, so task threads can keep
    // queueing during the request.
    body = batchBody();
    changed_ = false;
  }

  const ApiResult answer = api_->postEventsText(spec_->taskId, body);
  const std::string job = std::to_string(spec_->jobId);

  if (answer.ok()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_ = 0;
      logBatch_.clear();
      // Only batch weight is subtracted here; queued items keep their share.
      for (const TelemetryItem& item : telemetryBatch_) telemetryWeight_ -= item.weight;
      telemetryBatch_.clear();
    }
    const Json::Value& messages = answer.body["messages"];
    if (messages.isArray() && !messages.empty()) writeInbox(messages);
    const Json::Value& cancel = answer.body["cancel"];
    // Checking the flag first logs the dashboard cancel only once.
    if (cancel.isBool() && cancel.asBool() && !cancel_->load()) {
      Log::info("Job " + job + " " + label_ + " was cancelled in the dashboard; stopping it");
      cancel_->store(true);
    }
    return true;
  }

  const std::string retryWarning =
      "Could not send progress of job " + job + " " + label_ + " (" + answer.failureText() + "); will retry";
  // 403 and 413 count as a refusal at once; other failures count as one after three in a row.
  bool refused = answer.status == 403 || answer.status == 413;
  if (answer.status == 401 || answer.status == 404) {
    Log::warn(retryWarning);
    // 401 and 404 stop the task; the batch is kept and nothing is shrunk.
    cancel_->store(true);
    return false;
  }
  if (!refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused = ++failures_ >= 3;
  }
  if (!refused) {
    Log::warn(retryWarning);
    return false;
  }
  // With nothing in flight there is nothing to shrink, and only the status was refused.
  if (!inFlight) {
    Log::warn(retryWarning);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Resetting failures means the next shrink again needs three failures in a row, unless the
    // server refuses outright.
    failures_ = 0;
    shrinkBatch();
  }
  Log::warn("A report of job " + job + " was refused (" + answer.failureText() + "); sending it in smaller parts");
  return false;
}

}  // namespace tarnix

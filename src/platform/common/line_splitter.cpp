/*
 * Splits blocks of stream bytes into lines. feed scans each block for line feeds and hands over
 * every complete line, taken straight from the block when nothing is pending or joined onto the
 * pending fragment otherwise. The unfinished tail is kept in pending_ until the next feed or until
 * finish. Every hand-over goes through deliver, which shields the splitter from exceptions thrown
 * by the handler.
 */
#include "platform/common/line_splitter.h"

#include <cstring>
#include <utility>

namespace tarnix::platform::detail {

LineSplitter::LineSplitter(std::string stream, const LineHandler& onLine)
    : stream_(std::move(stream)), onLine_(onLine) {
  // Reserved once so that a fragment growing up to the long-line limit plus the next block
  // normally appends without reallocating.
  pending_.reserve(kLongLineBytes + 4096);
}

void LineSplitter::feed(const char* data, std::size_t size) {
  for (;;) {
    const void* nl = std::memchr(data, '\n', size);
    if (!nl) break;
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    if (pending_.empty()) {
      // The whole line is in this block: no copy through the pending buffer.
      line_.assign(data, length > 0 && data[length - 1] == '\r' ? length - 1 : length);
    } else {
      pending_.append(data, length);
      // The carriage return is checked after joining because it may have arrived at the end of the
      // previous block.
      if (pending_.back() == '\r') pending_.pop_back();
      // Swapping rather than copying keeps both buffers' capacity for the next lines.
      line_.swap(pending_);
      pending_.clear();
    }
    deliver(line_);
    data += length + 1;
    size -= length + 1;
  }
  pending_.append(data, size);
  // A 70000-byte stretch with no line feed is handed over as one line, and the bytes after it
  // start a new line.
  if (pending_.size() >= kLongLineBytes) {
    deliver(pending_);
    pending_.clear();
  }
}

void LineSplitter::finish() {
  if (!pending_.empty()) deliver(pending_);
  pending_.clear();
}

void LineSplitter::deliver(const std::string& line) {
  try {
    onLine_(stream_, line);
  } catch (...) {
    // A failing handler loses its line, never the reader.
  }
}

}  // namespace tarnix::platform::detail

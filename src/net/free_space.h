#pragma once

// One free-space reservation for the whole process: every download claims the bytes it is about
// to write (its announced size, or the next window of bytes when no size is known) on its
// folder's volume, and a claim fits only when the volume's free space covers the margin plus
// what every other live download on that volume still has to write. However many downloads run
// at once, together they never take the volume below the margin.

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

namespace tarnix::net {

// The space available to this account on the volume of a folder; empty when it cannot be told
// (then no download is refused for space).
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& folder)>;
// Replaces the system's query (tests); an empty function puts the system's back.
void setFreeSpaceQuery(FreeSpaceQuery query);

// Bytes a download without an announced size claims ahead of what it has written.
inline constexpr std::uint64_t kUnannouncedWindow = std::uint64_t(4) << 20;
// How often a download with an announced size looks at the volume again (other programs write
// there too).
inline constexpr std::uint64_t kAnnouncedRecheck = std::uint64_t(16) << 20;

// One download's claim, released when the object ends.
class SpaceClaim {
 public:
  // Claims `announced` bytes (0: not announced) on folder's volume so that keepFree bytes stay
  // free; error() says when that does not fit.
  SpaceClaim(const std::string& folder, std::uint64_t keepFree, std::uint64_t announced);
  ~SpaceClaim();
  SpaceClaim(const SpaceClaim&) = delete;
  SpaceClaim& operator=(const SpaceClaim&) = delete;

  // Empty while the claim fits; otherwise the margin's text (notEnoughSpace).
  const std::string& error() const { return error_; }
  // Before length more bytes are written: false (and error() set) when they do not fit.
  bool mayWrite(std::uint64_t length);

  struct Entry;

 private:
  // Under the registry's lock: whether `claimed` bytes in all fit now that `written` are written.
  bool fits(std::uint64_t claimed, std::uint64_t written);
  std::string folder_;
  std::uint64_t keepFree_ = 0;
  std::uint64_t announced_ = 0;
  std::uint64_t written_ = 0;      // this download's bytes so far (its own thread's count)
  std::uint64_t checkedUpTo_ = 0;  // written may grow to this without a new look
  std::list<Entry>::iterator entry_;
  bool registered_ = false;
  std::string error_;
};

}  // namespace tarnix::net

// One free-space reservation for the whole process: downloads that run at once, each checked
// against a stubbed free-space query that counts what the downloads wrote, never take the
// volume below the margin together; the ones that cannot fit fail with the margin's text and
// leave no file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "net/free_space.h"
#include "net/http.h"
#include "net_fixture.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tarnix::test {
namespace {

constexpr std::uint64_t kMb = std::uint64_t(1) << 20;
constexpr std::uint64_t kKeep = 1 * kMb;
constexpr std::size_t kFileBytes = 3 * kMb;

// A volume of `free` bytes above what the downloads folder holds: the query answers that less
// what is written there now, and remembers the least it answered.
class StubbedVolume {
 public:
  StubbedVolume(std::string folder, std::uint64_t free) : folder_(std::move(folder)), free_(free) {
    net::setFreeSpaceQuery([this](const std::string&) { return available(); });
  }
  ~StubbedVolume() { net::setFreeSpaceQuery({}); }

  std::optional<std::uint64_t> available() {
    const std::uint64_t used = bytesBelow();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = used > free_ ? 0 : free_ - used;
    least_ = std::min(least_, now);
    return now;
  }
  std::uint64_t least() {
    available();
    std::lock_guard<std::mutex> lock(mutex_);
    return least_;
  }
  std::size_t files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

 private:
  std::uint64_t bytesBelow() const {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sizeError;
      const std::uintmax_t size = it->file_size(sizeError);
      if (!sizeError) bytes += size;
    }
    return bytes;
  }

  std::string folder_;
  std::uint64_t free_;
  std::mutex mutex_;
  std::uint64_t least_ = UINT64_MAX;
};

enum class Kind { AnnouncedBeneath, UnannouncedBeneath, CappedFile };

TEST_F(NetTest, FourConcurrentDownloadsKeepTheMarginTogether) {
  const std::string bytes = randomBytes(kFileBytes, 7);
  server.always("GET", api("/files/one"), fake::Reply::text(200, bytes, "application/octet-stream"));
  client.keepFreeBytes = kKeep;
  const std::string margin = net::notEnoughSpace(kKeep);
  struct Case {
    const char* name;
    Kind kind;
    std::uint64_t free;      // above the folder's own files
    std::size_t exactlyDone;  // 0: as many as the timing lets through, at least one
  };
  // Announced sizes (or the update's cap) are claimed whole at the start: two of 3 MB fit in
  // 7 MB above the margin, whatever the timing. Without a size each next window is claimed.
  const Case cases[] = {
      {"announced", Kind::AnnouncedBeneath, kKeep + 7 * kMb, 2},
      {"unannounced", Kind::UnannouncedBeneath, kKeep + 10 * kMb, 0},
      {"capped file", Kind::CappedFile, kKeep + 7 * kMb, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file(std::string("downloads-") + c.name);
    fs::create_directories(folder);
    StubbedVolume volume(folder, c.free);
    const platform::FolderBeneath open(folder);
    std::vector<ApiResult> results(4);
    std::vector<char> done(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        const std::string name = "f" + std::to_string(i);
        switch (c.kind) {
          case Kind::AnnouncedBeneath:
            done[i] = client.downloadBeneath("/files/one", open, name, 60, &results[i], kFileBytes);
            break;
          case Kind::UnannouncedBeneath:
            done[i] = client.downloadBeneath("/files/one", open, name, 60, &results[i], std::nullopt);
            break;
          case Kind::CappedFile:
            done[i] = client.downloadFile("/files/one", folder + "/" + name, 60, &results[i], kFileBytes);
            break;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const std::size_t succeeded = static_cast<std::size_t>(std::count(done.begin(), done.end(), 1));
    if (c.exactlyDone > 0) {
      EXPECT_EQ(succeeded, c.exactlyDone);
    } else {
      EXPECT_GE(succeeded, 1u);
    }
    for (int i = 0; i < 4; ++i) {
      if (done[i]) {
        EXPECT_EQ(fs::file_size(folder + "/f" + std::to_string(i)), kFileBytes);
      } else {
        EXPECT_EQ(results[i].failureText(), margin) << i;
        EXPECT_FALSE(fs::exists(folder + "/f" + std::to_string(i))) << i;
      }
    }
    EXPECT_EQ(volume.files(), succeeded);  // no partial file is left
    EXPECT_GE(volume.least(), kKeep);
  }
}

// Two claims on one volume see each other; a claim released gives its space back, and claims
// on another volume do not count.
TEST(SpaceClaim, ClaimsSeeEachOtherUntilReleased) {
  TempDir dir;
  std::uint64_t free = 10 * kMb;
  net::setFreeSpaceQuery([&](const std::string&) { return std::optional<std::uint64_t>(free); });
  {
    net::SpaceClaim first(dir.path(), kKeep, 5 * kMb);
    EXPECT_EQ(first.error(), "");
    {
      net::SpaceClaim second(dir.path(), kKeep, 5 * kMb);
      EXPECT_EQ(second.error(), net::notEnoughSpace(kKeep));
      EXPECT_FALSE(second.mayWrite(1));
    }
    net::SpaceClaim small(dir.path(), kKeep, 4 * kMb);
    EXPECT_EQ(small.error(), "");
    // Without an announced size the next window of bytes is claimed: none is left.
    net::SpaceClaim windowed(dir.path(), kKeep, 0);
    EXPECT_EQ(windowed.error(), net::notEnoughSpace(kKeep));
  }
  net::SpaceClaim later(dir.path(), kKeep, 9 * kMb);
  EXPECT_EQ(later.error(), "");
  EXPECT_TRUE(later.mayWrite(9 * kMb));
  // A size that would wrap around is refused, not taken for a small one.
  free = 100 * kMb;
  net::SpaceClaim huge(dir.path(), kKeep, UINT64_MAX);
  EXPECT_EQ(huge.error(), net::notEnoughSpace(kKeep));
  net::setFreeSpaceQuery({});
}

}  // namespace
}  // namespace tarnix::test

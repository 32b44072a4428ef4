#pragma once

// File kinds and metadata of dataset files.
//
// A file's kind comes from its name's extension alone ("image", "table", "log", ... or
// "other"); its metadata object from the first bytes of the file: image dimensions, the point
// count of a point cloud, line statistics of text files, the columns and rows of CSV and TSV
// tables, and the extension as "format". Every read is bounded: 262,144 bytes of an image,
// 4,096 bytes of a point cloud, about 64 MiB of lines of a text file.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnix::platform {
class FileBeneath;
}

namespace tarnix::data {

inline constexpr std::size_t kImageHeaderBytes = 262144;
inline constexpr std::size_t kPointCloudHeaderBytes = 4096;
inline constexpr std::uint64_t kTextBudgetBytes = 67108864;
inline constexpr std::size_t kMaxColumns = 40;
inline constexpr std::size_t kColumnBytes = 60;
inline constexpr std::size_t kHeadLines = 6;
inline constexpr std::size_t kHeadLineBytes = 160;

// The text after the last "." of the name's last path component, ASCII letters lower-cased;
// empty when that component has no ".".
std::string fileExtension(const std::string& fileName);

// "image", "video", "audio", "document", "pointcloud", "recording", "table", "log", "model"
// or "other", from the extension of the file name (UTF-8).
std::string fileKind(const std::string& fileName);

// The metadata object of the file at `path`, whose kind fileKind gave. Never fails: what
// cannot be read is left out. The file is opened without following a link at its name and
// without blocking on a FIFO there.
Json::Value fileMeta(const std::string& path, const std::string& kind);
// The same for a file already open (nullptr: one that could not be opened), named `name`; it is
// read from its start and left at its start.
Json::Value fileMeta(platform::FileBeneath* file, const std::string& name, const std::string& kind);

// The first n bytes of the file (fewer when it is shorter); empty when it cannot be opened
// (also when its name is a link or anything but a regular file).
std::string readFilePrefix(const std::string& path, std::size_t n);

// Width and height from a PNG, GIF, BMP, WebP or JPEG header at the start of `bytes`. False
// when no header is recognised. Dimensions that do not fit a positive 32-bit value come back
// as 0 or negative (callers keep only positive ones).
bool imageSize(const unsigned char* bytes, std::size_t length, std::int32_t& width, std::int32_t& height);
bool imageSize(const std::string& bytes, std::int32_t& width, std::int32_t& height);

// The point count of a "pcd" or "ply" header; false when the header has no count line.
bool pointCloudPoints(const std::string& header, const std::string& extension, std::int64_t& points);

// The text with every byte below 32 other than tab and line feed replaced by a space.
std::string cleanText(const std::string& text);

// Whether the text is well-formed UTF-8.
bool isValidUtf8(const std::string& text);
// The text with every byte that is not part of a well-formed UTF-8 sequence (a character cut
// by a byte limit, a byte of another encoding) replaced by U+FFFD.
std::string validUtf8(const std::string& text);

// Line statistics of a text file, fed in pieces of any size. A table counts the fields of its
// first line as column names; a log keeps the start of its first lines as a head.
class TextStatistics {
 public:
  enum class Mode { Log, Table };

  explicit TextStatistics(Mode mode, char delimiter = ',', std::uint64_t budget = kTextBudgetBytes);

  // Takes the next bytes of the file; false once the budget is spent (more bytes are ignored).
  bool feed(const char* data, std::size_t size);
  // Ends the input: an unterminated last line still counts.
  void finish();

  std::uint64_t lines() const { return lines_; }
  bool truncated() const { return truncated_; }
  const std::string& head() const { return head_; }
  bool hasColumns() const { return hasColumns_; }
  const std::vector<std::string>& columns() const { return columns_; }

  // The members "columns" and "rows" (table) or "lines" and "head" (log), and
  // "counted_up_to_mb" when the budget stopped the count. Texts are made valid UTF-8, as
  // JSON must be.
  void addTo(Json::Value& meta) const;

 private:
  bool collectingColumns() const;
  bool collectingHead() const;
  bool wantsBytes() const;
  void takeBytes(const char* data, std::size_t size);
  void takeByte(char c);
  void keepByte(char c);
  void endLine();

  Mode mode_;
  char delimiter_;
  std::uint64_t budget_;

  std::uint64_t lines_ = 0;
  std::uint64_t total_ = 0;
  bool truncated_ = false;
  bool finished_ = false;
  std::string head_;
  bool hasColumns_ = false;
  std::vector<std::string> columns_;

  // The line being read.
  std::uint64_t lineBytes_ = 0;  // bytes so far, a final carriage return included
  bool lastWasReturn_ = false;
  bool pendingReturn_ = false;  // a carriage return not yet known to end the line
  std::string headLine_;        // its first bytes, for the head
  std::string field_;           // the column being read, at most kColumnBytes
  std::uint64_t fieldBytes_ = 0;
};

}  // namespace tarnix::data

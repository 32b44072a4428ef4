/*
 * Classifies files by extension into kinds and pulls light metadata from them: image sizes from
 * the header, point counts from PCD and PLY headers, and, for text, line or row counts, column
 * names and a head. Files are opened through FileBeneath without following a link at the last
 * part. fileMeta chooses the reader by kind and extension. TextStatistics takes chunks through
 * feed, then finish, then addTo, and stops counting once its byte budget is passed, noting that in
 * the result. The UTF-8 and control-byte helpers keep the texts it reports printable in JSON.
 */
#include "data/file_kinds.h"

#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>

#include "config/text.h"
#include "platform/files.h"

namespace tarnix::data {

namespace {

// The file at path, its last part opened without following a link (nor blocking on a FIFO);
// nullptr when it cannot be.
std::unique_ptr<platform::FileBeneath> openForReading(const std::string& path) {
  constexpr auto kSeparator = std::filesystem::path::preferred_separator;
  const std::size_t slash = path.find_last_of(kSeparator == '\\' ? "/\\" : "/");
  // Splits the path at the last separator ("/", and on Windows also "\"). "/data/a.csv" opens
  // "a.csv" in "/data", "/a.csv" uses the root "/", and a bare "a.csv" uses the current folder
  // ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto file = std::make_unique<platform::FileBeneath>(folder, name);
  // Any open error gives nullptr, which the callers treat as no file.
  if (file->error()) return nullptr;
  return file;
}

const std::map<std::string, std::string>& kindTable() {
  // Built once, on first use. Maps each extension to its kind; emplace keeps the first kind if an
  // extension is ever listed twice.
  static const std::map<std::string, std::string> table = [] {
    const std::pair<const char*, std::vector<const char*>> kinds[] = {
        {"image", {"png", "jpg", "jpeg", "gif", "bmp", "webp", "tif", "tiff", "exr", "hdr", "avif"}},
        {"video", {"mp4", "mov", "avi", "mkv", "webm", "h264", "m4v"}},
        {"audio", {"wav", "mp3", "ogg", "flac", "m4a", "aac", "opus"}},
        {"document", {"pdf"}},
        {"pointcloud", {"pcd", "ply", "las", "laz", "xyz"}},
        {"recording", {"bag", "mcap", "db3", "tfrecord"}},
        {"table", {"csv", "tsv", "parquet", "arrow", "feather", "xlsx"}},
        {"log", {"log", "txt", "json", "jsonl", "ndjson", "yaml", "yml", "md", "xml"}},
        {"model",
         {"pt", "pth", "onnx", "safetensors", "ckpt", "engine", "tflite", "h5", "glb", "gltf", "obj", "stl", "usd",
          "usda", "usdz", "urdf"}},
    };
    std::map<std::string, std::string> built;
    for (const auto& [kind, extensions] : kinds) {
      for (const char* extension : extensions) built.emplace(extension, kind);
    }
    return built;
  }();
  return table;
}

// ---- Byte readers over a header; callers check the length first ----

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t le24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
// The top byte is widened before the shift by 24, so a byte of 0x80 or more does not shift into an
// int's sign bit.
std::uint32_t le32(const unsigned char* p) { return le24(p) | (std::uint32_t(p[3]) << 24); }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (p[2] << 8) | p[3];
}

// The absolute value of a signed 32-bit value; the one value without one stays negative.
std::int32_t absolute32(std::int32_t value) {
  // Negating the minimum would overflow, so it is returned as it is; addImageMeta then drops it,
  // since it keeps only positive sizes.
  if (value == std::numeric_limits<std::int32_t>::min()) return value;
  return value < 0 ? -value : value;
}

bool startsWith(const unsigned char* bytes, std::size_t length, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(bytes, prefix, n) == 0;
}

bool webpSize(const unsigned char* b, std::int32_t& width, std::int32_t& height) {
  // imageSize has checked at least 30 bytes, which covers every read here; the furthest read ends
  // at b + 29.
  if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    // Extended format: width minus one and height minus one as 24-bit little-endian numbers.
    width = static_cast<std::int32_t>(1 + le24(b + 24));
    height = static_cast<std::int32_t>(1 + le24(b + 27));
    return true;
  }
  if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    const std::uint32_t v = le32(b + 21);
    // Lossless format: two 14-bit fields, each holding the size minus one, right after the
    // signature byte; a field of 639 means 640.
    width = static_cast<std::int32_t>((v & 0x3FFF) + 1);
    height = static_cast<std::int32_t>(((v >> 14) & 0x3FFF) + 1);
    return true;
  }
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    // Lossy format: the top two bits of each 16-bit field are a scale, so only 14 bits hold the
    // size.
    width = static_cast<std::int32_t>(le16(b + 26) & 0x3FFF);
    height = static_cast<std::int32_t>(le16(b + 28) & 0x3FFF);
    return true;
  }
  return false;
}

// Walks the JPEG markers up to the first start-of-frame. Every read stays below p + 9 < L.
bool jpegSize(const unsigned char* b, std::size_t length, std::int32_t& width, std::int32_t& height) {
  // The data must begin with the start-of-image marker.
  if (length < 2 || b[0] != 0xFF || b[1] != 0xD8) return false;
  if (length <= 25 && length < 12) return false;
  std::size_t p = 2;
  while (p + 9 < length) {
    if (b[p] != 0xFF) {
      p += 1;
      continue;
    }
    const unsigned m = b[p + 1];
    // These markers carry no length field and take just their two bytes.
    if ((m >= 0xD0 && m <= 0xD8) || m == 0x01) {
      p += 2;
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      height = static_cast<std::int32_t>(be16(b + p + 5));
      width = static_cast<std::int32_t>(be16(b + p + 7));
      return true;
    } else {
      // Any other segment is skipped by its length, which counts its own two bytes but not the
      // marker's: a length of 16 at p moves p on by 18.
      p += 2 + be16(b + p + 2);
    }
  }
  return false;
}

// Leading white space, an optional sign and decimal digits; 0 without digits or when the
// number does not fit 64 bits.
std::int64_t leadingCount(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isSpaceChar(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  // A negative number may reach one more than INT64_MAX in magnitude.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Keeps value * 10 + digit within limit: with a positive limit, 922337203685477580 still takes
    // a final 7 but not an 8.
    if (value > (limit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // Subtracting before negating keeps -2^63 from overflowing: a magnitude of 2^63 becomes -(2^63 -
  // 1) - 1.
  return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

void addImageMeta(platform::FileBeneath& file, Json::Value& meta) {
  std::int32_t width = 0, height = 0;
  // Only a positive width and height are reported; a header that does not parse adds nothing.
  if (imageSize(file.readPrefix(kImageHeaderBytes), width, height) && width > 0 && height > 0) {
    meta["width"] = width;
    meta["height"] = height;
  }
}

void addPointCloudMeta(platform::FileBeneath& file, const std::string& extension, Json::Value& meta) {
  std::int64_t points = 0;
  if (pointCloudPoints(file.readPrefix(kPointCloudHeaderBytes), extension, points)) {
    // A count line that was found is reported even when its number reads as 0.
    meta["points"] = Json::Int64(points);
  }
}

void addTextMeta(platform::FileBeneath* file, TextStatistics::Mode mode, char delimiter, Json::Value& meta) {
  TextStatistics statistics(mode, delimiter);
  // With no file, or one that cannot be rewound, the statistics of an empty text are still added:
  // 0 lines, or 0 rows.
  if (file != nullptr && file->rewind()) {
    // Reads 256 KiB at a time until the end of the file, a failed read (n <= 0), or feed refusing
    // more once the budget is passed.
    constexpr std::size_t kChunk = 262144;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      const long long n = file->read(buffer.get(), kChunk);
      if (n <= 0 || !statistics.feed(buffer.get(), static_cast<std::size_t>(n))) break;
    }
    (void)file->rewind();  // a failed rewind shows in the next read of the file
  }
  statistics.finish();
  statistics.addTo(meta);
}

}  // namespace

std::string fileExtension(const std::string& fileName) {
  constexpr auto kSeparator = std::filesystem::path::preferred_separator;
  std::size_t nameStart = fileName.find_last_of(kSeparator == '\\' ? "/\\" : "/");
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  const std::size_t dot = fileName.rfind('.');
  // Only a dot after the last separator counts: "v1.2/README" has no extension, and ".bashrc"
  // gives "bashrc"; the result is lowered.
  if (dot == std::string::npos || dot < nameStart) return {};
  return lower(fileName.substr(dot + 1));
}

std::string fileKind(const std::string& fileName) {
  const auto& table = kindTable();
  const auto it = table.find(fileExtension(fileName));
  // An unknown or missing extension has kind "other".
  return it == table.end() ? "other" : it->second;
}

Json::Value fileMeta(const std::string& path, const std::string& kind) {
  const std::unique_ptr<platform::FileBeneath> file = openForReading(path);
  return fileMeta(file.get(), path, kind);
}

Json::Value fileMeta(platform::FileBeneath* file, const std::string& name, const std::string& kind) {
  Json::Value meta(Json::objectValue);
  const std::string extension = fileExtension(name);
  if (kind == "image") {
    // Only images, PCD and PLY point clouds, logs, and CSV or TSV tables read the file; other
    // kinds get just their format.
    if (file != nullptr) addImageMeta(*file, meta);
  } else if (kind == "pointcloud" && (extension == "pcd" || extension == "ply")) {
    if (file != nullptr) addPointCloudMeta(*file, extension, meta);
  } else if (kind == "log") {
    // Log mode counts lines and keeps a head; the delimiter is used only in table mode.
    addTextMeta(file, TextStatistics::Mode::Log, ',', meta);
  } else if (kind == "table" && (extension == "csv" || extension == "tsv")) {
    addTextMeta(file, TextStatistics::Mode::Table, extension == "tsv" ? '\t' : ',', meta);
  }
  // Every kind gets its extension as "format" when it has one.
  if (!extension.empty()) meta["format"] = extension;
  return meta;
}

std::string readFilePrefix(const std::string& path, std::size_t n) {
  const std::unique_ptr<platform::FileBeneath> file = openForReading(path);
  return file ? file->readPrefix(n) : std::string();
}

bool imageSize(const std::string& bytes, std::int32_t& width, std::int32_t& height) {
  return imageSize(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), width, height);
}

bool imageSize(const unsigned char* b, std::size_t length, std::int32_t& width, std::int32_t& height) {
  static const unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The signature in kPng, then width and height as big-endian 32-bit values at bytes 16 and 20,
  // so 24 bytes are needed.
  if (length >= 24 && std::memcmp(b, kPng, 8) == 0) {
    width = static_cast<std::int32_t>(be32(b + 16));
    height = static_cast<std::int32_t>(be32(b + 20));
    return true;
  }
  // Every remaining format reads up to byte 9 at least, so shorter input is refused.
  if (length <= 9) return false;
  if (startsWith(b, length, "GIF87a") || startsWith(b, length, "GIF89a")) {
    width = static_cast<std::int32_t>(le16(b + 6));
    height = static_cast<std::int32_t>(le16(b + 8));
    return true;
  }
  if (length >= 26 && startsWith(b, length, "BM")) {
    width = static_cast<std::int32_t>(le32(b + 18));
    // A negative height (rows stored top-down) is made positive.
    height = absolute32(static_cast<std::int32_t>(le32(b + 22)));
    return true;
  }
  if (length >= 30 && startsWith(b, length, "RIFF") && std::memcmp(b + 8, "WEBP", 4) == 0) {
    return webpSize(b, width, height);
  }
  // Anything else is tried as JPEG, which checks its own marker.
  return jpegSize(b, length, width, height);
}

bool pointCloudPoints(const std::string& header, const std::string& extension, std::int64_t& points) {
  const bool pcd = extension == "pcd";
  std::size_t start = 0;
  // Lines are split at "\n" only; whatever follows the number on a line, "\r" included, is
  // ignored. A PCD may name its count on any line of the prefix.
  while (start < header.size()) {
    std::size_t end = header.find('\n', start);
    if (end == std::string::npos) end = header.size();
    const std::string line = header.substr(start, end - start);
    start = end + 1;
    if (pcd) {
      if (line.size() >= 7 && line.compare(0, 7, "POINTS ") == 0) {
        points = leadingCount(line.substr(7));
        return true;
      }
    } else if (line.size() >= 15 && line.compare(0, 15, "element vertex ") == 0) {
      points = leadingCount(line.substr(15));
      return true;
    } else if (line.size() >= 10 && line.compare(0, 10, "end_header") == 0) {
      // A PLY header that ends before an "element vertex" line has no count.
      return false;
    }
  }
  return false;
}

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4); 0 when the bytes there are not one.
std::size_t utf8Sequence(const std::string& text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t extra = 0;
  std::uint32_t codepoint = 0;
  if (byte < 0x80) return 1;
  // Lead bytes C0 and C1 are left out, since they could only start overlong two-byte forms; bytes
  // from F5 on would encode values beyond U+10FFFF.
  if (byte >= 0xC2 && byte <= 0xDF) {
    extra = 1;
    codepoint = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    extra = 2;
    codepoint = byte & 0x0F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    extra = 3;
    codepoint = byte & 0x07;
  } else {
    return 0;
  }
  // Every continuation byte must lie inside the text, and at + extra is the index of the last one.
  if (at + extra >= text.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    codepoint = (codepoint << 6) | (next & 0x3F);
  }
  // Overlong three- and four-byte forms, values above U+10FFFF (still possible after F4) and
  // UTF-16 surrogates are all refused.
  const bool overlong = (extra == 2 && codepoint < 0x800) || (extra == 3 && codepoint < 0x10000);
  if (overlong || codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

bool isValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUtf8(const std::string& text) {
  // Valid text is returned as it is, without being rebuilt byte by byte.
  if (isValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Sequence(text, i);
    if (n == 0) {
      // Each byte that starts no valid sequence is replaced on its own, and the scan goes on at
      // the next byte, so a cut-off sequence of three bytes gives three replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string cleanText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes below 32, other than tab and line feed, become spaces, so the length never
    // changes; carriage returns become spaces too.
    if (byte < 32 && byte != 9 && byte != 10) c = ' ';
  }
  return out;
}

// ---- TextStatistics ----

TextStatistics::TextStatistics(Mode mode, char delimiter, std::uint64_t budget)
    : mode_(mode), delimiter_(delimiter), budget_(budget) {}

// Column names come only from the first line of a table.
bool TextStatistics::collectingColumns() const { return mode_ == Mode::Table && lines_ == 0; }

bool TextStatistics::collectingHead() const {
  // A log head takes at most kHeadLines lines, and a new line is added only while the head holds
  // at most 499 bytes.
  return mode_ == Mode::Log && lines_ + 1 <= kHeadLines && head_.size() <= 499;
}

bool TextStatistics::feed(const char* data, std::size_t size) {
  // After finish() or once the budget is passed, nothing more is taken, and false tells the reader
  // to stop.
  if (finished_ || truncated_) return false;
  std::size_t pos = 0;
  while (pos < size) {
    const auto* lineFeed = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
    const std::size_t end = lineFeed ? static_cast<std::size_t>(lineFeed - data) : size;
    // Empty pieces are skipped, which takeBytes depends on, because it reads the piece's last
    // byte.
    if (end > pos) takeBytes(data + pos, end - pos);
    if (lineFeed == nullptr) {
      // A line that will cross the budget however it ends is counted now, once the column
      // names and the head no longer need its bytes.
      if (!wantsBytes() && lineBytes_ > 0 && total_ + lineBytes_ > budget_) endLine();
      return !truncated_;
    }
    // A line feed closes the current line, whose bytes may have arrived in earlier chunks.
    endLine();
    if (truncated_) return false;
    pos = end + 1;
  }
  return true;
}

void TextStatistics::finish() {
  if (finished_) return;
  // A last line without a line feed is still counted, unless counting stopped at the budget.
  if (!truncated_ && lineBytes_ > 0) endLine();
  finished_ = true;
}

void TextStatistics::takeBytes(const char* data, std::size_t size) {
  lineBytes_ += size;
  // Remembers, across chunks, whether the line so far ends in "\r", so that endLine leaves a
  // carriage return before the line feed out of the length.
  lastWasReturn_ = data[size - 1] == '\r';
  // Stops handing bytes over one by one as soon as neither the column names nor the head need
  // them; the line count relies on lineBytes_ alone.
  for (std::size_t i = 0; i < size && wantsBytes(); ++i) takeByte(data[i]);
}

bool TextStatistics::wantsBytes() const {
  return (collectingColumns() && columns_.size() < kMaxColumns) ||
         (collectingHead() && headLine_.size() < kHeadLineBytes);
}

// A carriage return waits for the next byte: the one that ends a line is not part of it.
void TextStatistics::takeByte(char c) {
  if (pendingReturn_) {
    pendingReturn_ = false;
    // A carriage return followed by another byte on the same line is kept.
    keepByte('\r');
  }
  if (c == '\r') {
    pendingReturn_ = true;
  } else {
    keepByte(c);
  }
}

void TextStatistics::keepByte(char c) {
  if (collectingHead() && headLine_.size() < kHeadLineBytes) headLine_.push_back(c);
  if (collectingColumns() && columns_.size() < kMaxColumns) {
    // A delimiter always closes a field, since quotes are not interpreted.
    if (c == delimiter_) {
      columns_.push_back(cleanText(field_));
      field_.clear();
      fieldBytes_ = 0;
    } else {
      // fieldBytes_ counts the whole field while field_ keeps at most kColumnBytes of it, so a
      // long name is cut but still counts as present.
      ++fieldBytes_;
      if (field_.size() < kColumnBytes) field_.push_back(c);
    }
  }
}

void TextStatistics::endLine() {
  // A carriage return still pending here is the one before the line feed, and it is dropped.
  pendingReturn_ = false;
  if (collectingColumns()) {
    // The last field is added only when it has bytes, so "a,b," gives the columns a and b. An
    // empty first line still marks the columns as read, with none.
    if (columns_.size() < kMaxColumns && fieldBytes_ > 0) columns_.push_back(cleanText(field_));
    hasColumns_ = true;
  }
  if (collectingHead()) head_ += cleanText(headLine_) + "\n";
  // The length leaves out a carriage return before the line feed, and the +1 counts the feed
  // itself: "a,b\r\n" adds 4 to total_.
  const std::uint64_t length = lineBytes_ - (lastWasReturn_ ? 1 : 0);
  ++lines_;
  total_ += length + 1;
  // The line that crosses the budget is still counted; truncation only stops the feeds that
  // follow.
  if (total_ > budget_) truncated_ = true;
  lineBytes_ = 0;
  lastWasReturn_ = false;
  headLine_.clear();
  field_.clear();
  fieldBytes_ = 0;
}

void TextStatistics::addTo(Json::Value& meta) const {
  if (mode_ == Mode::Table) {
    if (hasColumns_) {
      Json::Value columns(Json::arrayValue);
      for (const std::string& column : columns_) columns.append(validUtf8(column));
      meta["columns"] = columns;
    }
    // The first line is the header, so rows are lines minus one, and 0 for an empty text.
    meta["rows"] = Json::UInt64(lines_ == 0 ? 0 : lines_ - 1);
  } else {
    meta["lines"] = Json::UInt64(lines_);
  }
  // The budget in whole MiB tells how far counting went.
  if (truncated_) meta["counted_up_to_mb"] = Json::UInt64(budget_ / 1048576);
  if (!head_.empty()) meta["head"] = validUtf8(head_);
}

}  // namespace tarnix::data

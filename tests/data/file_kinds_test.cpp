/*
 * Tests how files are sorted into kinds and what metadata is read from them. A file's kind and
 * extension come from its name alone. Image dimensions come from header bytes under strict bounds.
 * Format-specific metadata is read from files on disk. A streaming text counter works under a byte
 * budget, and UTF-8 repair and control-byte cleaning prepare the text it reports. Header bytes are
 * built with the little- and big-endian helpers from scan_fixture, and exactSize hands them over
 * in an exactly sized heap buffer. JSON results are compared through canon, so the key order in
 * the expected text does not matter.
 */
#include "data/file_kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/json.h"
#include "scan_fixture.h"
#include "test_support.h"

namespace tarnix::test {
namespace {

using data::fileKind;
using data::fileMeta;
using data::imageSize;

// ---- Kinds ----

TEST(FileKind, ExtensionDecidesTheKind) {
  // The name given, the kind expected for it, and the extension expected for it.
  struct Case {
    const char* name;
    const char* kind;
    const char* extension;
  };
  // The extension is the text after the last dot of the final path component, lowercased: "a.b/c"
  // and "name." give none, ".log" gives log, and "archive.tar.gz" gives only gz. Only ASCII
  // letters are lowered, so "\xC3\x89XR" keeps its two-byte letter and becomes "\xC3\x89xr", which
  // matches no kind.
  const Case cases[] = {
      {"Photo.JPG", "image", "jpg"},
      {"archive.tar.gz", "other", "gz"},
      {"Makefile", "other", ""},
      {".log", "log", "log"},
      {"name.", "other", ""},
      {"a.b/c", "other", ""},
      {"deep/dir.v2/scan.PCD", "pointcloud", "pcd"},
      {"notes.Md", "log", "md"},
      {"sheet.xlsx", "table", "xlsx"},
      {"weights.SafeTensors", "model", "safetensors"},
      {"clip.h264", "video", "h264"},
      {"drive.tfrecord", "recording", "tfrecord"},
      {"paper.pdf", "document", "pdf"},
      {"voice.opus", "audio", "opus"},
      {"data.json", "log", "json"},
      {"x.\xC3\x89XR", "other", "\xC3\x89xr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileKind(c.name), c.kind) << c.name;
    EXPECT_EQ(data::fileExtension(c.name), c.extension) << c.name;
  }
}

// Every listed extension must map to a kind other than "other". The size check at 66 makes the
// list fail if it loses or gains an entry unnoticed, and tar is the counter-case of a common
// extension that is not in the table.
TEST(FileKind, TheTableHoldsSixtySixExtensions) {
  const char* extensions[] = {
      "png",    "jpg",      "jpeg", "gif", "bmp",     "webp",  "tif",     "tiff", "exr",  "hdr",         "avif",
      "mp4",    "mov",      "avi",  "mkv", "webm",    "h264",  "m4v",     "wav",  "mp3",  "ogg",         "flac",
      "m4a",    "aac",      "opus", "pdf", "pcd",     "ply",   "las",     "laz",  "xyz",  "bag",         "mcap",
      "db3",    "tfrecord", "csv",  "tsv", "parquet", "arrow", "feather", "xlsx", "log",  "txt",         "json",
      "jsonl",  "ndjson",   "yaml", "yml", "md",      "xml",   "pt",      "pth",  "onnx", "safetensors", "ckpt",
      "engine", "tflite",   "h5",   "glb", "gltf",    "obj",   "stl",     "usd",  "usda", "usdz",        "urdf"};
  EXPECT_EQ(std::size(extensions), 66u);
  for (const char* extension : extensions) EXPECT_NE(fileKind(std::string("f.") + extension), "other") << extension;
  EXPECT_EQ(fileKind("f.tar"), "other");
}

// ---- Image headers ----

// imageSize on a heap copy of exactly the bytes, so that the sanitizer sees any read past them.
bool exactSize(const std::string& bytes, std::int32_t& width, std::int32_t& height) {
  // The buffer holds exactly bytes.size() bytes, with no terminator or slack, so any read past the
  // header leaves the allocation.
  const std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return imageSize(copy.get(), bytes.size(), width, height);
}

// When recognised is false, width and height are not checked, so their defaults of 0 carry no
// meaning.
struct HeaderCase {
  const char* what;
  std::string bytes;
  bool recognised;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

TEST(ImageSize, HeadersAndTheirBounds) {
  // A RIFF header with a size field of 0 followed by "WEBP"; each WebP case appends one chunk tag
  // and its payload.
  const std::string webp = "RIFF" + le32(0) + "WEBP";
  // A frame segment with marker C0, length 17, precision 8, then height 480 before width 640 and 3
  // components; recognised cases expect width 640 and height 480.
  const std::string sof =
      std::string("\xFF\xC0", 2) + be16(17) + "\x08" + be16(480) + be16(640) + "\x03" + std::string(15, '\0');
  const std::string soi = "\xFF\xD8";
  // Worked values: a width of 0x80000000 comes back as INT32_MIN, and a negative BMP height is
  // reported as positive unless it is INT32_MIN, which has no positive counterpart and stays as it
  // is. VP8X stores each dimension minus one in 24 bits (1919 → 1920). VP8L packs 14-bit fields
  // minus one (99 | 49<<14 → 100×50). VP8 keeps the low 14 bits of 0xC000|300, giving 300. A GIF
  // needs 10 bytes, and "GIF88a" is rejected.
  const std::vector<HeaderCase> cases = {
      {"PNG", png(640, 480), true, 640, 480},
      {"PNG cut before its height", png(640, 480).substr(0, 23), false},
      {"PNG of 2^31 pixels", png(0x80000000u, 5), true, INT32_MIN, 5},
      {"GIF87a", "GIF87a" + le16(320) + le16(200) + "rest", true, 320, 200},
      {"GIF89a", "GIF89a" + le16(1) + le16(65535) + "rest", true, 1, 65535},
      {"GIF8 then something else", "GIF88a" + le16(320) + le16(200) + "rest", false},
      {"GIF of ten bytes", "GIF89a" + le16(2) + le16(3), true, 2, 3},
      {"nine bytes", "GIF89a\x01\x00\x02", false},
      {"BMP bottom-up", bmp(800, 600), true, 800, 600},
      {"BMP top-down", bmp(800, -600), true, 800, 600},
      {"BMP with the smallest height", bmp(4, INT32_MIN), true, 4, INT32_MIN},
      {"BMP cut short", bmp(800, 600).substr(0, 25), false},
      {"WebP VP8X", webp + "VP8X" + std::string(8, '\0') + le24(1919) + le24(1079), true, 1920, 1080},
      {"WebP VP8L", webp + "VP8L" + std::string(5, '\0') + le32((99u) | (49u << 14)) + std::string(5, '\0'), true, 100,
       50},
      {"WebP VP8", webp + "VP8 " + std::string(10, '\0') + le16(0xC000 | 300) + le16(200), true, 300, 200},
      {"WebP of another chunk", webp + "ALPH" + std::string(14, '\0'), false},
      {"WebP of 29 bytes", (webp + "VP8X" + std::string(14, '\0')).substr(0, 29), false},
      {"JPEG after an APP0 segment", soi + app(14) + sof, true, 640, 480},
      {"JPEG with fill bytes and restart markers", soi + "\x00\x00\xFF\xD0\xFF\x01" + sof, true, 640, 480},
      {"JPEG whose SOF is C2", soi + std::string("\xFF\xC2", 2) + sof.substr(2), true, 640, 480},
      {"JPEG whose DHT (C4) is no frame", soi + std::string("\xFF\xC4", 2) + be16(2) + sof, true, 640, 480},
      {"JPEG segment of length 0", soi + std::string("\xFF\xE1\x00\x00", 4) + sof, true, 640, 480},
      {"JPEG segment of length 1", soi + std::string("\xFF\xE1\x00\x01", 4) + sof, true, 640, 480},
      {"JPEG segment length past the end", soi + std::string("\xFF\xE1\xFF\xFF", 4) + sof, false},
      {"JPEG marker at the very end", soi + std::string(20, '\0') + "\xFF", false},
      {"JPEG SOF too close to the end", soi + sof.substr(0, 9), false},
      {"JPEG of eleven bytes", soi + std::string(9, '\0'), false},
      {"JPEG without a frame", soi + app(40), false},
      {"text", "just some plain text here", false},
  };
  for (const HeaderCase& c : cases) {
    // Starting at -7 makes any case visible where a recognised header leaves the outputs
    // unwritten.
    std::int32_t width = -7, height = -7;
    EXPECT_EQ(exactSize(c.bytes, width, height), c.recognised) << c.what;
    if (c.recognised) {
      EXPECT_EQ(width, c.width) << c.what;
      EXPECT_EQ(height, c.height) << c.what;
    }
  }
}

// Every prefix of a hostile header: no read outside the bytes (the sanitizer build watches).
TEST(ImageSize, EveryPrefixOfEveryHeaderIsSafe) {
  // Results are ignored here; the loop only has to finish with no read outside the buffer for any
  // length.
  const std::string soi = "\xFF\xD8";
  const std::vector<std::string> headers = {
      png(1, 1),
      bmp(3, 4),
      "GIF89a" + le16(2) + le16(3),
      "RIFF" + le32(0) + "WEBPVP8X" + std::string(20, '\xFF'),
      soi + std::string("\xFF\xE1\xFF\xFF\xFF\xC0\x00\x11", 8) + std::string(12, '\xFF'),
      soi + std::string(40, '\xFF')};
  for (const std::string& header : headers) {
    // n runs from 0 through the full length, so the empty buffer and the complete header are both
    // tried.
    for (std::size_t n = 0; n <= header.size(); ++n) {
      std::int32_t width = 0, height = 0;
      exactSize(header.substr(0, n), width, height);
    }
  }
}

// ---- Metadata of real files ----

class FileMetaTest : public ::testing::Test {
 protected:
  // Parent folders are created first, so names containing subfolders can be written.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, bytes);
    return path;
  }
  // The kind passed in is what fileKind gives for the path, so the name decides which reader runs.
  Json::Value meta(const std::string& path) { return fileMeta(path, fileKind(path)); }

  TempDir dir;
};

TEST_F(FileMetaTest, ImagesWrittenByRealEncoders) {
  // "png-named.jpg" holds PNG bytes: the reported format follows the name (jpg), while the
  // dimensions are still read from the PNG header.
  makeImages({{"png", dir.file("photo.png"), 37, 21, ""},
              {"bmp", dir.file("up.bmp"), 13, 7, ""},
              {"bmp", dir.file("down.bmp"), 5, 9, "top-down"},
              {"png", dir.file("png-named.jpg"), 8, 3, ""}});
  EXPECT_EQ(canon(meta(dir.file("photo.png"))), canon(R"({"format": "png", "width": 37, "height": 21})"));
  EXPECT_EQ(canon(meta(dir.file("up.bmp"))), canon(R"({"format": "bmp", "width": 13, "height": 7})"));
  EXPECT_EQ(canon(meta(dir.file("down.bmp"))), canon(R"({"format": "bmp", "width": 5, "height": 9})"));
  EXPECT_EQ(canon(meta(dir.file("png-named.jpg"))), canon(R"({"format": "jpg", "width": 8, "height": 3})"));
}

TEST_F(FileMetaTest, ImagesWithoutUsableDimensions) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string soi = "\xFF\xD8";
  // APP segments of 65000 bytes are added until the buffer reaches kImageHeaderBytes, so the frame
  // sits beyond the bytes read for the header and yields no size.
  std::string farFrame = soi;
  while (farFrame.size() < data::kImageHeaderBytes) farFrame += app(65000);
  farFrame += std::string("\xFF\xC0", 2) + be16(17) + "\x08" + be16(480) + be16(640) + std::string(16, '\0');
  // Each case gives only a format: a zero width or height, a width of 0xFFFFFFFF, a frame beyond
  // the header window, an unknown WebP chunk, an empty file, and a TIFF header, for which the
  // expected result has no dimensions.
  const Case cases[] = {
      {"zero-wide.bmp", bmp(0, 600)},
      {"zero-high.gif", "GIF89a" + le16(5) + le16(0) + "rest"},
      {"huge.png", png(0xFFFFFFFFu, 4)},
      {"far-frame.jpeg", farFrame},
      {"damaged.webp", "RIFF" + le32(0) + "WEBPVP9 " + std::string(30, 'x')},
      {"empty.gif", ""},
      {"tiff.tif", "II*\0" + std::string(60, '\0')},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.bytes);
    const Json::Value got = meta(path);
    EXPECT_EQ(got.size(), 1u) << c.name << ": " << toCompactJson(got);
    EXPECT_EQ(got["format"].asString(), data::fileExtension(c.name)) << c.name;
  }
  // A file that does not exist still reports the format taken from its name.
  EXPECT_EQ(canon(meta(dir.file("no-such-file.png"))), canon(R"({"format": "png"})"));
}

TEST_F(FileMetaTest, PointCloudHeaders) {
  struct Case {
    const char* name;
    std::string header;
    const char* expected;
  };
  // POINTS must be upper case (b.pcd is ignored) and may end in CRLF. The number is read from its
  // leading characters: "-3x" gives -3, while "abc" and an overflowing value give 0. A line
  // starting after about 4 KiB is not seen (g.pcd). For PLY, only "element vertex" before
  // end_header counts, "+77" is accepted and faces are ignored. LAS gives just its format.
  const Case cases[] = {
      {"a.pcd", "# .PCD v0.7\nVERSION 0.7\nWIDTH 1000\nPOINTS 1000\nDATA ascii\n", R"({"format":"pcd","points":1000})"},
      {"b.pcd", "VERSION 0.7\npoints 1000\nDATA ascii\n", R"({"format":"pcd"})"},
      {"c.pcd", "POINTS 12\r\n", R"({"format":"pcd","points":12})"},
      {"d.pcd", "POINTS   -3x\n", R"({"format":"pcd","points":-3})"},
      {"e.pcd", "POINTS abc\n", R"({"format":"pcd","points":0})"},
      {"f.pcd", "POINTS 99999999999999999999999\n", R"({"format":"pcd","points":0})"},
      {"g.pcd", std::string(4090, '#') + "\nPOINTS 5\n", R"({"format":"pcd"})"},
      {"a.ply", "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nend_header\n",
       R"({"format":"ply","points":8})"},
      {"b.ply", "ply\nformat ascii 1.0\nend_header\nelement vertex 8\n", R"({"format":"ply"})"},
      {"c.ply", "ply\nelement face 4\nelement vertex +77\n", R"({"format":"ply","points":77})"},
      {"scan.las", "LASF", R"({"format":"las"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canon(meta(write(c.name, c.header))), canon(c.expected)) << c.name;
}

TEST_F(FileMetaTest, TablesAndLogs) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The header has 50 columns but only the first 40 are expected back, and fortyNames builds
  // exactly those 40 as JSON strings.
  std::string fifty, fortyNames;
  for (int i = 0; i < 50; ++i) fifty += "c" + std::to_string(i) + (i < 49 ? "," : "\n");
  for (int i = 0; i < 40; ++i) fortyNames += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\"";
  const std::string seven = "1\n2\n3\n4\n5\n6\n7\n";
  // The header line is not a row, and a last line without a line feed still counts as a row. A
  // trailing empty field is dropped, but other empty fields and quote marks stay as they are. A
  // blank first line gives an empty column list, while an empty file gives none. A BOM stays as
  // U+FEFF, and a column name is cut to 60 bytes. For logs, the head keeps six lines, each cut to
  // 160 bytes; ESC and a lone CR become spaces. An invalid byte becomes U+FFFD, as does the half
  // of é split off by the 160-byte cut. Makefile, of kind other, gives {}.
  const Case cases[] = {
      {"a.csv", "a,b,\r\n1,2,\r\n", R"({"format":"csv","columns":["a","b"],"rows":1})"},
      {"b.csv", "", R"({"format":"csv","rows":0})"},
      {"c.csv", "\nx\ny\n", R"({"format":"csv","columns":[],"rows":2})"},
      {"d.csv", ",a,,\"q,r\"", R"({"format":"csv","columns":["","a","","\"q","r\""],"rows":0})"},
      {"e.csv", "\xEF\xBB\xBFid,name\n1,x\n2,y", R"({"format":"csv","columns":["\uFEFFid","name"],"rows":2})"},
      {"f.csv", fifty + "1\n", (R"({"format":"csv","rows":1,"columns":[)" + fortyNames + "]}")},
      {"g.csv", std::string(100, 'h') + ",b\n",
       (R"({"format":"csv","rows":0,"columns":[")" + std::string(60, 'h') + R"(","b"]})")},
      {"h.tsv", "a\tb,c\t\n", R"({"format":"tsv","columns":["a","b,c"],"rows":0})"},
      {"a.log", "a\nb", R"({"format":"log","lines":2,"head":"a\nb\n"})"},
      {"b.txt", "\n", R"({"format":"txt","lines":1,"head":"\n"})"},
      {"c.txt", "", R"({"format":"txt","lines":0})"},
      {"d.md", "tab\there\x1B[0m\r\n", R"({"format":"md","lines":1,"head":"tab\there [0m\n"})"},
      {"e.json", seven, R"({"format":"json","lines":7,"head":"1\n2\n3\n4\n5\n6\n"})"},
      {"f.yaml", std::string(200, 'y') + "\r\r\n",
       (R"({"format":"yaml","lines":1,"head":")" + std::string(160, 'y') + R"(\n"})")},
      {"g.xml", "<\r>\r", R"({"format":"xml","lines":1,"head":"< >\n"})"},
      {"latin1.csv", "Temp\xE9rature;x,\xC3\xA9t\xC3\xA9\n",
       R"({"format":"csv","columns":["Temp\ufffdrature;x","\u00e9t\u00e9"],"rows":0})"},
      {"cut.txt", std::string(159, 'a') + "\xC3\xA9\n",
       R"({"format":"txt","lines":1,"head":")" + std::string(159, 'a') + R"(\ufffd\n"})"},
      {"parquet.parquet", "PAR1", R"({"format":"parquet"})"},
      {"Makefile", "all:\n", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canon(meta(write(c.name, c.text))), canon(c.expected)) << c.name;
  }
  // A binary file named .csv: control bytes become spaces, other bytes stay as they are.
  const Json::Value binary = meta(write("binary.csv", std::string("\x00\x01\x1B\xFF,\r\x02\n\x00\n", 10)));
  EXPECT_EQ(binary["rows"].asUInt64(), 1u);
  ASSERT_EQ(binary["columns"].size(), 2u);
  EXPECT_EQ(binary["columns"][0].asString(), "   \xEF\xBF\xBD");  // U+FFFD: JSON text is UTF-8
  EXPECT_EQ(binary["columns"][1].asString(), "  ");
  // Missing files still give zero counts with their formats.
  EXPECT_EQ(canon(meta(dir.file("missing.csv"))), canon(R"({"format":"csv","rows":0})"));
  EXPECT_EQ(canon(meta(dir.file("missing.log"))), canon(R"({"format":"log","lines":0})"));
}

// The head keeps lines while it is at most 499 bytes long: four long lines, then no more.
TEST_F(FileMetaTest, HeadStopsGrowingPastFiveHundredBytes) {
  // Each 170-byte line is cut to 160 bytes plus a line feed, 161 in all. After three lines the
  // head is 483 bytes, still within the limit, so the fourth is added (644 bytes), and no further
  // lines are.
  const std::string line(170, 'z');
  const Json::Value got = meta(write("long.log", line + "\n" + line + "\n" + line + "\n" + line + "\n" + line + "\n"));
  EXPECT_EQ(got["lines"].asUInt64(), 5u);
  EXPECT_EQ(got["head"].asString().size(), 4u * 161);
}

// Counting stops at 64 MiB: many lines, and one line of 100 MiB without a line feed.
TEST_F(FileMetaTest, TextCountingStopsAtTheBudget) {
  // 100 blocks of 1 MiB each, written as 1 KiB lines; 64 MiB is exactly 65536 of these lines.
  const std::string manyLines = dir.file("big.log");
  {
    std::string block;
    for (int i = 0; i < 1024; ++i) block += std::string(1023, 'x') + "\n";  // 1 MiB of 1 KiB lines
    std::FILE* f = std::fopen(manyLines.c_str(), "wb");
    for (int i = 0; i < 100; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const Json::Value many = meta(manyLines);
  EXPECT_EQ(many["lines"].asUInt64(), 65537u);  // the line that crossed 64 MiB counts
  EXPECT_EQ(many["counted_up_to_mb"].asInt(), 64);

  const std::string oneLine = dir.file("one-line.csv");
  writeFile(oneLine, "a,b\n");
  // Padding with zero bytes makes one data row of about 100 MiB with no line feed, so counting
  // stops inside it at the budget.
  std::filesystem::resize_file(oneLine, 100u << 20);  // zero bytes, no further line feed
  const Json::Value one = meta(oneLine);
  EXPECT_EQ(one["rows"].asUInt64(), 1u);
  EXPECT_EQ(one["counted_up_to_mb"].asInt(), 64);
  EXPECT_EQ(canon(one["columns"]), canon(R"(["a","b"])"));

  // Exactly at the budget is not past it.
  data::TextStatistics atBudget(data::TextStatistics::Mode::Log, ',', 10);
  atBudget.feed("abcdefghi\n", 10);
  atBudget.finish();
  EXPECT_FALSE(atBudget.truncated());
  data::TextStatistics pastBudget(data::TextStatistics::Mode::Log, ',', 10);
  pastBudget.feed("abcdefghij\nmore\n", 16);
  pastBudget.finish();
  EXPECT_TRUE(pastBudget.truncated());
  EXPECT_EQ(pastBudget.lines(), 1u);
}

// Pieces of any size give what one piece gives: a reference count by whole lines against the
// counter fed in random pieces.
TEST(TextStatistics, PiecesOfAnySizeGiveTheSameCount) {
  // A fixed seed makes each failing round reproducible. Rounds alternate between table and log
  // mode, with budgets from 1 to 400 and pieces of 1 to 9 bytes.
  std::mt19937 random(7);
  const char alphabet[] = {'a', ',', '\t', '\r', '\n', '\x1B', 'b'};
  for (int round = 0; round < 400; ++round) {
    std::string text(random() % 300, 'a');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    const bool table = round % 2 == 0;
    const std::uint64_t budget = 1 + random() % 400;
    const auto mode = table ? data::TextStatistics::Mode::Table : data::TextStatistics::Mode::Log;

    data::TextStatistics whole(mode, ',', budget);
    whole.feed(text.data(), text.size());
    whole.finish();
    data::TextStatistics pieces(mode, ',', budget);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 9, text.size() - at);
      // feed returning false means the budget is used up, so the rest of the text is not fed.
      if (!pieces.feed(text.data() + at, n)) break;
      at += n;
    }
    pieces.finish();
    // referenceStatistics, from scan_fixture, counts the whole text line by line and is the
    // expected value for both counters.
    const ReferenceStatistics expected = referenceStatistics(text, table, ',', budget);

    for (const data::TextStatistics* got : {&whole, &pieces}) {
      EXPECT_EQ(got->lines(), expected.lines) << round;
      EXPECT_EQ(got->truncated(), expected.truncated) << round;
      EXPECT_EQ(got->head(), expected.head) << round;
      EXPECT_EQ(got->hasColumns(), expected.hasColumns) << round;
      EXPECT_EQ(got->columns(), expected.columns) << round;
    }
  }
}

// Each invalid byte gets its own replacement: the overlong C0 AF gives two, the surrogate ED A0 80
// gives three, and a cut sequence before "x" gives two followed by the x. isValidUtf8 is true
// exactly when repairing changes nothing.
TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string text;
    std::string valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xC3", "a" + r},
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xE2\x82x", r + r + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data::validUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(data::isValidUtf8(c.text), c.text == c.valid) << c.text;
  }
}

// Tab and line feed stay, CR, ESC and NUL become spaces, and DEL (0x7F) and the UTF-8 é are kept,
// so the length stays at 11 bytes.
TEST(CleanText, ControlBytesBecomeSpaces) {
  EXPECT_EQ(data::cleanText(std::string("a\tb\nc\rd\x1B\x7F\xC3\xA9\x00", 11)),
            std::string("a\tb\nc d \x7F\xC3\xA9 ", 11));
}

}  // namespace
}  // namespace tarnix::test

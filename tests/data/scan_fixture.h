#pragma once

// Helpers of the scan tests: hand-made image headers, real images written by Python, and a
// count of text lines by whole lines to hold the streaming counter against.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/json.h"
#include "data/file_kinds.h"
#include "text_reference.h"

namespace tarnix::test {

inline std::string le16(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string le24(std::uint32_t v) { return le16(v) + char((v >> 16) & 0xFF); }
inline std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }
inline std::string be16(std::uint32_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v); }

// The signature and IHDR chunk of a PNG.
inline std::string png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
}

// The file and info headers of a 24-bit BMP (a negative height is a top-down bitmap).
inline std::string bmp(std::int32_t width, std::int32_t height) {
  return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(static_cast<std::uint32_t>(width)) +
         le32(static_cast<std::uint32_t>(height)) + le16(1) + le16(24) + std::string(24, '\0');
}

// A JPEG APP1 segment whose length field says `length` (the marker not counted).
inline std::string app(std::uint32_t length) {
  return std::string("\xFF\xE1", 2) + be16(length) + std::string(length >= 2 ? length - 2 : 0, 'a');
}

inline Json::Value json(const std::string& text) {
  Json::Value value;
  parseJson(text, value);
  return value;
}

// One text per JSON value, so that values compare whatever integer type they hold.
inline std::string canon(const Json::Value& value) { return toCompactJson(value); }
inline std::string canon(const std::string& jsonText) { return toCompactJson(json(jsonText)); }
inline std::string canon(const char* jsonText) { return canon(std::string(jsonText)); }

// A real PNG or BMP to write: kind "png" or "bmp", flag "" or "top-down" (BMP).
struct Image {
  std::string kind;
  std::string path;  // its folder is made when missing
  int width = 1;
  int height = 1;
  std::string flag;
};

// Writes the images with tests/data/make_images.py, in one run of the system's Python.
void makeImages(const std::vector<Image>& images);

}  // namespace tarnix::test

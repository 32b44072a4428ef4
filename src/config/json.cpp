#include "config/json.h"
#include "platform/utf8_path.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace tarnix {
namespace {

std::string write(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  builder["precision"] = 15;
  return Json::writeString(builder, value);
}

}  // namespace

std::string toCompactJson(const Json::Value& value) { return write(value, ""); }

void appendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

std::string toPrettyJson(const Json::Value& value) { return write(value, "  "); }

std::size_t countJsonValues(std::string_view text, std::size_t limit) {
  std::size_t count = 1;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[' || c == ',') {
      if (++count > limit) return count;
    }
  }
  return count;
}

bool parseJson(std::string_view text, Json::Value& out, std::string* error) {
  if (countJsonValues(text, kMaxJsonValues) > kMaxJsonValues) {
    if (error) *error = "more than " + std::to_string(kMaxJsonValues) + " values";
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = kMaxJsonDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errs)) {
      if (error) *error = errs;
      return false;
    }
  } catch (const Json::Exception& e) {  // nesting deeper than kMaxJsonDepth
    if (error) *error = e.what();
    return false;
  }
  out = std::move(value);
  return true;
}

bool readJsonFile(const std::string& path, Json::Value& out, std::string* error) {
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(platform::pathFromUtf8(path), failed);
  if (!in || failed) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  if (size > kMaxJsonFileBytes) {
    if (error) *error = path + " is larger than " + std::to_string(kMaxJsonFileBytes) + " bytes";
    return false;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseJson(text, out, error);
}

}  // namespace tarnix

/*
 * Serializes and parses JSON for the worker on top of jsoncpp. Writing goes through one builder
 * setup, and appendJsonString produces the same string escaping by hand. Each parse first
 * estimates the document's value count with countJsonValues, refuses text over the cap, then holds
 * a share of a process-wide ParseBudget during the jsoncpp parse, so concurrent large parses are
 * limited together. The member readers check a value's type before converting it, so a wrong type
 * yields the fallback instead of throwing.
 */
#include "config/json.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
    // Bytes from 0x20 up, UTF-8 lead and continuation bytes included, stay in the plain run; only
    // a quote, a backslash or a control byte ends it, and the run so far is appended in one call.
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
  // Appends the last plain run; empty text adds nothing, leaving just the two quotes.
  out.append(text, plain, text.size() - plain);
  out += '"';
}

std::string toPrettyJson(const Json::Value& value) { return write(value, "  "); }

std::size_t countJsonValues(std::string_view text, std::size_t limit) {
  // Starts at 1 for the top-level value; each opening bracket or brace and each comma outside
  // strings adds one. [1,2,3] counts 4 (the array and three items), while [] counts 2, so the
  // estimate can only be high.
  std::size_t count = 1;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // escaped makes the byte after a backslash, such as the quote in \", not end the string.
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
      // Returns as soon as the count passes limit, so the result is at most limit + 1 and long
      // text over the cap is not scanned to its end.
      if (++count > limit) return count;
    }
  }
  return count;
}

namespace {

// The parse budget: values that parses in progress hold. A share is taken before the document
// is built and given back when its parse ends (the document then belongs to its reader).
class ParseBudget {
 public:
  void take(std::size_t values) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits until this share fits beside those held. parseJson never asks for more than
    // kMaxJsonValues, which equals the budget, so every share fits once the others are given back.
    freed_.wait(lock, [&] { return held_ + values <= kParseBudgetValues; });
    held_ += values;
    peak_ = std::max(peak_, held_);
  }
  void give(std::size_t values) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= values;
    }
    // Notifies after releasing the mutex; every waiter rechecks, as one freed share may let
    // several smaller ones in.
    freed_.notify_all();
  }
  std::size_t peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

ParseBudget& parseBudget() {
  // A function-local static is built once, on first use, with thread-safe initialization.
  static ParseBudget budget;
  return budget;
}

// The share of one parse, from before its document is built until the parse ends.
class BudgetShare {
 public:
  // Parses of kSmallJsonValues values or fewer hold no share, so small answers never wait behind a
  // large one: a count of 4096 takes nothing, 4097 takes 4097.
  explicit BudgetShare(std::size_t values) : values_(values > kSmallJsonValues ? values : 0) {
    if (values_ > 0) parseBudget().take(values_);
  }
  ~BudgetShare() {
    if (values_ > 0) parseBudget().give(values_);
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  std::size_t values_;
};

}  // namespace

std::size_t parseBudgetPeak() { return parseBudget().peak(); }

bool parseJson(std::string_view text, Json::Value& out, std::string* error, std::size_t maxValues) {
  // Caller limits above kMaxJsonValues are lowered, which keeps every share within the budget.
  maxValues = std::min(maxValues, kMaxJsonValues);
  const std::size_t values = countJsonValues(text, maxValues);
  if (values > maxValues) {
    if (error) *error = "more than " + std::to_string(maxValues) + " values";
    return false;
  }
  // The share lives until return, covering the jsoncpp parse and the move into out; the document
  // is no longer counted afterwards.
  const BudgetShare share(values);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = kMaxJsonDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  Json::Value value;
  try {
    // On failure out is left untouched.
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

const Json::Value& jsonMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return Json::Value::nullSingleton();
  // find takes an explicit length and adds no member; a non-object gets the null singleton before
  // find is reached.
  const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : Json::Value::nullSingleton();
}

std::string jsonText(const Json::Value& object, const char* key, const std::string& fallback) {
  const Json::Value& value = jsonMember(object, key);
  return value.isString() ? value.asString() : fallback;
}

bool jsonBool(const Json::Value& object, const char* key, bool fallback) {
  const Json::Value& value = jsonMember(object, key);
  return value.isBool() ? value.asBool() : fallback;
}

int jsonInt(const Json::Value& object, const char* key, int fallback) {
  const Json::Value& value = jsonMember(object, key);
  // isInt accepts a double without fraction inside int's range, so 5.0 reads as 5; isInt64 does
  // the same for 64 bits.
  return value.isInt() ? value.asInt() : fallback;
}

std::int64_t jsonInt64(const Json::Value& object, const char* key, std::int64_t fallback) {
  const Json::Value& value = jsonMember(object, key);
  return value.isInt64() ? value.asInt64() : fallback;
}

std::optional<std::string> scalarText(const Json::Value& value) {
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return std::nullopt;
}

bool readJsonFile(const std::string& path, Json::Value& out, std::string* error) {
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  std::error_code failed;
  // The size is taken before reading, so an oversized file is refused without loading it.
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
  // Shrinks to the bytes actually read, in case the file got shorter after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseJson(text, out, error);
}

}  // namespace tarnix

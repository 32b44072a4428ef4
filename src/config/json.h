#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// Compact JSON: no indentation, UTF-8 kept, 15 significant digits.
std::string toCompactJson(const Json::Value& value);
// Pretty JSON: two-space indentation, otherwise as compact. No final line feed.
std::string toPrettyJson(const Json::Value& value);
// Appends text as a JSON string (quotes included), written as toCompactJson writes strings:
// UTF-8 kept, quote, backslash and control characters escaped.
void appendJsonString(std::string& out, std::string_view text);
// ---- Reading: the one reader of every JSON text the worker takes in ----

// Values (objects, arrays and the items in them) that one document may hold. A document takes
// about 120 bytes per value beside its text, so 8 MiB of tiny values (millions of them) would
// take hundreds of megabytes; at this cap a document stays near 70 MiB. Answers and tool
// reports hold a few thousand values; a dataset's file list takes five per file, so a dataset
// of up to 120,000 files can be read.
inline constexpr std::size_t kMaxJsonValues = 600000;
// Nesting that one document may have; deeper text is refused before it can exhaust a stack.
inline constexpr int kMaxJsonDepth = 1000;
// Files read as JSON are at most this long (the transport's cap on an answer in memory).
inline constexpr std::uintmax_t kMaxJsonFileBytes = 8388608;

// An upper estimate of the values in JSON text: 1 + the containers and commas outside strings.
// Stops counting once it passes `limit`. Cheap enough to run before every parse.
std::size_t countJsonValues(std::string_view text, std::size_t limit);

// Values of the documents that the whole process builds at the same moment, whatever the number
// of threads that read answers: one document at the cap (about 70 MiB) at a time. A parse of a
// document larger than kSmallJsonValues waits until its estimate fits; smaller ones never wait.
inline constexpr std::size_t kParseBudgetValues = kMaxJsonValues;
inline constexpr std::size_t kSmallJsonValues = 4096;
// The most values that parses held of the budget at one moment since the program started.
std::size_t parseBudgetPeak();

// Parses JSON text (comments not collected). False when the text is not JSON, holds more than
// maxValues values (at most kMaxJsonValues; refused before anything is built) or nests deeper
// than kMaxJsonDepth; `error` then says why. The parse takes its share of the parse budget.
bool parseJson(std::string_view text, Json::Value& out, std::string* error = nullptr,
               std::size_t maxValues = kMaxJsonValues);
// The same for a file of at most kMaxJsonFileBytes (a longer one is not read).
bool readJsonFile(const std::string& path, Json::Value& out, std::string* error = nullptr);

// ---- Members: read without trusting the document's types ----
// A value that is not an object, a missing member and a member of another type all read as
// missing, so no document can make a read throw.

// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json::Value& jsonMember(const Json::Value& object, const char* key);
// The member when it is a string, else `fallback`.
std::string jsonText(const Json::Value& object, const char* key, const std::string& fallback = {});
// The member when it is true or false, else `fallback`.
bool jsonBool(const Json::Value& object, const char* key, bool fallback);
// The member when it is a whole number that fits the type (5.0 counts; 5.5 does not), else `fallback`.
int jsonInt(const Json::Value& object, const char* key, int fallback);
std::int64_t jsonInt64(const Json::Value& object, const char* key, std::int64_t fallback);
// A string, number or boolean as the JSON library writes it as text ("5", "1.5", "true"); none
// for null, arrays and objects.
std::optional<std::string> scalarText(const Json::Value& value);

}  // namespace tarnix

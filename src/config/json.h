#pragma once

#include <json/json.h>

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
// Parses JSON text (comments not collected). False when the text is not JSON.
bool parseJson(const std::string& text, Json::Value& out, std::string* error = nullptr);

}  // namespace tarnix

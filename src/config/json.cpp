#include "config/json.h"

#include <memory>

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

std::string toPrettyJson(const Json::Value& value) { return write(value, "  "); }

bool parseJson(const std::string& text, Json::Value& out, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errs)) {
      if (error) *error = errs;
      return false;
    }
  } catch (const Json::Exception& e) {  // e.g. nesting deeper than the reader allows
    if (error) *error = e.what();
    return false;
  }
  out = std::move(value);
  return true;
}

}  // namespace tarnix

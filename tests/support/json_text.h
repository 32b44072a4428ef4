#pragma once

// JSON written into a test as text.

#include <gtest/gtest.h>

#include <string>

#include "config/json.h"

namespace tarnix::test {

// The value of a JSON text; a text that does not parse fails the test that wrote it.
inline Json::Value parseJsonText(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(parseJson(text, value)) << text;
  return value;
}

}  // namespace tarnix::test

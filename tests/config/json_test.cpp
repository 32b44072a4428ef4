// The one reader of outside JSON: hostile documents are refused with a reason or read whole,
// never crash it, and never grow into a document far larger than their text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/json.h"
#include "test_support.h"

using namespace tarnix;

namespace {

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// An array holding `items` zeros: items + 1 values.
std::string arrayOfZeros(std::size_t items) { return "[" + repeated("0,", items - 1) + "0]"; }

// An object with `members` members: members + 1 values.
std::string wideObject(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return text + "}";
}

std::string nested(std::size_t depth) { return repeated("[", depth) + repeated("]", depth); }

}  // namespace

TEST(JsonReader, HostileDocuments) {
  const std::string longString(8 << 20, 'x');
  struct Case {
    const char* name;
    std::string text;
    bool reads;
    std::string error;  // the start of the reason, for a refused document
  };
  const Case cases[] = {
      {"values up to the cap", arrayOfZeros(kMaxJsonValues - 1), true, ""},
      {"one value past the cap", arrayOfZeros(kMaxJsonValues), false, "more than 600000 values"},
      {"8 MiB of tiny values", arrayOfZeros(4 << 20), false, "more than 600000 values"},
      {"8 MiB of empty objects", "[" + repeated("{},", 2 << 20) + "{}]", false, "more than 600000 values"},
      {"a wide object within the cap", wideObject(100000), true, ""},
      {"a wide object past the cap", wideObject(kMaxJsonValues), false, "more than 600000 values"},
      {"nesting at the limit", nested(kMaxJsonDepth - 1), true, ""},
      {"nesting past the limit", nested(kMaxJsonDepth + 1), false, ""},
      {"nesting of 4 MiB", nested(4 << 20), false, "more than 600000 values"},
      {"unclosed nesting of 1 MiB", repeated("{\"a\":", 1 << 20), false, ""},
      {"a string of 8 MiB", "[\"" + longString + "\"]", true, ""},
      {"separators inside strings are not values", "[\"" + repeated(",[{", 1 << 20) + "\"]", true, ""},
      {"escaped quotes keep the string open", "[\"\\\"" + repeated(",", 300000) + "\"]", true, ""},
      {"not JSON", "{\"a\": ", false, ""},
      {"empty text", "", false, ""},
  };
  for (const Case& c : cases) {
    Json::Value out(123);
    std::string error;
    EXPECT_EQ(parseJson(c.text, out, &error), c.reads) << c.name << ": " << error;
    if (c.reads) {
      EXPECT_FALSE(out.isNull()) << c.name;
    } else {
      EXPECT_EQ(out, Json::Value(123)) << c.name << ": a refused document leaves the output alone";
      EXPECT_FALSE(error.empty()) << c.name;
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
  }
}

TEST(JsonReader, ReadsTheDocumentWhole) {
  Json::Value out;
  ASSERT_TRUE(parseJson("{\"s\": \"a,b[c{\", \"n\": [1, 2.5, true, null], /* note */ \"o\": {}}", out));
  EXPECT_EQ(out["s"], "a,b[c{");
  EXPECT_EQ(out["n"].size(), 4u);
  EXPECT_TRUE(out["o"].isObject());
  Json::Value big;
  ASSERT_TRUE(parseJson("[\"" + std::string(8 << 20, 'x') + "\"]", big));
  EXPECT_EQ(big[0].asString().size(), std::size_t(8) << 20);
}

TEST(JsonReader, CountsValuesOutsideStrings) {
  EXPECT_EQ(countJsonValues("{\"a\":1,\"b\":[2,3]}", 100), 5u);
  EXPECT_EQ(countJsonValues("[\"[,{\"]", 100), 2u);
  EXPECT_EQ(countJsonValues("[\"\\\\\",1]", 100), 3u);  // an escaped backslash ends before the quote
  EXPECT_EQ(countJsonValues(arrayOfZeros(1000), 10), 11u);  // stops once past the limit
}

TEST(JsonReader, FilesPastTheSizeCapAreNotRead) {
  tarnix::test::TempDir dir;
  const std::string small = dir.file("small.json");
  tarnix::test::writeFile(small, "{\"task_index\": 2}");
  Json::Value out;
  ASSERT_TRUE(readJsonFile(small, out));
  EXPECT_EQ(out["task_index"], 2);

  const std::string large = dir.file("large.json");
  tarnix::test::writeFile(large, "[\"" + std::string(kMaxJsonFileBytes, 'x') + "\"]");
  std::string error;
  EXPECT_FALSE(readJsonFile(large, out, &error));
  EXPECT_EQ(error, large + " is larger than 8388608 bytes");

  EXPECT_FALSE(readJsonFile(dir.file("missing.json"), out, &error));
  EXPECT_EQ(error, "cannot read " + dir.file("missing.json"));
}

// A reader may ask for fewer values than the cap: the kind of document it expects carries no more.
TEST(JsonReader, AReaderMayAskForFewerValues) {
  Json::Value out;
  std::string error;
  EXPECT_TRUE(parseJson(arrayOfZeros(999), out, &error, 1000)) << error;
  EXPECT_FALSE(parseJson(arrayOfZeros(1000), out, &error, 1000));
  EXPECT_EQ(error, "more than 1000 values");
  // Never more than the cap, whatever is asked.
  EXPECT_FALSE(parseJson(arrayOfZeros(kMaxJsonValues), out, &error, kMaxJsonValues * 2));
}

// However many threads parse large documents at once, the documents being built together hold
// no more values than the process's parse budget; every parse still ends with its document.
TEST(JsonReader, ParsesAtOnceShareOneBudget) {
  const std::string large = arrayOfZeros(kParseBudgetValues / 2 + 1000);
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> read{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        Json::Value out;
        if (parseJson(large, out) && out.size() == kParseBudgetValues / 2 + 1000) ++read;
      }
    });
  }
  // Small documents never wait for the large ones.
  for (int i = 0; i < 100; ++i) {
    Json::Value out;
    EXPECT_TRUE(parseJson(arrayOfZeros(100), out));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read.load(), kThreads * 3);
  EXPECT_LE(parseBudgetPeak(), kParseBudgetValues);
  EXPECT_GT(parseBudgetPeak(), kParseBudgetValues / 2);
}

// Members are read without trusting the document's types: a value that is not an object, a
// missing member and a member of another type all give the fallback, and nothing throws.
TEST(JsonMembers, ReadOnlyTheirOwnTypes) {
  Json::Value doc;
  ASSERT_TRUE(parseJson(R"({"s": "text", "t": true, "i": 7, "w": 5.0, "f": 5.5, "big": 3000000000,
                            "huge": 18446744073709551615, "n": null, "a": [1], "o": {"k": 1}})",
                        doc));
  struct Case {
    const char* key;
    std::string text;
    bool flag;
    int integer;
    std::int64_t integer64;
    std::optional<std::string> scalar;
  };
  const std::vector<Case> cases = {
      {"s", "text", false, -1, -1, "text"},
      {"t", "-", true, -1, -1, "true"},
      {"i", "-", false, 7, 7, "7"},
      {"w", "-", false, 5, 5, "5.0"},
      {"f", "-", false, -1, -1, "5.5"},
      {"big", "-", false, -1, 3000000000, "3000000000"},
      {"huge", "-", false, -1, -1, "18446744073709551615"},
      {"n", "-", false, -1, -1, std::nullopt},
      {"a", "-", false, -1, -1, std::nullopt},
      {"o", "-", false, -1, -1, std::nullopt},
      {"missing", "-", false, -1, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(jsonText(doc, c.key, "-"), c.text);
    EXPECT_EQ(jsonBool(doc, c.key, false), c.flag);
    EXPECT_EQ(jsonInt(doc, c.key, -1), c.integer);
    EXPECT_EQ(jsonInt64(doc, c.key, -1), c.integer64);
    EXPECT_EQ(scalarText(jsonMember(doc, c.key)), c.scalar);
    EXPECT_EQ(jsonMember(doc, c.key).isNull(), c.scalar == std::nullopt && c.key[0] != 'a' && c.key[0] != 'o');
  }
  for (const Json::Value& notAnObject : {Json::Value(), Json::Value(3), Json::Value("s"), Json::Value(Json::arrayValue)}) {
    EXPECT_TRUE(jsonMember(notAnObject, "s").isNull());
    EXPECT_EQ(jsonText(notAnObject, "s"), "");
    EXPECT_TRUE(jsonBool(notAnObject, "t", true));
    EXPECT_EQ(jsonInt(notAnObject, "i", 4), 4);
    EXPECT_EQ(jsonInt64(notAnObject, "i", 4), 4);
  }
}

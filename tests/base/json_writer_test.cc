/*
 * Checks JSON text in both directions: what the writer produces is compared with exact text, and
 * parsed objects are read back field by field. Writer calls chain on one object that Finish
 * consumes through std::move, so Ok has to be asked before it.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "support/matchers.h"

namespace {

std::string Quote(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form, one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, NestedValuesAndCommas) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("a")
      .Int(-5)
      .Key("b")
      .BeginArray()
      .Bool(true)
      .Null()
      .String("x")
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("c")
      .BeginObject()
      .Key("d")
      .Raw("[1,2]")
      .EndObject()
      .Key("t")
      .Time(base::Instant::FromUnix(0, 500'000'000))
      .EndObject();
  auto text = std::move(w).Finish();
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"a":-5,"b":[true,null,"x",{}],"c":{"d":[1,2]},"t":"1970-01-01T00:00:00.5Z"})");
}

TEST(JsonWriter, InstantOutOfRangeSpoilsTheWhole) {
  base::JsonWriter w;
  // This second is one past 9999-12-31T23:59:59Z. The chain goes on after the failure, which must
  // still be visible at the end.
  w.BeginObject()
      .Key("t")
      .Time(base::Instant::FromUnix(253402300800, 0))
      .EndObject();  // year 10000
  EXPECT_FALSE(w.Ok());
  EXPECT_FALSE(std::move(w).Finish().has_value());
}

TEST(JsonReader, FieldMatchingAndTypes) {
  auto v =
      base::ParseJson(R"({"ID":"folded","name":"exact","NAME":"other","n":3,"f":1.5,"b":true})");
  ASSERT_OK(v);
  const auto& o = v->get_object();
  std::string s;
  ASSERT_OK(base::ReadString(o, "id", s));
  EXPECT_EQ(s, "folded");
  ASSERT_OK(base::ReadString(o, "name", s));
  EXPECT_EQ(s, "exact");
  // The final check of 3 covers two reads: neither the refused 1.5 nor the missing field may
  // overwrite n.
  int64_t n = 0;
  ASSERT_OK(base::ReadInt(o, "n", n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(base::ReadInt(o, "f", n).has_value());
  EXPECT_FALSE(base::ReadString(o, "b", s).has_value());
  ASSERT_OK(base::ReadInt(o, "missing", n));
  EXPECT_EQ(n, 3);  // untouched
}

TEST(JsonReader, RefusesGarbage) {
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,2", "{} x", "nul", "\"\\u12\""}) {
    EXPECT_FALSE(base::ParseJson(bad).has_value()) << bad;
  }
  // The brackets balance, so it is the depth of 10000 that must be refused, not the syntax.
  EXPECT_FALSE(base::ParseJson(std::string(10000, '[') + std::string(10000, ']')).has_value());
}

}  // namespace

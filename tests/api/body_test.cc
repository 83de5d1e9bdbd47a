/*
 * Checks how api::ReadBody fills strings, and in its list form a vector of strings, from a JSON
 * request body, and which error texts it gives when it refuses one. Two small structs bind body
 * keys to their own members, so a test makes one, calls Read and then looks at the status or the
 * members. A new struct is made for each case, so no value from an earlier body can satisfy a
 * later check. The surrogate test also runs base::ParseJson, and a last group pins the exact text
 * of the answer envelopes.
 */
#include "api/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "support/matchers.h"

namespace {

struct Produce {
  std::string queue, message, producer;
  base::Status Read(std::string_view body) {
    // The first string is the name a failed 'required' check shows, the second the key looked for
    // in the body. The flag marks a required field: `{}` yields a line for Queue and one for
    // Message, but none for Producer.
    return api::ReadBody(body, {{"Queue", "queue", true, &queue},
                                {"Message", "message", true, &message},
                                {"Producer", "producer", false, &producer}});
  }
};

// Also used by the list test below: the unnamed namespaces of one source file are the same
// namespace.
const std::string kQueueLine =
    "Key: 'Queue' Error:Field validation for 'Queue' failed on the 'required' tag";
const std::string kMessageLine =
    "Key: 'Message' Error:Field validation for 'Message' failed on the 'required' tag";

// A body with nothing but whitespace is "EOF"; one that stops inside a value is "unexpected EOF".
// For a required field, a missing key, null and "" all fail alike, and the lines are joined by a
// newline in the order the fields are declared.
TEST(ReadBody, ErrorTexts) {
  const struct {
    std::string body, error;
  } cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"queue":"q")", "unexpected EOF"},
      {R"({"queue":"q)", "unexpected EOF"},
      {"{}", kQueueLine + "\n" + kMessageLine},
      {"null", kQueueLine + "\n" + kMessageLine},
      {R"({"queue":"","message":"m"})", kQueueLine},
      {R"({"queue":null,"message":"m"})", kQueueLine},
  };
  for (const auto& c : cases) {
    Produce p;
    EXPECT_ERR_TEXT(p.Read(c.body), c.error);
  }
}

// The wording is left open here; it must only be present and differ from "EOF", the text for a
// body that holds no value.
TEST(ReadBody, MalformedOrWrongTypeIsDescribed) {
  for (std::string_view body :
       {R"({"queue":1,"message":"m"})", "[1]", "\"text\"", "{x}", "{\"queue\":\"\xff\"}", "nul"}) {
    Produce p;
    auto st = p.Read(body);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_FALSE(st.error().Message().empty());
    EXPECT_NE(st.error().Message(), "EOF");
  }
}

TEST(ReadBody, KeysAndTrailingText) {
  Produce p;
  // Reading ends at the closing brace, so the text after it does no harm, and an unknown key is
  // passed over with its nested value.
  ASSERT_OK(p.Read(R"({"QUEUE":"q","Message":"hello","extra":{"a":[1]}} trailing {garbage)"));
  EXPECT_EQ(p.queue, "q");
  EXPECT_EQ(p.message, "hello");
  EXPECT_EQ(p.producer, "");
  Produce exact;
  // With both spellings present, the value under the exact key is the one kept.
  ASSERT_OK(exact.Read(R"({"Queue":"folded","queue":"exact","message":"m"})"));
  EXPECT_EQ(exact.queue, "exact");
}

// A lone surrogate escape is read as U+FFFD, as the writer shows bytes that
// are not UTF-8; a pair is one character; everything else is as before.
TEST(ReadBody, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  // A pair combines as 0x10000 + (0xd83d - 0xd800) * 0x400 + (0xde00 - 0xdc00) = 0x1f600, four
  // bytes in UTF-8. A high surrogate followed by another high one is replaced alone, and the
  // second can still begin a pair.
  const struct {
    std::string escaped;  // the message's JSON text, between the quotes
    std::string want;
  } cases[] = {
      {R"(\ud800)", fffd},
      {R"(\uDBFF)", fffd},
      {R"(\udc00)", fffd},
      {R"(a\ud800b)", "a" + fffd + "b"},
      {R"(\ud800\ud800)", fffd + fffd},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\n)", fffd + "\n"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d\ude00\udc00)", "\xf0\x9f\x98\x80" + fffd},
      {R"(\ud800\ud83d\ude00)", fffd + "\xf0\x9f\x98\x80"},
      {R"(\\ud800)", R"(\ud800)"},   // an escaped backslash, then text
      {R"(\\\ud800)", "\\" + fffd},  // an escaped backslash, then a lone surrogate
      {R"(\u00e9\ufffd)", "\xc3\xa9" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    Produce p;
    ASSERT_OK(p.Read(R"({"queue":"q","message":")" + c.escaped + R"("})"));
    EXPECT_EQ(p.message, c.want);
  }
  // In a key too, and malformed escapes stay malformed.
  Produce key;
  ASSERT_OK(key.Read(R"({"queue":"q","message":"m","x\ud800":1})"));
  // Replacement covers only complete escapes inside a closed string: three hex digits, a cut-off
  // second escape, an escape outside quotes and an unclosed string are still refused.
  for (std::string_view bad : {R"({"queue":"\ud80","message":"m"})", R"({"queue":"\ud800\u12"})",
                               R"({"queue":\ud800})", R"({"queue":"q\ud800)"}) {
    Produce p;
    EXPECT_FALSE(p.Read(bad).has_value()) << bad;
  }
  // The stored-record reader takes them the same way.
  auto v = base::ParseJson(R"({"content":"\udfff"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("content").as_string(), fffd);
}

TEST(Envelope, KeyOrder) {
  EXPECT_EQ(api::EnvelopeData(R"({"a":1})"), R"({"data":{"a":1},"success":true})");
  EXPECT_EQ(api::EnvelopeOk(), R"({"success":true})");
  EXPECT_EQ(api::EnvelopeError("no <message>"),
            R"({"message":"no \u003cmessage\u003e","success":false})");
}

}  // namespace

namespace {

// A batch body: one text field and one list field of at most 3 entries.
struct Batch {
  std::string queue;
  std::vector<std::string> messages;
  base::Status Read(std::string_view body) {
    // The list takes a limit where a text field takes its flag, yet a missing, null or empty list
    // is refused as required.
    return api::ReadBody(body, {{"Queue", "queue", true, &queue}},
                         {"Messages", "messages", 3, &messages});
  }
};

TEST(ReadBodyList, EntriesAndRefusals) {
  Batch ok;
  ASSERT_OK(ok.Read(R"({"queue":"q","MESSAGES":["a","b\u00e9","c"]} trailing)"));
  EXPECT_EQ(ok.messages, (std::vector<std::string>{"a", "b\xc3\xa9", "c"}));

  const std::string messages_line =
      "Key: 'Messages' Error:Field validation for 'Messages' failed on the 'required' tag";
  // Entries are counted from zero, so the empty string in ["a",""] is reported as Messages[1].
  // Type errors use the body's key, messages, instead. Four entries exceed the limit; the three
  // read above just fit.
  const struct {
    std::string body, error;
  } refused[] = {
      {"", "EOF"},
      {"{}", kQueueLine + "\n" + messages_line},
      {R"({"queue":"q","messages":null})", messages_line},
      {R"({"queue":"q","messages":[]})", messages_line},
      {R"({"queue":"q","messages":["a",""]})",
       "Key: 'Messages[1]' Error:Field validation for 'Messages[1]' failed on the 'required' tag"},
      {R"({"queue":"q","messages":{"a":1}})",
       "json: cannot unmarshal object into field messages of type []string"},
      {R"({"queue":"q","messages":["a",["b"]]})",
       "json: cannot unmarshal array into field messages[1] of type string"},
      {R"({"queue":"q","messages":["a","b","c","d"]})", "messages: at most 3 entries, got 4"},
      {R"([["a"]])", "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : refused) {
    Batch b;
    SCOPED_TRACE(c.body);
    EXPECT_ERR_TEXT(b.Read(c.body), c.error);
  }
}

}  // namespace

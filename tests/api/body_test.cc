#include "api/body.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace {

struct Produce {
  std::string queue, message, producer;
  base::Status Read(std::string_view body) {
    return api::ReadBody(body, {{"Queue", "queue", true, &queue},
                                {"Message", "message", true, &message},
                                {"Producer", "producer", false, &producer}});
  }
};

const std::string kQueueLine =
    "Key: 'Queue' Error:Field validation for 'Queue' failed on the 'required' tag";
const std::string kMessageLine =
    "Key: 'Message' Error:Field validation for 'Message' failed on the 'required' tag";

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

TEST(ReadBody, MalformedOrWrongTypeIsDescribed) {
  for (std::string_view body : {R"({"queue":1,"message":"m"})", "[1]", "\"text\"", "{x}",
                                "{\"queue\":\"\xff\"}", "nul"}) {
    Produce p;
    auto st = p.Read(body);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_FALSE(st.error().Message().empty());
    EXPECT_NE(st.error().Message(), "EOF");
  }
}

TEST(ReadBody, KeysAndTrailingText) {
  Produce p;
  ASSERT_OK(p.Read(R"({"QUEUE":"q","Message":"hello","extra":{"a":[1]}} trailing {garbage)"));
  EXPECT_EQ(p.queue, "q");
  EXPECT_EQ(p.message, "hello");
  EXPECT_EQ(p.producer, "");
  Produce exact;
  ASSERT_OK(exact.Read(R"({"Queue":"folded","queue":"exact","message":"m"})"));
  EXPECT_EQ(exact.queue, "exact");
}

TEST(Envelope, KeyOrder) {
  EXPECT_EQ(api::EnvelopeData(R"({"a":1})"), R"({"data":{"a":1},"success":true})");
  EXPECT_EQ(api::EnvelopeOk(), R"({"success":true})");
  EXPECT_EQ(api::EnvelopeError("no <message>"), R"({"message":"no \u003cmessage\u003e","success":false})");
}

}  // namespace

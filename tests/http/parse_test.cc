#include "http/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using Outcome = ParsedRequest::Outcome;

TEST(ParseRequestTest, OutcomesMatchTheConnection) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_target_bytes = 64;
  o.max_body_bytes = 16;
  struct Case {
    std::string raw;
    Outcome outcome;
    int status;
    bool too_large;
    bool keep_alive;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kDispatch, 0, false, true},
      {"GET /a HTTP/1.0\r\n\r\n", Outcome::kDispatch, 0, false, false},
      {"GET /a HTTP/1.1\r\nHost: t\r\n", Outcome::kIncomplete, 0, false, false},
      {"", Outcome::kIncomplete, 0, false, false},
      {"GET /a HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", Outcome::kRefused, 431, false,
       false},
      {"GET /" + std::string(64, 'x') + " HTTP/1.1\r\n\r\n", Outcome::kRefused, 414, false, false},
      {"GET /bad%zz HTTP/1.1\r\n\r\n", Outcome::kRefused, 400, false, false},
      {"GET a HTTP/1.1\r\n\r\n", Outcome::kRefused, 400, false, false},
      {"NOT A REQUEST\r\n\r\n", Outcome::kRefused, 400, false, false},
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", Outcome::kIncomplete, 0, false, false},
      {"POST /a HTTP/1.1\r\nContent-Length: 17\r\n\r\n", Outcome::kDispatch, 0, true, false},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       Outcome::kDispatch, 0, true, false},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Outcome::kIncomplete, 0, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 80));
    Request request;
    ParsedRequest got = ParseRequestForTesting(c.raw, o, request);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body_too_large, c.too_large);
    EXPECT_EQ(got.keep_alive, c.keep_alive);
    if (c.too_large) {
      EXPECT_EQ(request.body, "");
    }
  }
}

TEST(ParseRequestTest, FillsTheRequestAndStopsAtItsEnd) {
  const std::string first =
      "POST http://host/q%20x/y?a=1&b HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nx-a: 2\r\n"
      "Content-Length: 4\r\n\r\nbody";
  const std::string raw = first + "GET * HTTP/1.1\r\n\r\n";
  Request request;
  ParsedRequest got = ParseRequestForTesting(raw, {}, request);
  ASSERT_EQ(got.outcome, Outcome::kDispatch);
  EXPECT_EQ(got.consumed, first.size());
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "http://host/q%20x/y?a=1&b");
  EXPECT_EQ(request.path, "/q x/y");
  EXPECT_EQ(request.raw_query, "a=1&b");
  EXPECT_EQ(request.version, 11);
  EXPECT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers.Value("x-a"), "1");
  EXPECT_EQ(request.body, "body");

  // The next request reuses the same Request, as a connection does.
  got = ParseRequestForTesting(std::string_view(raw).substr(got.consumed), {}, request);
  ASSERT_EQ(got.outcome, Outcome::kDispatch);
  EXPECT_EQ(request.path, "*");
  EXPECT_EQ(request.raw_query, "");
  EXPECT_EQ(request.headers.size(), 0u);
  EXPECT_EQ(request.body, "");
}

}  // namespace
}  // namespace http

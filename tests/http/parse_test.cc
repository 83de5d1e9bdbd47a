/*
 * Runs RequestReader over raw HTTP/1.x text and checks what it makes of each request: dispatched,
 * refused, rejected in its body, or still waiting for bytes. Most input goes through the Feed
 * helper, which plays the connection: it buffers arriving pieces and offers unconsumed bytes
 * again, so one input can be tried whole and split at awkward places. The reader and the Request
 * outlive a single request, so leftovers from an earlier one would show up in the checks. The code
 * calls Next before the first Feed and again before each new request, because a final outcome
 * repeats until then.
 */
#include "http/parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

using Outcome = RequestReader::Outcome;

// What reading one request came to.
struct Read {
  // Stays at kNeedMore unless a final step overwrites it, which is how input that ends too early
  // is reported.
  Outcome outcome = Outcome::kNeedMore;
  // Copied from the final step only. It remains 0 when the input runs out, and the tests also
  // expect 0 for a dispatched request.
  int status = 0;
  // Bytes of the input the request used.
  size_t used = 0;
  // Noted separately because kSendContinue is not a final outcome: reading goes on after it and
  // ends with another one.
  bool continue_asked = false;
};

// Feeds `bytes` to `reader` the way a connection does: `piece` bytes arrive
// at a time, and what a step did not consume is handed over again with what
// arrives next. Stops at the first final step; kNeedMore when the input ends
// first.
Read Feed(RequestReader& reader, std::string_view bytes, Request& request, size_t piece) {
  Read read;
  std::string pending;
  size_t offered = 0;
  while (true) {
    // The first call offers an empty buffer, so the reader must also cope with having no bytes at
    // all.
    RequestReader::Step step = reader.Feed(pending, request);
    EXPECT_LE(step.consumed, pending.size());
    // What stays in `pending` is offered again from its first byte, so the reader sees an
    // unfinished line whole once the rest has arrived.
    pending.erase(0, step.consumed);
    read.used += step.consumed;
    if (step.outcome == Outcome::kSendContinue) {
      read.continue_asked = true;
      // Goes back to the reader without adding bytes, as body bytes may already be pending and the
      // reader can move on with them.
      continue;
    }
    if (step.outcome != Outcome::kNeedMore) {
      read.outcome = step.outcome;
      read.status = step.status;
      return read;
    }
    // The reader has already seen everything in `pending` here, so with no input left the request
    // is incomplete.
    if (offered == bytes.size()) return read;
    // The last piece may be shorter: 10 bytes in pieces of 7 arrive as 7 and then 3. A `piece`
    // larger than the input delivers it in one go.
    const size_t n = std::min(piece, bytes.size() - offered);
    pending.append(bytes.substr(offered, n));
    offered += n;
  }
}

// Limits low enough for short literals to cross: a target of "/" and 64 letters is 65 bytes
// against 64, and a Content-Length of 17 is one more than the body limit of 16.
ServerOptions SmallLimits() {
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_target_bytes = 64;
  o.max_body_bytes = 16;
  return o;
}

// Puts `body` after the header exactly as given. The caller writes chunk sizes, CRLFs, the last
// chunk and trailers itself, which lets the tests pass malformed framing.
std::string Chunked(std::string_view body) {
  return fmt::format("POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{}", body);
}

// Checks one request per row, each with a new reader. The outcome must not depend on how the bytes
// are split, so every row runs with three piece sizes and the same expectations.
TEST(RequestReaderTest, OutcomesWholeAndInPieces) {
  const ServerOptions o = SmallLimits();
  struct Case {
    std::string raw;
    Outcome outcome;
    // The HTTP status that goes with kRefuse or kBadBody, and 0 for the other outcomes.
    int status;
    std::string body;
    // An oversized body doesn't make the outcome a refusal: the request is still dispatched, with
    // an empty body, this flag set and keep-alive off.
    bool too_large;
    // For a dispatched request this follows the version and the Connection header: on by default
    // in HTTP/1.1, off in HTTP/1.0 unless keep-alive is asked for. Unfinished, refused and
    // bad-body rows expect false.
    bool keep_alive;
  };
  // Chunk sizes are hexadecimal: "A" announces 10 bytes, while "10" announces 16, which just fits,
  // so the one-byte chunk after it takes the body to 17 and over the limit. A size of sixteen f
  // digits counts as too large, but one of 17 digits is malformed even when leading zeros keep its
  // value at 3.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kDispatch, 0, "", false, true},
      {"GET /a HTTP/1.0\r\n\r\n", Outcome::kDispatch, 0, "", false, false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Outcome::kDispatch, 0, "", false, true},
      {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", Outcome::kDispatch, 0, "", false,
       false},
      {"GET /a HTTP/1.1\r\nHost: t\r\n", Outcome::kNeedMore, 0, "", false, false},
      {"", Outcome::kNeedMore, 0, "", false, false},
      {"\r\n\r\n\n", Outcome::kNeedMore, 0, "", false, false},
      // Empty lines before the request line are skipped.
      {"\r\n\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kDispatch, 0, "", false, true},
      // Header refusals.
      {"GET /a HTTP/1.1\r\nHost: t\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", Outcome::kRefuse,
       431, "", false, false},
      {"GET /" + std::string(64, 'x') + " HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kRefuse, 414, "",
       false, false},
      {"GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET a HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"NOT A REQUEST\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"\rGET /a HTTP/1.1\r\nHost: t\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      // Header lines end in CRLF; a bare LF or CR is refused without waiting for more.
      {"GET /a HTTP/1.1\nHost: t\n\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: t\r\nHost:x\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: t\rX: y\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: t\r\nX: y", Outcome::kNeedMore, 0, "", false, false},
      // Host: exactly one in HTTP/1.1, at most one in HTTP/1.0, and a host.
      {"GET /a HTTP/1.1\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", Outcome::kRefuse, 400, "", false, false},
      {"GET /a HTTP/1.1\r\nHost: [::1]:9700\r\n\r\n", Outcome::kDispatch, 0, "", false, true},
      {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", Outcome::kDispatch, 0, "", false, true},
      // Framing the header cannot settle.
      {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       Outcome::kRefuse, 400, "", false, false},
      {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::kRefuse, 400, "", false, false},
      {"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       Outcome::kRefuse, 400, "", false, false},
      {"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", Outcome::kRefuse,
       400, "", false, false},
      // Content-Length bodies.
      {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab", Outcome::kNeedMore, 0, "",
       false, false},
      {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde", Outcome::kDispatch, 0,
       "abcde", false, true},
      {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", Outcome::kDispatch, 0, "", false,
       true},
      {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n", Outcome::kDispatch, 0, "", true,
       false},
      // Chunked bodies.
      {Chunked("3\r\nabc\r\n2;x=\"y\"\r\nde\r\n0\r\n\r\n"), Outcome::kDispatch, 0, "abcde", false,
       true},
      {Chunked("A \r\n0123456789\r\n0\r\nX-T: v\r\nY: \r\n\r\n"), Outcome::kDispatch, 0,
       "0123456789", false, true},
      {Chunked("00000000000000003\r\nabc\r\n0\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n"), Outcome::kDispatch, 0, "", true,
       false},
      {Chunked("ffffffffffffffff\r\n"), Outcome::kDispatch, 0, "", true, false},
      {Chunked("zz\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("123456789abcdef012\r\nx\r\n0\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\nabc\n0\n\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\r\nabc\n0\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\r\nabcX\r\n0\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3;a\nb\r\nabc\r\n0\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\r\nabc\r\n0\r\n\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\r\nabc\r\n0\r\nno colon\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\r\nabc\r\n0\r\n: v\r\n\r\n"), Outcome::kBadBody, 400, "", false, false},
      {Chunked("3\r\nabc\r\n0\r\nX: " + std::string(1100, 'v') + "\r\n\r\n"), Outcome::kBadBody,
       431, "", false, false},
      {Chunked("3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n"), Outcome::kBadBody, 400, "",
       false, false},
      {Chunked("3\r\nab"), Outcome::kNeedMore, 0, "", false, false},
  };
  for (const Case& c : cases) {
    // Size + 1 delivers the row at once and is nonzero even for the empty row. Pieces of 1 split
    // every CRLF and chunk size, and pieces of 7 cut at uneven places.
    for (size_t piece : {c.raw.size() + 1, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(fmt::format("{} (in pieces of {})", c.raw.substr(0, 90), piece));
      RequestReader reader(o);
      reader.Next();
      Request request;
      // Filled beforehand so that a dispatched request without a body fails the check below unless
      // the reader clears the old text.
      request.body = "left over";
      Read got = Feed(reader, c.raw, request, piece);
      EXPECT_EQ(got.outcome, c.outcome);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(reader.BodyTooLarge(), c.too_large);
      EXPECT_EQ(reader.KeepAlive(), c.keep_alive);
      if (c.outcome == Outcome::kDispatch) {
        EXPECT_EQ(request.body, c.body);
      }
      // A final step repeats itself and consumes nothing until Next.
      if (c.outcome != Outcome::kNeedMore) {
        // Offers a complete, valid request, so a reader that had gone on to new input would
        // consume bytes or change its outcome.
        RequestReader::Step again = reader.Feed("GET / HTTP/1.1\r\nHost: t\r\n\r\n", request);
        EXPECT_EQ(again.outcome, c.outcome);
        EXPECT_EQ(again.consumed, 0u);
      }
    }
  }
}

TEST(RequestReaderTest, FillsTheRequestAndStopsAtItsEnd) {
  const std::string first =
      "POST http://host/q%20x/y?a=1&b HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nx-a: 2\r\n"
      "Content-Length: 4\r\n\r\nbody";
  // A second request follows directly, so `consumed` must equal the length of the first and not
  // that of the whole input.
  const std::string raw = first + "GET * HTTP/1.1\r\nHost: u\r\n\r\n";
  RequestReader reader({});
  reader.Next();
  Request request;
  RequestReader::Step got = reader.Feed(raw, request);
  ASSERT_EQ(got.outcome, Outcome::kDispatch);
  EXPECT_EQ(got.consumed, first.size());
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "http://host/q%20x/y?a=1&b");
  // Only the path is decoded and freed of scheme and host; `target` keeps the text as sent, and
  // the query stays raw.
  EXPECT_EQ(request.path, "/q x/y");
  EXPECT_EQ(request.raw_query, "a=1&b");
  EXPECT_EQ(request.version, 11);
  // X-A and x-a count as two entries beside Host and Content-Length. The lookup ignores case and
  // gives the first value, "1".
  EXPECT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers.Value("x-a"), "1");
  EXPECT_EQ(request.body, "body");

  // The next request reuses the same Request, as a connection does.
  reader.Next();
  got = reader.Feed(std::string_view(raw).substr(first.size()), request);
  ASSERT_EQ(got.outcome, Outcome::kDispatch);
  EXPECT_EQ(request.path, "*");
  EXPECT_EQ(request.raw_query, "");
  EXPECT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.body, "");
}

// Requests following one another on one connection, as one stream of bytes:
// each request sees its own body, never one left by the request before it.
TEST(RequestReaderTest, RequestsInSequence) {
  struct Case {
    std::string name;
    std::string raw;
    // Path and body of each request dispatched, in order.
    std::vector<std::pair<std::string, std::string>> want;
    // How the last request ends (after the dispatched ones).
    Outcome last;
  };
  // The JSON body is exactly the 7 bytes that Content-Length announces, so whatever is appended
  // starts the next request.
  const std::string login = "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  const Case cases[] = {
      {"an empty body after a body",
       login + "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       {{"/login", "{\"a\":1}"}, {"/login", ""}},
       Outcome::kNeedMore},
      {"no body after a chunked body",
       Chunked("2\r\nab\r\n0\r\n\r\n") + "POST /b HTTP/1.1\r\nHost: t\r\n\r\n",
       {{"/a", "ab"}, {"/b", ""}},
       Outcome::kNeedMore},
      {"a stray CRLF after a body",
       login + "\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n",
       {{"/login", "{\"a\":1}"}, {"/next", ""}},
       Outcome::kNeedMore},
      {"CRLFs after the last request",
       "GET /a HTTP/1.1\r\nHost: t\r\n\r\n\r\n\r\n",
       {{"/a", ""}},
       Outcome::kNeedMore},
      {"a refused request after a good one",
       "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {{"/a", ""}},
       Outcome::kRefuse},
      {"a malformed chunked body after a good one",
       login + Chunked("zz\r\n"),
       {{"/login", "{\"a\":1}"}},
       Outcome::kBadBody},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.raw.size() + 1, size_t{1}, size_t{5}}) {
      SCOPED_TRACE(fmt::format("{} (in pieces of {})", c.name, piece));
      RequestReader reader({});
      Request request;
      std::string_view rest = c.raw;
      size_t dispatched = 0;
      Read got;
      while (true) {
        // Needed before each request, since the reader would otherwise repeat the previous
        // dispatch and consume nothing.
        reader.Next();
        got = Feed(reader, rest, request, piece);
        if (got.outcome != Outcome::kDispatch) break;
        // Stops the test before an unexpected extra request would index past the end of `want`.
        ASSERT_LT(dispatched, c.want.size());
        EXPECT_EQ(request.path, c.want[dispatched].first);
        EXPECT_EQ(request.body, c.want[dispatched].second);
        ++dispatched;
        // Moves on by the bytes this request used. After the last good request `rest` is empty or
        // holds what follows it, and one more round yields the outcome compared with `last`.
        rest.remove_prefix(got.used);
        // Leaving here keeps kDispatch in `got`, which no row expects as `last`, so a connection
        // closed too early fails the test.
        if (!reader.KeepAlive()) break;
      }
      EXPECT_EQ(dispatched, c.want.size());
      EXPECT_EQ(got.outcome, c.last);
    }
  }
}

TEST(RequestReaderTest, ContinueIsAskedOnceBeforeTheBody) {
  const std::string raw =
      "POST /a HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc";
  RequestReader reader({});
  reader.Next();
  Request request;
  // The header is 70 bytes long, so the 18th piece of 4 completes it and also brings "ab". The
  // reader is expected to ask for the continue even with part of the body there, and "c" arrives
  // afterwards.
  Read got = Feed(reader, raw, request, 4);
  EXPECT_TRUE(got.continue_asked);
  EXPECT_EQ(got.outcome, Outcome::kDispatch);
  EXPECT_EQ(request.body, "abc");

  // Not for HTTP/1.0, nor when there is no body to wait for.
  for (std::string other :
       {"POST /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
        "GET /a HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n\r\n"}) {
    // The same reader serves all three requests, so Next must also clear what it remembers about
    // the earlier continue.
    reader.Next();
    got = Feed(reader, other, request, other.size());
    EXPECT_FALSE(got.continue_asked) << other;
    EXPECT_EQ(got.outcome, Outcome::kDispatch) << other;
  }
}

TEST(RequestReaderTest, StartedAfterTheFirstByteOfARequest) {
  RequestReader reader({});
  reader.Next();
  Request request;
  EXPECT_FALSE(reader.Started());
  // Empty lines before a request are consumed at once but don't count as its start.
  EXPECT_EQ(reader.Feed("\r\n", request).consumed, 2u);
  EXPECT_FALSE(reader.Started());
  EXPECT_EQ(reader.Feed("G", request).outcome, Outcome::kNeedMore);
  EXPECT_TRUE(reader.Started());
  EXPECT_FALSE(reader.ReadingBody());
  // Calls the reader directly, so the test itself offers the earlier "G" again as the first byte
  // of this input. Two of the four announced body bytes are present, which leaves the reader
  // inside the body.
  RequestReader::Step step =
      reader.Feed("GET /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab", request);
  EXPECT_EQ(step.outcome, Outcome::kNeedMore);
  EXPECT_TRUE(reader.ReadingBody());
  // Next also abandons a request halfway through its body and puts the reader back to not started.
  reader.Next();
  EXPECT_FALSE(reader.Started());
}

}  // namespace
}  // namespace http

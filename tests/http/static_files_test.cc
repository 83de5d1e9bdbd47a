/*
 * Runs the static file handler behind a real router and checks status, headers and body, with no
 * network involved. The fixture builds a small directory tree under /tmp, mounts its web/static
 * part at /static/ and deletes the tree afterwards. Each test asks for paths through Get, which
 * does by hand what a server would do: match the route, then run the handler chain or write the
 * router's own answer. One file lies outside the mounted root so that an escape from the root
 * would show in the body.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "http/router.h"

namespace http {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  // The order matters at the end: the modification time is set after range.txt has been written,
  // because a later write would move it again.
  StaticFilesTest() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/parvox_static_XXXXXX";
    base_ = mkdtemp(tmpl);
    fs::create_directories(base_ / "web/static/sub");
    fs::create_directories(base_ / "web/static/empty");
    fs::create_directories(base_ / "web/static/site");
    Write("web/static/app.css", "body{}");
    // The length is passed because the data starts with a zero byte; without it the string would
    // end there and be empty.
    Write("web/static/sub/data.bin", std::string("\x00\x01\x02\x03", 4));
    Write("web/static/sub/notes", "plain words");
    Write("web/static/site/index.html", "<html>site</html>");
    Write("web/static/range.txt", "0123456789");
    Write("secret.txt", "do not serve");
    fs::create_symlink(base_ / "secret.txt", base_ / "web/static/link-out");
    fs::create_symlink(base_ / "web/static/app.css", base_ / "web/static/link-in.css");
    // A fixed modification time for the conditional cases.
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    utimensat(AT_FDCWD, (base_ / "web/static/range.txt").c_str(), times, 0);
    router_.GET("/static/*filepath", StaticFiles((base_ / "web/static").string()));
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  ~StaticFilesTest() override { fs::remove_all(base_); }

  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(base_ / rel, std::ios::binary) << content;
  }

  struct Answer {
    int status;
    std::string body;
    Response response;
  };

  // Sends one GET without a socket. A match gives one of three outcomes: the router's
  // trailing-slash redirect, a handler chain, or the router's 404. The path goes in as it would
  // look after percent-decoding, and the query is kept apart from it.
  Answer Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string query = "") {
    Request request;
    request.method = "GET";
    request.path = path;
    request.raw_query = query;
    for (auto& [k, v] : headers) request.headers.Add(k, v);
    Response response;
    Context ctx;
    // Reset comes before Find, since Find receives the context's parameters to work with.
    ctx.Reset(&request, &response, nullptr);
    RouteMatch m = router_.Find("GET", path, ctx.params());
    if (m.kind == RouteMatch::Kind::kRedirect) {
      Router::WriteTrailingSlashRedirect(ctx, m.redirect_path);
    } else if (m.kind == RouteMatch::Kind::kRoute) {
      ctx.SetChain(m.chain);
      ctx.Next();
    } else {
      response.status = 404;
      Router::FinishNotFound(response);
    }
    // Request, response and context are locals, so the answer carries the response by value.
    return {response.status, response.body, response};
  }

  static constexpr std::time_t kMtime = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  fs::path base_;
  Router router_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypes) {
  auto css = Get("/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.response.headers.Value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.response.headers.Value("Last-Modified").empty());
  EXPECT_EQ(Get("/static/sub/data.bin").response.headers.Value("Content-Type"),
            "application/octet-stream");
  // This name has no extension that could give the type, yet the text content is still served as
  // plain text.
  EXPECT_EQ(Get("/static/sub/notes").response.headers.Value("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/static/link-in.css").body, "body{}");
  // The extension is matched without regard to case, and the directory in front of it plays no
  // part.
  EXPECT_EQ(ContentTypeByExtension("x/APP.JS"), "text/javascript; charset=utf-8");
}

TEST_F(StaticFilesTest, DirectoriesAndRedirects) {
  struct Case {
    const char* path;
    int status;
    const char* location;
    const char* body;
  };
  // Locations from the file handler are relative: "site/" seen from /static/site leads to
  // /static/site/, and "../app.css" seen from /static/app.css/ leads back to /static/app.css.
  const Case cases[] = {
      // No listing: a directory without index.html is an empty list with 404.
      {"/static/", 404, "", "<pre>\n</pre>\n"},
      {"/static/empty/", 404, "", "<pre>\n</pre>\n"},
      {"/static/site/", 200, "", "<html>site</html>"},
      {"/static/site", 301, "site/", ""},
      {"/static/site/index.html", 301, "./", ""},
      {"/static/app.css/", 301, "../app.css", ""},
      {"/static/missing.css", 404, "", ""},
      // The route itself without its slash: the router's redirect.
      {"/static", 301, "/static/", "<a href=\"/static/\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    auto a = Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.response.headers.Value("Location"), c.location) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // The query has to survive the redirect, placed after the added slash.
  EXPECT_EQ(Get("/static/site", {}, "v=1").response.headers.Value("Location"), "site/?v=1");
}

TEST_F(StaticFilesTest, NeverLeavesTheRoot) {
  // Paths arrive decoded: "%2e%2e%2f" is already "../" here.
  const char* attempts[] = {
      "/static/../secret.txt",  "/static/../../secret.txt",        "/static/sub/../../secret.txt",
      "/static/..\\secret.txt", "/static/sub\\..\\..\\secret.txt", "/static//etc/passwd",
      "/static/link-out",
  };
  for (const char* path : attempts) {
    auto a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body.find("do not serve"), std::string::npos) << path;
  }
  std::string with_nul("/static/app.css");
  // A C string would end at this byte and name the existing app.css, so a 200 here would mean the
  // path had been cut short.
  with_nul.push_back('\0');
  EXPECT_EQ(Get(with_nul).status, 404);
}

TEST_F(StaticFilesTest, ConditionalAndRanges) {
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  auto full = Get("/static/range.txt");
  EXPECT_EQ(full.response.headers.Value("Last-Modified"), modified);
  EXPECT_EQ(full.response.headers.Value("Accept-Ranges"), "bytes");

  EXPECT_EQ(Get("/static/range.txt", {{"If-Modified-Since", modified}}).status, 304);
  // One second before the file's time counts as modified since, while the equal time above gives
  // 304.
  EXPECT_EQ(
      Get("/static/range.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status,
      200);
  EXPECT_EQ(
      Get("/static/range.txt", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status,
      412);

  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  // The file has 10 bytes, numbered 0 to 9, and both ends of a range are included. "-2" means the
  // last two, 10 - 2 = 8 to 9; an end of 100 is cut to 9; a start of 10 is past the end and gives
  // 416. Several ranges or an unknown unit are ignored and the whole file is sent.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto a = Get("/static/range.txt", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.response.headers.Value("Content-Range"), c.content_range) << c.range;
  }
  // If-Range with another date: the whole file.
  EXPECT_EQ(Get("/static/range.txt", {{"Range", "bytes=0-0"}, {"If-Range", modified}}).status, 206);
  EXPECT_EQ(Get("/static/range.txt",
                {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}})
                .status,
            200);
}

}  // namespace
}  // namespace http

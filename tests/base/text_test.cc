/*
 * Checks ASCII case folding, HTML escaping and path cleaning against tables of inputs and exact
 * results. The append form of escaping is run repeatedly on one string, so its later expectations
 * include the earlier output.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(TextTest, AsciiCaseFolding) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"COOKIE", "cookie", true},
      {"a1-_Z", "A1-_z", true},
      {"cookie", "cookies", false},
      {"[", "{", false},  // the bytes 0x20 apart outside the letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Swapping the arguments shows that the comparison is symmetric, also for texts of different
    // length.
    EXPECT_EQ(base::EqualFoldAscii(c.b, c.a), c.equal) << c.b << " " << c.a;
    if (c.equal) {
      EXPECT_EQ(base::LowerAscii(c.a), base::LowerAscii(c.b));
    }
  }
  EXPECT_EQ(base::LowerAscii("HTTPS://Mq.Example.COM:443 [Z]\xC3\x89"),
            "https://mq.example.com:443 [z]\xC3\x89");
}

TEST(TextTest, HtmlEscape) {
  EXPECT_EQ(base::HtmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // The length of 3 keeps the NUL and the b; without it the string would end after a.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(base::HtmlEscape(with_nul), with_nul);
  std::string out = "<p>";
  base::AppendHtmlEscaped(out, with_nul, base::HtmlNul::kReplace);
  // The literal is split because b is a hex digit and would otherwise be taken into the \xBD
  // escape.
  EXPECT_EQ(out,
            "<p>a\xEF\xBF\xBD"
            "b");
  base::AppendHtmlEscaped(out, "&\xC3\xA9");
  EXPECT_EQ(out,
            "<p>a\xEF\xBF\xBD"
            "b&amp;\xC3\xA9");
}

TEST(TextTest, CleanPath) {
  // Leading ".." steps survive in relative paths but vanish at the root: "a/../.." gives ".."
  // while "/../a" gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"/a/b/..", "/a"},
      {"./", "."},
      {"abc", "abc"},
      {"/a/..", "/"},
      {"./data", "data"},
      {".", "."},
      {"data/", "data"},
      {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},
      {"../a/../..", "../.."},
      {"/var//lib/./db/", "/var/lib/db"},
      {"...", "..."},
      {"a/.../..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::CleanPath(in), want) << "'" << in << "'";
}

}  // namespace

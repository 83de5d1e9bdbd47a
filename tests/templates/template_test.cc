/*
 * Checks a small HTML template engine from the syntax it accepts to the limits it enforces. Three
 * tables drive parameterised tests: sets that render to an exact text, sets refused by Parse with
 * an exact message, and sets that parse but must be stopped while executing. Single tests cover
 * partial output, name listing and the depth and size bounds. LoadGlobTest reads sets from a
 * scratch directory it makes and removes, and the console tests load the real pages from the
 * source tree, whose root the build passes in as PARVOX_SOURCE_DIR.
 */
#include "templates/template.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/matchers.h"

namespace {

using templates::Templates;
using Files = std::vector<std::pair<std::string, std::string>>;

// Shared by the cases that need just some value. Expected texts spell the title out, so changing
// it here means changing them too.
const Templates::Data kTitle = {{"title", "Parvox - Login"}};

struct RenderCase {
  // Also becomes the last part of the test's name, so it must be unique within the suite and hold
  // only letters, digits and underscores.
  const char* label;
  Files files;
  // What to execute: the name of a file in the set, or of a define inside one.
  std::string name;
  Templates::Data data;
  std::string want;
};

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, Renders) {
  const RenderCase& c = GetParam();
  auto set = Templates::Parse(c.files);
  // Stops here on a parse error, as set must hold a value before it is used below.
  ASSERT_OK(set);
  auto out = set->Execute(c.name, c.data);
  ASSERT_OK(out);
  EXPECT_EQ(*out, c.want);
}

// Trim markers remove the white space on their side: "a  \n {{- .title -}} \n  b" becomes "aParvox
// - Loginb". The NUL case gives the length 3, or the string would end at the NUL; its expected
// text is two literals because b is a hex digit and would otherwise join the escape before it. A
// value holding braces comes out as text with its quotes escaped, so data cannot call a template.
// A call without the dot passes no values on, and its fields render empty.
INSTANTIATE_TEST_SUITE_P(
    Templates, RenderTest,
    testing::Values(
        RenderCase{"plain_text", {{"a.html", "<p>hi</p>\n"}}, "a.html", kTitle, "<p>hi</p>\n"},
        RenderCase{"field",
                   {{"a.html", "<title>{{.title}}</title>"}},
                   "a.html",
                   kTitle,
                   "<title>Parvox - Login</title>"},
        RenderCase{"field_with_spaces",
                   {{"a.html", "[{{ .title }}][{{\t.title\n}}]"}},
                   "a.html",
                   kTitle,
                   "[Parvox - Login][Parvox - Login]"},
        RenderCase{"missing_key_is_empty", {{"a.html", "[{{.nothing}}]"}}, "a.html", kTitle, "[]"},
        RenderCase{"escapes_text_and_attribute_characters",
                   {{"a.html", "<a title=\"{{.title}}\">{{.title}}</a>"}},
                   "a.html",
                   {{"title", "<img src=x onerror='alert(1)'>&\""}},
                   "<a title=\"&lt;img src=x onerror=&#39;alert(1)&#39;&gt;&amp;&#34;\">"
                   "&lt;img src=x onerror=&#39;alert(1)&#39;&gt;&amp;&#34;</a>"},
        RenderCase{"escapes_nul",
                   {{"a.html", "{{.title}}"}},
                   "a.html",
                   {{"title", std::string("a\0b", 3)}},
                   "a\xEF\xBF\xBD"
                   "b"},
        RenderCase{"value_with_braces_is_not_executed",
                   {{"a.html", "{{.title}}"}},
                   "a.html",
                   {{"title", "{{template \"a.html\" .}}"}},
                   "{{template &#34;a.html&#34; .}}"},
        RenderCase{
            "comment_dropped", {{"a.html", "a{{/* one\ntwo }} */}}b"}}, "a.html", kTitle, "ab"},
        RenderCase{"trim_markers",
                   {{"a.html", "a  \n {{- .title -}} \n  b {{- /* c */ -}} \n c"}},
                   "a.html",
                   kTitle,
                   "aParvox - Loginbc"},
        RenderCase{"minus_without_space_is_not_trim",
                   {{"a.html", "x {{.title}} y"}},
                   "a.html",
                   {{"title", "-"}},
                   "x - y"},
        RenderCase{"define_and_call_with_dot",
                   {{"layout.html", "{{define \"head\"}}<h1>{{.title}}</h1>{{end}}"},
                    {"page.html", "{{template \"head\" .}}<main></main>"}},
                   "page.html",
                   kTitle,
                   "<h1>Parvox - Login</h1><main></main>"},
        RenderCase{"call_without_dot_gets_no_values",
                   {{"a.html", "{{define \"h\"}}[{{.title}}]{{end}}{{template \"h\"}}"}},
                   "a.html",
                   kTitle,
                   "[]"},
        RenderCase{"raw_string_name_and_braces_inside_name",
                   {{"a.html", "{{define `x}}y`}}X{{end}}{{template \"x}}y\" .}}"}},
                   "a.html",
                   kTitle,
                   "X"},
        RenderCase{"define_callable_by_name",
                   {{"a.html", "pre{{define \"d\"}}D{{.title}}{{end}}post"}},
                   "d",
                   kTitle,
                   "DParvox - Login"},
        RenderCase{"file_with_only_defines_renders_its_text",
                   {{"a.html", "{{define \"d\"}}D{{end}}\n"}},
                   "a.html",
                   kTitle,
                   "\n"},
        RenderCase{"lone_open_brace_is_text",
                   {{"a.html", "a { b } c }} d"}},
                   "a.html",
                   kTitle,
                   "a { b } c }} d"},
        RenderCase{"empty_file", {{"a.html", ""}}, "a.html", kTitle, ""}),
    [](const testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.label); });

struct ParseErrorCase {
  const char* label;
  Files files;
  std::string want;  // the whole error text
};

class ParseErrorTest : public testing::TestWithParam<ParseErrorCase> {};

// The comparison covers the whole text, so file name, line number and wording are all fixed by
// these cases.
TEST_P(ParseErrorTest, FailsWithFileLineAndReason) {
  const ParseErrorCase& c = GetParam();
  EXPECT_ERR_TEXT(Templates::Parse(c.files), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, ParseErrorTest,
    testing::Values(
        ParseErrorCase{"unclosed_action",
                       {{"a.html", "ok\n<p>{{.title</p>\n"}},
                       "template: a.html:2: unclosed action"},
        ParseErrorCase{
            "unclosed_at_end", {{"a.html", "x{{"}}, "template: a.html:1: unclosed action"},
        ParseErrorCase{
            "unclosed_after_trim", {{"a.html", "x{{- "}}, "template: a.html:1: unclosed action"},
        ParseErrorCase{"unclosed_comment",
                       {{"a.html", "\n\n{{/* never"}},
                       "template: a.html:3: unclosed comment"},
        ParseErrorCase{"comment_with_text_after",
                       {{"a.html", "{{/* c */ .title}}"}},
                       "template: a.html:1: comment ends before closing delimiter"},
        ParseErrorCase{"unterminated_string",
                       {{"a.html", "{{template \"x}}"}},
                       "template: a.html:1: unterminated quoted string"},
        ParseErrorCase{"unterminated_raw_string",
                       {{"a.html", "{{template `x}}"}},
                       "template: a.html:1: unterminated raw quoted string"},
        ParseErrorCase{
            "empty_action", {{"a.html", "{{ }}"}}, "template: a.html:1: empty action {{}}"},
        ParseErrorCase{"pipeline",
                       {{"a.html", "{{.title | html}}"}},
                       "template: a.html:1: unknown action {{.title | html}}"},
        ParseErrorCase{"if",
                       {{"a.html", "{{if .title}}x{{end}}"}},
                       "template: a.html:1: unknown action {{if .title}}"},
        ParseErrorCase{"variable",
                       {{"a.html", "{{$x := 1}}"}},
                       "template: a.html:1: unknown action {{$x := 1}}"},
        ParseErrorCase{
            "bare_dot", {{"a.html", "{{.}}"}}, "template: a.html:1: unknown action {{.}}"},
        ParseErrorCase{"field_chain",
                       {{"a.html", "{{.title.x}}"}},
                       "template: a.html:1: unknown action {{.title.x}}"},
        ParseErrorCase{"minus_glued_to_close",
                       {{"a.html", "{{.title-}}"}},
                       "template: a.html:1: unknown action {{.title-}}"},
        ParseErrorCase{"long_action_is_shortened",
                       {{"a.html", "{{" + std::string(100, 'x') + "|}}"}},
                       "template: a.html:1: unknown action {{" + std::string(40, 'x') + "...}}"},
        ParseErrorCase{
            "unterminated_define",
            {{"a.html", "{{define \"d\"}}\nbody\n"}},
            "template: a.html:3: unexpected EOF: {{define \"d\"}} of line 1 has no {{end}}"},
        ParseErrorCase{"nested_define",
                       {{"a.html", "{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}"}},
                       "template: a.html:1: {{define \"b\"}} inside {{define \"a\"}}"},
        ParseErrorCase{
            "stray_end", {{"a.html", "x\n{{end}}"}}, "template: a.html:2: unexpected {{end}}"},
        ParseErrorCase{"define_without_name",
                       {{"a.html", "{{define}}{{end}}"}},
                       "template: a.html:1: {{define}} needs one quoted name in {{define}}"},
        ParseErrorCase{"define_empty_name",
                       {{"a.html", "{{define \"\"}}{{end}}"}},
                       "template: a.html:1: {{define}} with an empty name"},
        ParseErrorCase{"template_with_other_argument",
                       {{"a.html", "{{template \"x\" .title}}"}},
                       "template: a.html:1: {{template}} needs a quoted name and at most a dot in "
                       "{{template \"x\" .title}}"},
        ParseErrorCase{
            "define_twice_across_files",
            {{"a.html", "{{define \"h\"}}{{end}}"}, {"b.html", "\n{{define \"h\"}}{{end}}"}},
            "template: b.html:2: template \"h\" is already defined in a.html"},
        ParseErrorCase{"define_twice_in_one_file",
                       {{"a.html", "{{define \"h\"}}{{end}}{{define \"h\"}}{{end}}"}},
                       "template: a.html:1: template \"h\" is already defined in a.html"},
        ParseErrorCase{"define_named_like_a_file",
                       {{"a.html", "x"}, {"b.html", "{{define \"a.html\"}}{{end}}"}},
                       "template: b.html:1: template \"a.html\" is already defined in a.html"},
        ParseErrorCase{"file_named_like_a_define",
                       {{"a.html", "{{define \"b.html\"}}{{end}}"}, {"b.html", "x"}},
                       "template: b.html: template \"b.html\" is already defined in a.html"}),
    [](const testing::TestParamInfo<ParseErrorCase>& info) {
      // Without this generator the tests would be numbered; with it a failure names its case.
      return std::string(info.param.label);
    });

// b.html even completes a define before the opener at its end, yet Parse returns an error in place
// of a set.
TEST(TemplatesTest, FailedFileAddsNothing) {
  // A parse error anywhere refuses the whole set: no half-loaded pages.
  auto set = Templates::Parse({{"a.html", "ok"}, {"b.html", "{{define \"d\"}}x{{end}}{{"}});
  ASSERT_FALSE(set.has_value());
}

// The name is looked up before anything is written, so the caller's string stays empty.
TEST(TemplatesTest, UnknownTemplateFailsWithoutOutput) {
  auto set = Templates::Parse({{"a.html", "x"}});
  ASSERT_OK(set);
  EXPECT_FALSE(set->Has("missing.html"));
  EXPECT_TRUE(set->Has("a.html"));
  std::string out;
  EXPECT_ERR_TEXT(set->ExecuteTo(out, "missing.html", kTitle),
                  "template \"missing.html\" not defined");
  EXPECT_EQ(out, "");
}

TEST(TemplatesTest, UndefinedCallKeepsOutputWrittenBefore) {
  auto set = Templates::Parse({{"a.html", "<head>\n{{.title}}{{template \"nav\" .}}<tail>"}});
  // Parsing accepts a call to a template that does not exist; the name is resolved when the call
  // is executed.
  ASSERT_OK(set);
  std::string out;
  EXPECT_ERR_TEXT(set->ExecuteTo(out, "a.html", kTitle),
                  "template: a.html:2: template \"nav\" not defined");
  // ExecuteTo appends as it goes and does not roll back, so a caller that gets an error must
  // decide what to do with the text already in out.
  EXPECT_EQ(out, "<head>\nParvox - Login");
}

TEST(TemplatesTest, NamesListsFilesAndDefines) {
  auto set = Templates::Parse({{"b.html", "{{define \"nav\"}}{{end}}"}, {"a.html", ""}});
  ASSERT_OK(set);
  // The names come back sorted, files and defines together: b.html was given first but is listed
  // second.
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"a.html", "b.html", "nav"}));
}

struct HostileExecCase {
  const char* label;
  Files files;
  // A fragment of the message, which the test searches for anywhere in the error text.
  std::string want_error_part;
};

class HostileExecTest : public testing::TestWithParam<HostileExecCase> {};

// Runaway template sets must stop with an error, not overflow the stack,
// spin for ever or exhaust memory.
TEST_P(HostileExecTest, StopsWithAnError) {
  const HostileExecCase& c = GetParam();
  auto set = Templates::Parse(c.files);
  // The sets are valid as source; it is execution that has to stop them.
  ASSERT_OK(set);
  std::string out;
  // Execution starts at a.html, so each case must contain a file of that name.
  auto status = set->ExecuteTo(out, "a.html", kTitle);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().Message().find(c.want_error_part), std::string::npos)
      << status.error().Message();
  // The size cap holds on failure too: output may be partial but does not pass the limit.
  EXPECT_LE(out.size(), Templates::kMaxOutputBytes);
}

// Builds a source whose length grows with levels while its work doubles at each one. With levels
// 2, t0 calls t1 twice and t1 calls t2 twice, so three defines give four leaves.
std::string Doubling(int levels, const std::string& leaf) {
  // t0 calls t1 twice, t1 calls t2 twice, ...: 2^levels leaves.
  std::string s = "{{template \"t0\" .}}";
  for (int i = 0; i < levels; ++i) {
    s += "{{define \"t" + std::to_string(i) + "\"}}{{template \"t" + std::to_string(i + 1) +
         "\" .}}{{template \"t" + std::to_string(i + 1) + "\" .}}{{end}}";
  }
  // The last define calls nothing and holds the leaf, which ends the chain.
  s += "{{define \"t" + std::to_string(levels) + "\"}}" + leaf + "{{end}}";
  return s;
}

// Each case is aimed at one limit. The two recursive sets hit the depth limit, whose value is
// spelled out in the expected text. Doubling(60, "") nests well below 100 and writes nothing, so
// only the count of actions can stop it. Doubling(30, ...) has 2^30 leaves of 4096 x's and a
// 14-byte title, over 4 TiB in all, so it runs into the output cap.
INSTANTIATE_TEST_SUITE_P(
    Templates, HostileExecTest,
    testing::Values(
        HostileExecCase{"self_recursion",
                        {{"a.html", "x{{template \"a.html\" .}}"}},
                        "exceeded maximum template depth (100)"},
        HostileExecCase{"mutual_recursion",
                        {{"a.html",
                          "{{template \"p\"}}{{define \"p\"}}{{template \"q\"}}{{end}}"
                          "{{define \"q\"}}{{template \"p\"}}{{end}}"}},
                        "exceeded maximum template depth (100)"},
        HostileExecCase{
            "exponential_calls_without_output", {{"a.html", Doubling(60, "")}}, "actions executed"},
        HostileExecCase{"exponential_output",
                        {{"a.html", Doubling(30, std::string(4096, 'x') + "{{.title}}")}},
                        "output larger than"}),
    [](const testing::TestParamInfo<HostileExecCase>& info) {
      return std::string(info.param.label);
    });

// The counterpart of the recursion cases: a chain that uses the whole allowance must still render.
TEST(TemplatesTest, DeepButBoundedCallsSucceed) {
  std::string src = "{{template \"d0\" .}}";
  // Defines d0 up to d(kMaxCallDepth - 2), each calling the next; the line after the loop adds the
  // last one, which holds the title. Counting the call in the file itself, that makes
  // kMaxCallDepth nested calls.
  for (int i = 0; i < Templates::kMaxCallDepth - 1; ++i) {
    src += "{{define \"d" + std::to_string(i) + "\"}}{{template \"d" + std::to_string(i + 1) +
           "\" .}}{{end}}";
  }
  src += "{{define \"d" + std::to_string(Templates::kMaxCallDepth - 1) + "\"}}{{.title}}{{end}}";
  auto set = Templates::Parse({{"a.html", src}});
  ASSERT_OK(set);
  auto out = set->Execute("a.html", kTitle);
  ASSERT_OK(out);
  EXPECT_EQ(*out, "Parvox - Login");
}

TEST(TemplatesTest, LargeFilesParseInLinearTime) {
  // Many actions and lines: a quadratic parser would take minutes here.
  std::string big;
  // A source line is 20 bytes, so the file is 2,000,000 bytes and stays below the size limit.
  for (int i = 0; i < 100'000; ++i) big += "<li>{{.title}}</li>\n";
  auto set = Templates::Parse({{"a.html", big}});
  ASSERT_OK(set);
  auto out = set->Execute("a.html", {{"title", "t"}});
  ASSERT_OK(out);
  // Each line renders as "<li>t</li>" and a newline: 4 + 1 + 5 + 1 = 11 bytes.
  EXPECT_EQ(out->size(), 100'000u * 11);

  // The same with an unclosed action at the very end names its line.
  big += "{{.title";
  EXPECT_ERR_TEXT(Templates::Parse({{"a.html", big}}), "template: a.html:100001: unclosed action");

  // Endless openers fail on the first one.
  std::string openers(1u << 20, '{');
  // 1 MiB of braces is below the file size limit, so it is the parser that has to refuse it.
  auto bad = Templates::Parse({{"a.html", openers}});
  ASSERT_FALSE(bad.has_value());
}

TEST(TemplatesTest, OversizedSourceIsRefused) {
  // One byte over the limit. The expected text spells the limit as a number, here and in the
  // LoadGlob test, so both change with kMaxFileBytes.
  std::string huge(Templates::kMaxFileBytes + 1, 'x');
  EXPECT_ERR_TEXT(Templates::Parse({{"big.html", huge}}),
                  "template: big.html: file is larger than 8388608 bytes");
}

class LoadGlobTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the path, so tests of this fixture running side by side do
    // not share a directory.
    dir_ =
        std::filesystem::temp_directory_path() /
        ("parvox_templates_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run left behind if it died before TearDown.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps newlines as given. The temporary stream closes at the end of the
    // statement, so the file is complete before LoadGlob reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(LoadGlobTest, LoadsEveryHtmlFileByItsName) {
  Write("login.html", "<title>{{.title}}</title>");
  Write("layout.html", "{{define \"nav\"}}<nav></nav>{{end}}");
  Write("dashboard.html", "{{template \"nav\" .}}{{.title}}");
  // This file, page.html~ and nested/inner.html hold unclosed openers, so loading any of them by
  // mistake would fail the parse and not go unnoticed.
  Write("notes.txt", "{{ not a template");
  Write("page.html~", "{{ nor this");
  // A directory whose name matches the pattern must be passed over, not opened as a file.
  std::filesystem::create_directories(dir_ / "sub.html");
  std::filesystem::create_directories(dir_ / "nested");
  std::ofstream(dir_ / "nested" / "inner.html") << "{{";

  auto set = Templates::LoadGlob(dir_.string());
  ASSERT_OK(set);
  // Files go by their bare names, without the directory, and nav comes from the define in
  // layout.html.
  EXPECT_EQ(set->Names(),
            (std::vector<std::string>{"dashboard.html", "layout.html", "login.html", "nav"}));
  auto page = set->Execute("dashboard.html", {{"title", "Parvox - Dashboard"}});
  ASSERT_OK(page);
  // dashboard.html sorts before layout.html yet can call nav, so calls between files do not depend
  // on loading order.
  EXPECT_EQ(*page, "<nav></nav>Parvox - Dashboard");
}

TEST_F(LoadGlobTest, NoMatchingFileNamesThePattern) {
  Write("readme.txt", "x");
  EXPECT_ERR_TEXT(Templates::LoadGlob(dir_.string()),
                  "template: pattern " + dir_.string() + "/*.html matches no files");
  // A directory that does not exist gives the same message as one without matches. Only the start
  // is compared, which leaves room for more text after it.
  auto missing = Templates::LoadGlob((dir_ / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with(
      "template: pattern " + (dir_ / "absent").string() + "/*.html matches no files"))
      << missing.error().Message();
}

TEST_F(LoadGlobTest, ParseErrorNamesTheFile) {
  Write("a.html", "fine");
  Write("b.html", "line\n{{.title");
  // The message names b.html without its directory, and a.html, which is fine, does not save the
  // set.
  EXPECT_ERR_TEXT(Templates::LoadGlob(dir_.string()), "template: b.html:2: unclosed action");
}

TEST_F(LoadGlobTest, OversizedFileIsRefused) {
  Write("big.html", std::string(Templates::kMaxFileBytes + 1, 'x'));
  EXPECT_ERR_TEXT(Templates::LoadGlob(dir_.string()),
                  "template: big.html: file is larger than 8388608 bytes");
}

// The console's own template files, as they ship beside the server.
namespace console {

// PARVOX_SOURCE_DIR must be defined by the build as a path to the source tree, so these tests need
// that tree at run time.
std::filesystem::path TemplateDir() {
  return std::filesystem::path(PARVOX_SOURCE_DIR) / "web" / "templates";
}

struct Page {
  const char* file;
  const char* title;
};

// The pages both console tests go through. A new page is covered once it is listed here with the
// title it should show.
constexpr Page kPages[] = {
    {"login.html", "Parvox - Login"},       {"dashboard.html", "Parvox - Dashboard"},
    {"nodes.html", "Parvox - Nodes"},       {"queues.html", "Parvox - Queues"},
    {"messages.html", "Parvox - Messages"}, {"config.html", "Parvox - Config"},
};

TEST(ConsoleTemplatesTest, EveryPageRendersWithItsTitle) {
  auto set = Templates::LoadGlob(TemplateDir().string());
  ASSERT_OK(set);
  for (const Page& page : kPages) {
    // Adds the file name to any failure inside the loop, which would otherwise not say which page
    // it was.
    SCOPED_TRACE(page.file);
    auto html = set->Execute(page.file, {{"title", page.title}});
    ASSERT_OK(html);
    EXPECT_TRUE(html->starts_with("<!DOCTYPE html>")) << html->substr(0, 80);
    // These titles hold no characters that need escaping, so the rendered title can be compared as
    // it stands.
    EXPECT_NE(html->find(std::string("<title>") + page.title + "</title>"), std::string::npos);
    EXPECT_NE(html->find("</html>"), std::string::npos);
    // Opening braces left in the output would mean that an action was passed through as text.
    EXPECT_EQ(html->find("{{"), std::string::npos);
  }
}

// The pages must run under Content-Security-Policy: default-src 'self': no
// inline scripts, event-handler attributes, style attributes or style blocks.
TEST(ConsoleTemplatesTest, PagesHoldNothingInline) {
  auto set = Templates::LoadGlob(TemplateDir().string());
  ASSERT_OK(set);
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.file);
    auto html = set->Execute(page.file, {{"title", page.title}});
    ASSERT_OK(html);
    std::string lower = *html;
    // HTML tag and attribute names ignore case, so the searches run on a lower-cased copy. The
    // cast to unsigned char is needed because tolower is undefined for negative values other than
    // EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = lower.find("<script"); at != std::string::npos;
         at = lower.find("<script", at + 1)) {
      // Without a closing bracket the tag's end is unknown, and the position arithmetic below
      // would be wrong.
      const std::size_t close = lower.find('>', at);
      ASSERT_NE(close, std::string::npos);
      const std::string tag = lower.substr(at, close - at);
      // The leading space makes this match the src attribute itself and not the tail of a longer
      // name such as data-src.
      EXPECT_NE(tag.find(" src=\"/static/"), std::string::npos) << tag;
      // "</script>" is 9 characters and must follow the opening tag directly, so even white space
      // between the two counts as inline script.
      EXPECT_EQ(lower.compare(close + 1, 9, "</script>"), 0) << "inline script after " << tag;
    }
    EXPECT_EQ(lower.find(" style="), std::string::npos);
    EXPECT_EQ(lower.find("<style"), std::string::npos);
    EXPECT_EQ(lower.find("javascript:"), std::string::npos);
    // The leading space and the equals sign limit the match to attributes, so a word such as
    // onload in the page's text does not count.
    for (const char* handler : {" onclick=", " onload=", " onsubmit=", " onerror=", " onchange=",
                                " oninput=", " onkeydown="}) {
      EXPECT_EQ(lower.find(handler), std::string::npos) << handler;
    }
  }
}

}  // namespace console

}  // namespace

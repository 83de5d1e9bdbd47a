/*
 * Parses HTML template files into named lists of nodes and renders them to text. LoadGlob reads
 * files from a directory and Parse takes them from memory; both hand each one to parseFile, which
 * runs a Parser and adds the file's own body and its defines to the one templates_ map. ExecuteTo
 * looks a name up there and exec walks the nodes, copying text, escaping field values and
 * recursing into called templates. Calls are resolved by name during execution, so files may refer
 * to one another in any load order, and a missing callee surfaces only when a render reaches the
 * call.
 */
#include "templates/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/text.h"

namespace templates {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The action text for an error, shortened so a huge action stays readable.
std::string Excerpt(std::string_view action) {
  // The limit counts bytes of the action without its braces: 40 are kept whole, while 41 become
  // the first 40 and three dots.
  constexpr std::size_t kMax = 40;
  std::string out = "{{";
  if (action.size() > kMax) {
    out.append(action.substr(0, kMax));
    out.append("...");
  } else {
    out.append(action);
  }
  out.append("}}");
  return out;
}

// One lexical item inside "{{ }}".
struct Token {
  // kOther marks input outside the language and carries no text. Run accepts no action that
  // contains one, so the lexer can go on to the closing braces and the error can quote the action.
  enum class Kind { kDot, kField, kString, kIdent, kOther };
  Kind kind;
  std::string text;  // kField: the key; kString: the unquoted value; kIdent: the word
};

}  // namespace

// Parses one file into its own body and the defines it holds. The grammar has
// no nesting beyond one level of define, so the parser is a single loop and
// its work is linear in the size of the file.
class Templates::Parser {
 public:
  // Only views are kept, so the file name and the source must outlive the parser; the nodes and
  // templates it fills hold their own copies.
  Parser(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  // Fills `file_body` and `defines` (name, body, line of the define).
  [[nodiscard]] base::Status Run(std::vector<Node>& file_body,
                                 std::vector<std::pair<std::string, Template>>& defines,
                                 std::vector<int>& define_lines) {
    // Points at the list now being filled: the file's own body, or the body of the open define.
    std::vector<Node>* body = &file_body;
    std::optional<std::pair<std::string, Template>> open_define;
    int open_line = 0;
    // Carries a closing trim marker over to the text that follows it. In "a {{- .x -}} b" the
    // opening marker cuts the text before to "a", and this flag cuts the text after to "b".
    bool trim_next = false;

    while (true) {
      const std::size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      if (trim_next) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      }
      const int text_line = line_;
      advance(open == std::string_view::npos ? src_.size() : open);
      if (open == std::string_view::npos) {
        appendText(*body, text, text_line);
        break;
      }

      // "{{- " trims the white space before the action.
      std::size_t p = open + 2;
      if (p + 1 < src_.size() && src_[p] == '-' && IsSpace(src_[p + 1])) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
        p += 2;
      }
      appendText(*body, text, text_line);
      const int action_line = line_;

      if (src_.substr(p).starts_with("/*")) {
        auto end = skipComment(p + 2, trim_next);
        if (!end) return std::unexpected(end.error());
        advance(*end);
        continue;
      }

      std::vector<Token> tokens;
      std::size_t action_end = 0;
      auto lexed = lexAction(p, tokens, action_end, trim_next);
      if (!lexed) return std::unexpected(lexed.error());
      const std::string_view action_text = src_.substr(open + 2, action_end - (open + 2));
      advance(*lexed);

      auto unknown = [&] {
        return fail(action_line, fmt::format("unknown action {}", Excerpt(action_text)));
      };
      if (tokens.empty()) return fail(action_line, "empty action {{}}");
      const Token& first = tokens.front();
      if (first.kind == Token::Kind::kField && tokens.size() == 1) {
        body->push_back(Node{Node::Kind::kField, first.text, false, action_line});
      } else if (first.kind == Token::Kind::kIdent && first.text == "define") {
        if (tokens.size() != 2 || tokens[1].kind != Token::Kind::kString) {
          return fail(action_line, fmt::format("{{{{define}}}} needs one quoted name in {}",
                                               Excerpt(action_text)));
        }
        if (open_define) {
          return fail(action_line, fmt::format("{{{{define \"{}\"}}}} inside {{{{define \"{}\"}}}}",
                                               tokens[1].text, open_define->first));
        }
        if (tokens[1].text.empty()) return fail(action_line, "{{define}} with an empty name");
        open_define.emplace(tokens[1].text, Template{std::string(file_), {}});
        open_line = action_line;
        body = &open_define->second.body;
      } else if (first.kind == Token::Kind::kIdent && first.text == "end") {
        if (tokens.size() != 1) return unknown();
        if (!open_define) return fail(action_line, "unexpected {{end}}");
        // Moving the define out leaves its old body vector behind, so body has to return to
        // file_body before anything more is pushed. define_lines grows in step with defines, so
        // one index serves both.
        defines.push_back(std::move(*open_define));
        define_lines.push_back(open_line);
        open_define.reset();
        body = &file_body;
      } else if (first.kind == Token::Kind::kIdent && first.text == "template") {
        // Accepts a quoted name alone or followed by a dot; the dot becomes pass_data and decides
        // whether the callee sees the caller's values.
        const bool named = tokens.size() >= 2 && tokens[1].kind == Token::Kind::kString;
        const bool dot = tokens.size() == 3 && tokens[2].kind == Token::Kind::kDot;
        if (!named || !(tokens.size() == 2 || dot)) {
          return fail(action_line,
                      fmt::format("{{{{template}}}} needs a quoted name and at most a dot in {}",
                                  Excerpt(action_text)));
        }
        body->push_back(Node{Node::Kind::kCall, tokens[1].text, dot, action_line});
      } else {
        return unknown();
      }
    }

    if (open_define) {
      return fail(line_,
                  fmt::format("unexpected EOF: {{{{define \"{}\"}}}} of line {} has no {{{{end}}}}",
                              open_define->first, open_line));
    }
    return {};
  }

 private:
  std::unexpected<base::Error> fail(int line, std::string_view reason) const {
    return base::Fail(fmt::format("template: {}:{}: {}", file_, line, reason));
  }

  // Moves the read position to `to`, counting lines on the way.
  void advance(std::size_t to) {
    // Positions only move forward, so each newline is counted once. lexAction and skipComment
    // report line_ before the move past the action, so their errors name the line where the action
    // opens, even when the cause lies further down.
    line_ += static_cast<int>(std::count(src_.begin() + pos_, src_.begin() + to, '\n'));
    pos_ = to;
  }

  static void appendText(std::vector<Node>& body, std::string_view text, int line) {
    if (text.empty()) return;
    if (!body.empty() && body.back().kind == Node::Kind::kText) {
      body.back().text.append(text);
    } else {
      body.push_back(Node{Node::Kind::kText, std::string(text), false, line});
    }
  }

  // From just after "/*": returns the position after the closing "*/}}" or
  // "*/ -}}" (the latter sets `trim_next`).
  [[nodiscard]] base::Result<std::size_t> skipComment(std::size_t p, bool& trim_next) {
    const std::size_t close = src_.find("*/", p);
    if (close == std::string_view::npos) return fail(line_, "unclosed comment");
    std::string_view rest = src_.substr(close + 2);
    if (rest.starts_with("}}")) {
      trim_next = false;
      return close + 4;
    }
    if (rest.starts_with(" -}}")) {
      trim_next = true;
      return close + 6;
    }
    return fail(line_, "comment ends before closing delimiter");
  }

  // Reads the tokens of one action starting at `p`; returns the position after
  // its "}}", sets `action_end` to where the closing delimiter (with its trim
  // marker) begins and `trim_next` when it was " -}}". Quoted names may hold
  // "}}" without ending the action.
  [[nodiscard]] base::Result<std::size_t> lexAction(std::size_t p, std::vector<Token>& tokens,
                                                    std::size_t& action_end, bool& trim_next) {
    while (true) {
      const std::size_t ws = p;
      while (p < src_.size() && IsSpace(src_[p])) ++p;
      if (p >= src_.size()) return fail(line_, "unclosed action");
      const std::string_view rest = src_.substr(p);
      // Must come before the character tests, where a dash would count as kOther. In ".x-}}" no
      // white space precedes the dash, so it is not a marker and the action is refused.
      if (p > ws && rest.starts_with("-}}")) {
        action_end = ws;
        trim_next = true;
        return p + 3;
      }
      if (rest.starts_with("}}")) {
        action_end = p;
        trim_next = false;
        return p + 2;
      }
      const char c = src_[p];
      if (c == '"') {
        std::string value;
        ++p;
        while (true) {
          if (p >= src_.size() || src_[p] == '\n') {
            return fail(line_, "unterminated quoted string");
          }
          if (src_[p] == '"') break;
          if (src_[p] == '\\') {
            if (p + 1 >= src_.size()) return fail(line_, "unterminated quoted string");
            const char e = src_[p + 1];
            if (e == '"' || e == '\\') {
              value.push_back(e);
            } else if (e == 'n') {
              value.push_back('\n');
            } else if (e == 't') {
              value.push_back('\t');
            } else {
              return fail(line_, fmt::format("unsupported escape \\{} in quoted string", e));
            }
            p += 2;
            continue;
          }
          value.push_back(src_[p++]);
        }
        ++p;
        tokens.push_back(Token{Token::Kind::kString, std::move(value)});
      } else if (c == '`') {
        const std::size_t close = src_.find('`', p + 1);
        if (close == std::string_view::npos) return fail(line_, "unterminated raw quoted string");
        tokens.push_back(
            Token{Token::Kind::kString, std::string(src_.substr(p + 1, close - p - 1))});
        p = close + 1;
      } else if (c == '.') {
        std::size_t q = p + 1;
        // An identifier start after the dot makes a field, so ".name" yields the key "name";
        // otherwise the dot stands alone, and ".5" gives kDot followed by kOther.
        if (q < src_.size() && IsIdentStart(src_[q])) {
          while (q < src_.size() && IsIdentChar(src_[q])) ++q;
          // A chain such as .a.b looks into a text value, which has no fields.
          if (q < src_.size() && src_[q] == '.') {
            while (q < src_.size() && !IsSpace(src_[q]) && src_[q] != '}') ++q;
            tokens.push_back(Token{Token::Kind::kOther, {}});
          } else {
            tokens.push_back(
                Token{Token::Kind::kField, std::string(src_.substr(p + 1, q - p - 1))});
          }
        } else {
          tokens.push_back(Token{Token::Kind::kDot, {}});
        }
        p = q;
      } else if (IsIdentStart(c)) {
        std::size_t q = p;
        while (q < src_.size() && IsIdentChar(src_[q])) ++q;
        tokens.push_back(Token{Token::Kind::kIdent, std::string(src_.substr(p, q - p))});
        p = q;
      } else {
        // Pipelines, variables, numbers, parentheses: not part of this language.
        // Skip to the next white space or delimiter so the error names the action.
        while (p < src_.size() && !IsSpace(src_[p]) && !src_.substr(p).starts_with("}}")) ++p;
        // The first character here is neither white space nor the start of "}}", so the skip moves
        // at least one place and the loop cannot stall.
        tokens.push_back(Token{Token::Kind::kOther, {}});
      }
    }
  }

  std::string_view file_;
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// Running totals for one whole render: ExecuteTo makes them and nested exec calls share them by
// reference, so a call does not start with a fresh allowance.
struct Templates::ExecState {
  std::size_t steps = 0;
  std::size_t start = 0;  // size of `out` when the execution began
};

base::Result<Templates> Templates::LoadGlob(std::string_view dir) {
  namespace fs = std::filesystem;
  const std::string pattern = fmt::format("{}/*.html", dir);
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) {
    return base::Fail(
        fmt::format("template: pattern {} matches no files: {}", pattern, ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code type_ec;
    // type_ec is separate from ec so that a file whose type cannot be read is passed over without
    // looking like a failed listing.
    if (path.filename().string().ends_with(".html") && fs::is_regular_file(path, type_ec)) {
      paths.push_back(path);
    }
  }
  // A failed increment also turns the iterator into the end one, so the loop may stop as if it
  // were done; only ec tells a broken listing from a complete one.
  if (ec) {
    return base::Fail(fmt::format("template: listing {}: {}", dir, ec.message()));
  }
  if (paths.empty()) {
    return base::Fail(fmt::format("template: pattern {} matches no files", pattern));
  }
  // A directory is listed in no fixed order; sorting makes the load order, and with it which file
  // a duplicate name is blamed on, repeatable.
  std::sort(paths.begin(), paths.end());

  Templates set;
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail(fmt::format("template: {}: cannot be opened", name));
    // Read in chunks and stop one byte past the limit, so a file that grows
    // while it is read cannot exhaust memory either.
    std::string text;
    char chunk[64 * 1024];
    // A pass starts only while the text is within the limit, so at most one chunk, 65536 bytes, is
    // held beyond it. The last short read sets the stream's fail state and ends the loop; gcount
    // still gives its bytes, and bad() below singles out real read errors.
    while (text.size() <= kMaxFileBytes && in) {
      in.read(chunk, sizeof chunk);
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return base::Fail(fmt::format("template: {}: read failed", name));
    if (text.size() > kMaxFileBytes) {
      return base::Fail(
          fmt::format("template: {}: file is larger than {} bytes", name, kMaxFileBytes));
    }
    auto parsed = set.parseFile(name, text);
    if (!parsed) return std::unexpected(parsed.error());
  }
  return set;
}

base::Result<Templates> Templates::Parse(
    const std::vector<std::pair<std::string, std::string>>& files) {
  Templates set;
  for (const auto& [name, text] : files) {
    if (text.size() > kMaxFileBytes) {
      return base::Fail(
          fmt::format("template: {}: file is larger than {} bytes", name, kMaxFileBytes));
    }
    auto parsed = set.parseFile(name, text);
    if (!parsed) return std::unexpected(parsed.error());
  }
  return set;
}

// Adds the file under its own name and each define under its name, all in one namespace shared by
// the files of the set. Nothing is overridden: a second definition is an error, even within the
// same file.
base::Status Templates::parseFile(std::string_view file, std::string_view source) {
  std::vector<Node> body;
  std::vector<std::pair<std::string, Template>> defines;
  std::vector<int> lines;
  Parser parser(file, source);
  auto parsed = parser.Run(body, defines, lines);
  if (!parsed) return parsed;

  // Check every new name before adding any, so a failed file adds nothing.
  // The file's own name comes first: a define may not take it either.
  auto defined_in = [&](std::string_view name, std::size_t upto) -> const std::string* {
    if (auto it = templates_.find(name); it != templates_.end()) return &it->second.file;
    if (name == file) return &defines[0].second.file;  // defines all carry this file
    // Only the defines before the one being checked are searched, since it would otherwise find
    // itself: with x, y, x the third (upto 2) matches index 0 and is refused.
    for (std::size_t i = 0; i < upto; ++i) {
      if (defines[i].first == name) return &defines[i].second.file;
    }
    return nullptr;
  };
  if (auto it = templates_.find(file); it != templates_.end()) {
    return base::Fail(fmt::format("template: {}: template \"{}\" is already defined in {}", file,
                                  file, it->second.file));
  }
  for (std::size_t i = 0; i < defines.size(); ++i) {
    if (const std::string* other = defined_in(defines[i].first, i)) {
      return base::Fail(fmt::format("template: {}:{}: template \"{}\" is already defined in {}",
                                    file, lines[i], defines[i].first, *other));
    }
  }
  templates_.emplace(std::string(file), Template{std::string(file), std::move(body)});
  // The names were checked above; an emplace that met an existing key would keep the old template
  // and drop the new one without a word.
  for (auto& [name, tmpl] : defines) templates_.emplace(std::move(name), std::move(tmpl));
  return {};
}

bool Templates::Has(std::string_view name) const { return templates_.contains(name); }

std::vector<std::string> Templates::Names() const {
  std::vector<std::string> names;
  names.reserve(templates_.size());
  for (const auto& [name, _] : templates_) names.push_back(name);
  return names;
}

base::Result<std::string> Templates::Execute(std::string_view name, const Data& data) const {
  std::string out;
  auto status = ExecuteTo(out, name, data);
  if (!status) return std::unexpected(status.error());
  return out;
}

base::Status Templates::ExecuteTo(std::string& out, std::string_view name, const Data& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return base::Fail(fmt::format("template \"{}\" not defined", name));
  ExecState state;
  // Only what this render adds counts against the size limit: if out holds 500 bytes already, the
  // count still begins at 0. After a failure the text written so far stays in out.
  state.start = out.size();
  return exec(it->second, data, 0, state, out);
}

base::Status Templates::exec(const Template& tmpl, const Data& data, int depth, ExecState& state,
                             std::string& out) const {
  // Stands in for the data of a call without a dot: a field in the callee then finds no value and
  // writes nothing.
  static const Data kNoData;
  auto fail = [&](const Node& node, std::string_view reason) {
    return base::Fail(fmt::format("template: {}:{}: {}", tmpl.file, node.line, reason));
  };
  auto room = [&](std::size_t more) { return out.size() - state.start + more <= kMaxOutputBytes; };
  for (const Node& node : tmpl.body) {
    // Text nodes count as steps too. The depth limit alone would not bound the work: templates
    // that each call the next one twice reach 2^20, over a million, executions at 20 levels.
    if (++state.steps > kMaxSteps) {
      return fail(node, fmt::format("more than {} actions executed", kMaxSteps));
    }
    switch (node.kind) {
      case Node::Kind::kText:
        if (!room(node.text.size())) {
          return fail(node, fmt::format("output larger than {} bytes", kMaxOutputBytes));
        }
        out.append(node.text);
        break;
      case Node::Kind::kField: {
        auto value = data.find(node.text);
        if (value == data.end()) break;
        // Escaping at most sextuples the size ("\"" -> "&#34;" is the worst).
        if (!room(value->second.size() * 6)) {
          // Refuses on the bound, not the real size: 100 plain letters need 600 bytes of room
          // though they would write 100.
          return fail(node, fmt::format("output larger than {} bytes", kMaxOutputBytes));
        }
        base::AppendHtmlEscaped(out, value->second, base::HtmlNul::kReplace);
        break;
      }
      case Node::Kind::kCall: {
        auto callee = templates_.find(node.text);
        if (callee == templates_.end()) {
          return fail(node, fmt::format("template \"{}\" not defined", node.text));
        }
        // The entry template runs at depth 0, so kMaxCallDepth calls may be nested below it. This
        // stops a template that calls itself before the C++ stack runs out of control.
        if (depth + 1 > kMaxCallDepth) {
          return fail(node, fmt::format("exceeded maximum template depth ({})", kMaxCallDepth));
        }
        auto status = exec(callee->second, node.pass_data ? data : kNoData, depth + 1, state, out);
        // The inner error passes up unchanged, so the message names the file and line where it
        // arose, not the call.
        if (!status) return status;
        break;
      }
    }
  }
  return {};
}

}  // namespace templates

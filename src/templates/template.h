#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace templates {

// The page templates of the web console: every "*.html" file of one directory,
// read and parsed once when the server is made, then executed by name with a
// map of text values (the pages get only `title`).
//
// Language (a small subset of Go's html/template, with "{{" and "}}"):
//   {{.key}}                 the value of `key`, HTML-escaped; a missing key
//                            inserts nothing
//   {{/* comment */}}        dropped; may span lines
//   {{define "name"}}..{{end}}  a named template, at the top level of a file
//   {{template "name" .}}    executes `name` with the same values; without the
//                            dot it gets no values
//   {{- and -}}              trim the white space before / after the action
// Every file is a template named by its file name ("login.html"); the names of
// all files and all defines share one namespace, so a page can call a layout
// defined in another file. A name defined twice is a load error rather than a
// silent override. Anything else inside "{{ }}" (pipelines, if, range,
// variables, functions) is a parse error.
//
// Escaping: an inserted value has & < > " ' replaced by entities (and NUL by
// U+FFFD), which is safe in element text and in quoted attribute values. It is
// not made safe for <script>, <style>, URL schemes or unquoted attributes: the
// templates never put actions there.
//
// Limits: files over kMaxFileBytes are refused at load; an execution stops with
// an error after kMaxCallDepth nested {{template}} calls, kMaxSteps executed
// actions or kMaxOutputBytes of output, so a recursive or exponentially
// expanding template set fails instead of exhausting the stack or memory.
//
// Thread safety: immutable after loading; Execute may run concurrently.
class Templates {
 public:
  using Data = std::map<std::string, std::string>;

  static constexpr std::size_t kMaxFileBytes = 8u << 20;
  static constexpr int kMaxCallDepth = 100;
  static constexpr std::size_t kMaxSteps = 1u << 20;
  static constexpr std::size_t kMaxOutputBytes = 32u << 20;

  // Reads and parses every regular file named "*.html" directly in `dir`, in
  // name order. Fails when none matches (or `dir` cannot be listed), when a
  // file cannot be read or is too large, or when one does not parse; the error
  // text names the pattern or the file and the reason, as in
  // "template: login.html:3: unclosed action".
  [[nodiscard]] static base::Result<Templates> LoadGlob(std::string_view dir);

  // Parses sources given as (file name, text) pairs, as LoadGlob does files.
  // An empty list gives an empty set.
  [[nodiscard]] static base::Result<Templates> Parse(
      const std::vector<std::pair<std::string, std::string>>& files);

  // True when a file or define of this name was loaded.
  bool Has(std::string_view name) const;
  // The names of all templates, in byte order.
  std::vector<std::string> Names() const;

  // Executes template `name` with `data` and returns the page. Fails with
  // `template "x" not defined` when `name` (or a template it calls) is
  // unknown, and on the limits above.
  [[nodiscard]] base::Result<std::string> Execute(std::string_view name, const Data& data) const;

  // As Execute, appending to `out`. On failure `out` keeps what was written
  // before the failing action (nothing when `name` itself is unknown).
  [[nodiscard]] base::Status ExecuteTo(std::string& out, std::string_view name,
                                       const Data& data) const;

 private:
  struct Node {
    enum class Kind { kText, kField, kCall };
    Kind kind;
    std::string text;        // kText: the text; kField: the key; kCall: the template name
    bool pass_data = false;  // kCall: {{template "x" .}} rather than {{template "x"}}
    int line = 0;
  };
  struct Template {
    std::string file;  // the file it came from, for error texts
    std::vector<Node> body;
  };
  struct ExecState;
  class Parser;

  [[nodiscard]] base::Status parseFile(std::string_view file, std::string_view source);
  [[nodiscard]] base::Status exec(const Template& tmpl, const Data& data, int depth,
                                  ExecState& state, std::string& out) const;

  std::map<std::string, Template, std::less<>> templates_;
};

}  // namespace templates

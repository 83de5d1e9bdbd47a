/*
 * Writes compact JSON straight into one growing string, without building a tree. Each value method
 * and Key first calls beforeValue, which places the comma from a bit kept per open container, or
 * skips it right after a key. Text goes through AppendJsonString, which copies runs of plain bytes
 * whole and escapes the rest. An error recorded by Time stays until Finish, which hands out the
 * text or that error. The caller must pair the Begin and End calls itself.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (overlong forms and surrogates count as invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
  // two-byte sequences begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // start of the run of bytes copied as they are
  size_t i = 0;
  // For a"b it copies a, the escape follows, start moves to 2, and the last flush copies b.
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      // Steps over one byte only, so a cut sequence gives one mark per byte: E2 82 before a letter
      // gives two.
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // start stays put, so valid multi-byte text joins the current run.
    i += n;
  }
  flush(i);
  out.push_back('"');
}

void JsonWriter::beforeValue() {
  // Key has already placed the comma for this pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    // Depth 1 uses bit 0; the mask keeps the shift below 64, the width of the word.
    const uint64_t bit = uint64_t{1} << ((depth_ - 1) & 63);
    if (has_element_ & bit) out_.push_back(',');
    has_element_ |= bit;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  ++depth_;
  has_element_ &= ~(uint64_t{1} << ((depth_ - 1) & 63));
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  --depth_;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  ++depth_;
  // Clears what an earlier sibling left at this depth; without it the second list in [[1],[2]]
  // would start with a comma.
  has_element_ &= ~(uint64_t{1} << ((depth_ - 1) & 63));
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  --depth_;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Time(const Instant& value) {
  beforeValue();
  out_.push_back('"');
  // Only the first error is kept, and the quotes are closed regardless; Finish then withholds the
  // text.
  if (!value.AppendRfc3339(out_) && error_.empty()) {
    error_ = "json: instant year outside of range [0,9999]";
  }
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

Result<std::string> JsonWriter::Finish() && {
  if (!error_.empty()) return Fail(error_);
  return std::move(out_);
}

}  // namespace base

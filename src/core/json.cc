/*
 * Writes and reads JSON text. Writer appends to a string and keeps track of depth, commas and a
 * pending key, while appendEscaped takes care of string contents. For reading, ParseFirst and
 * ParseWhole share parseValue, which runs Boost.JSON's event parser with Builder as its handler;
 * Builder assembles the Value on a stack. After a syntax error, syntaxMessage combines the text
 * before the stop with Builder's state to say what was expected. The other functions repair UTF-8,
 * compose binding errors and match member names.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

#include "core/format.h"
#include "core/strings.h"

namespace kelvra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Bounds the nesting the parser accepts; deeper text is refused with its own message in
// parseValue.
constexpr int kMaxDepth = 1000;

// 0: copied as it is; 1: an ASCII byte that needs an escape; 2: the first byte
// of a multi-byte (or invalid) UTF-8 sequence.
struct EscapeTable {
  unsigned char kind[256];
  constexpr EscapeTable() : kind() {
    for (int c = 0; c < 256; c++) kind[c] = c < 0x20 ? 1 : (c >= 0x80 ? 2 : 0);
    kind[static_cast<unsigned char>('"')] = 1;
    kind[static_cast<unsigned char>('\\')] = 1;
    // JSON does not demand escapes for < > and &, but with them a string cannot form a tag or an
    // entity when the output is embedded in HTML.
    kind[static_cast<unsigned char>('<')] = 1;
    kind[static_cast<unsigned char>('>')] = 1;
    kind[static_cast<unsigned char>('&')] = 1;
  }
};
constexpr EscapeTable kEscape;

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), 0 if invalid.
inline size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  // Each look-ahead is checked against the bytes left, so a sequence cut off by the end counts as
  // invalid.
  size_t n = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    // The narrowed second byte excludes overlong forms after E0 and surrogates after ED.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    // Here the limits exclude overlong forms after F0 and values beyond U+10FFFF after F4.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Whether any of the 8 bytes needs attention: a control byte, a non-ASCII
// byte, or one of " \\ < > &.
inline bool wordNeedsCare(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 from each byte sets the top bit of those below it; ~v discards bytes that had
  // the bit already. A borrow may mark a neighbour as well, but only when a lower byte really
  // matched, so the yes or no for the whole word is right.
  uint64_t below = (v - kOnes * 0x20) & ~v & kHigh;
  // Setting bit 0x02 turns '<' (0x3C) into '>' (0x3E), so one comparison finds both, and no other
  // byte becomes 0x3E that way.
  return (below | (v & kHigh) | hasZero(v ^ (kOnes * '"')) | hasZero(v ^ (kOnes * '\\')) |
          hasZero((v | (kOnes * 0x02)) ^ (kOnes * '>')) | hasZero(v ^ (kOnes * '&'))) != 0;
}

// Copies in stretches: p scans ahead while run stays at the first unwritten byte, and the stretch
// is appended only when an escape interrupts it or the text ends. Valid multi-byte characters just
// extend the stretch.
void appendEscaped(std::string* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const unsigned char* run = p;  // bytes copied as they are, not yet written
  while (p < end) {
    while (end - p >= 8) {
      uint64_t v;
      // memcpy allows the read at any alignment. Byte order is irrelevant, because only the
      // presence of a special byte counts, not its place; the byte loop below finds that.
      std::memcpy(&v, p, 8);
      if (wordNeedsCare(v)) break;
      p += 8;
    }
    while (p < end && kEscape.kind[*p] == 0) p++;
    if (p == end) break;
    unsigned char c = *p;
    unsigned char kind = kEscape.kind[c];
    size_t len = 0;
    if (kind == 2) {
      len = utf8Len(p, end);
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are legal in JSON strings but ended a line
      // inside older JavaScript string literals, so they are escaped although valid.
      bool line_sep = len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (len != 0 && !line_sep) {
        p += len;
        continue;
      }
    }
    if (p != run) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (kind == 2) {
      if (len == 0) {
        out->append("\\ufffd", 6);
        p++;
      } else {
        out->append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      }
    } else {
      switch (c) {
        case '"': out->append("\\\"", 2); break;
        case '\\': out->append("\\\\", 2); break;
        case '\n': out->append("\\n", 2); break;
        case '\r': out->append("\\r", 2); break;
        case '\t': out->append("\\t", 2); break;
        default: {
          char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out->append(buf, 6);
        }
      }
      p++;
    }
    // The escape has replaced the bytes up to p, so the next stretch must start here or they would
    // be written twice.
    run = p;
  }
  if (p != run) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
}

}  // namespace

// Replaces each byte that belongs to no valid sequence with U+FFFD, moving on by one byte each
// time, and leaves valid text as it is without building a copy. The result can be longer than the
// input, since one byte becomes three.
void RepairUTF8(std::string* s) {
  if (ValidUTF8(*s)) return;
  std::string out;
  out.reserve(s->size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s->data());
  const auto* end = p + s->size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    size_t len = utf8Len(p, end);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      p++;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  *s = std::move(out);
}

namespace {

// Builds a Value from the parser's events, keeping every object member in
// order (duplicates included).
class Builder {
 public:
  // The parser requires these four limits from its handler; the largest size_t leaves sizes
  // unbounded, so only the nesting depth is capped.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    stack_.emplace_back(Value::Object{});
    // keys_ grows and shrinks with stack_: each open container has a slot for the key of the
    // member being read. Arrays get a slot they do not use, so that both can be popped together.
    keys_.emplace_back();
    last_key_ = false;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Value v = std::move(stack_.back());
    // The finished container must be off the stack before add runs, so that its parent is on top
    // and the parent's pending key is at the back of keys_.
    stack_.pop_back();
    keys_.pop_back();
    add(std::move(v));
    return true;
  }
  bool on_array_begin(error_code&) {
    stack_.emplace_back(Value::Array{});
    keys_.emplace_back();
    last_key_ = false;
    return true;
  }
  // Closing works alike for both kinds, because the container on the stack is already a complete
  // Value.
  bool on_array_end(std::size_t, error_code&) { return on_object_end(0, ec_unused_); }
  // Longer or escaped text can arrive in pieces; they gather in buf_ until on_key brings the last
  // one. Strings work the same way.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    // The repair waits for the complete key, since a character may be split between two pieces and
    // would look invalid in each.
    RepairUTF8(&buf_);
    keys_.back() = std::move(buf_);
    // A moved-from string has unspecified contents, so it is emptied before the next key or string
    // is collected.
    buf_.clear();
    last_key_ = true;
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    RepairUTF8(&buf_);
    std::string v = std::move(buf_);
    buf_.clear();
    add(Value(std::move(v)));
    return true;
  }
  // The text is parsed in one piece: a number's text always arrives whole.
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code&) {
    add(Value(i));
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    add(Value(u));
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    // The parser's own fast conversion may miss the nearest double in the last digit, so the
    // number is converted again from its text.
    d = ExactDouble(std::string_view(s.data(), s.size()), d);
    if (!std::isfinite(d)) {
      // Keeps the number as written for the error message; returning false with ec set stops the
      // parse.
      range_error_ = std::string(s.data(), s.size());
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    add(Value(d));
    return true;
  }
  bool on_bool(bool b, error_code&) {
    add(Value(b));
    return true;
  }
  bool on_null(error_code&) {
    add(Value());
    return true;
  }
  // The handler interface asks for these two, but comments are not enabled in the parse options,
  // so a comment in the text is a syntax error.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Value& result() { return result_; }
  bool inObject() const { return !stack_.empty() && stack_.back().is_object(); }
  bool lastWasKey() const { return last_key_; }
  const std::string& rangeError() const { return range_error_; }

 private:
  // Puts a finished value in its place: the result when no container is open, else the end of the
  // open array, or a new object member under the pending key. Duplicate keys are simply appended.
  void add(Value v) {
    last_key_ = false;
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().as_array().push_back(std::move(v));
    } else {
      // The key is moved out, which is fine because on_key fills the slot again before the next
      // member's value arrives.
      stack_.back().as_object().emplace_back(std::move(keys_.back()), std::move(v));
    }
  }

  // The containers still open, outermost first; a value is attached to its parent only once it is
  // complete.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string buf_;
  Value result_;
  // True from the end of a key until its value is added or a container begins. It lets
  // syntaxMessage report a missing colon, as in {"a" 1}.
  bool last_key_ = false;
  std::string range_error_;
  error_code ec_unused_;
};

// A character of the text as a message shows it: 'x' for printable ASCII,
// U+XXXX for anything else (a control character, a byte order mark), "byte
// 0xNN" for a byte that is not UTF-8.
std::string charAt(std::string_view text, size_t pos) {
  // pos must lie inside the text; both callers rule out the end before they ask.
  auto c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  uint32_t cp = c;
  if (c >= 0x80) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    size_t len = utf8Len(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    if (len == 0) return Fmt("byte 0x%s", {std::string{kHex[c >> 4], kHex[c & 15]}});
    // The lead byte keeps 5, 4 or 3 payload bits and each further byte adds 6. A byte order mark,
    // EF BB BF, goes from 0xF through 0x3FB to 0xFEFF.
    cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t i = 1; i < len; i++) cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at i (text[i] is the backslash), or -1.
int utf16Escape(std::string_view text, size_t i) {
  // The length is checked before any character is read, so asking for a second half beyond the end
  // just gives -1.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int d = hexDigit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The first \uXXXX escape in a string literal that is half of a surrogate
// pair without its other half, as written in the text; empty when none
// starts before `limit`.
std::string loneSurrogate(std::string_view text, size_t limit) {
  // Follows string boundaries from the start, because a backslash only means an escape inside a
  // literal. Escapes that begin after `limit`, where the parser stopped, cannot be the cause and
  // are not examined.
  bool in_string = false;
  for (size_t i = 0; i < text.size() && i <= limit; i++) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int u = utf16Escape(text, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        int low = utf16Escape(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
        return std::string(text.substr(i, 6));
      }
      if (u >= 0xDC00 && u <= 0xDFFF) return std::string(text.substr(i, 6));
      // Without this step an escaped quote would end the string, and the second backslash of a
      // pair would be taken for the start of another escape.
      i++;  // the escaped character
    }
  }
  return "";
}

// What the parser expected where it stopped, and what it found there.
std::string syntaxMessage(std::string_view text, size_t pos, const Builder& b) {
  if (pos >= text.size()) return "unexpected EOF";
  // Looked for first, because describing only the character at which the parser stopped would not
  // explain a broken surrogate pair.
  if (std::string lone = loneSurrogate(text, pos); !lone.empty()) {
    return "invalid JSON: lone surrogate escape " + lone + " in a string";
  }
  size_t k = pos;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\n' || text[k - 1] == '\r')) k--;
  // The last character before pos that is not a blank; a NUL stands for nothing but blanks before
  // it. It decides most of the cases below.
  char prev = k > 0 ? text[k - 1] : '\0';
  // Whether pos lies inside a string: the text before it is valid JSON, so
  // counting unescaped quotes tells.
  bool in_string = false, in_escape = false;
  for (size_t i = 0; i < pos; i++) {
    if (in_string && text[i] == '\\') {
      // True only when the backslash is the last character before pos, which means the parser
      // stopped at the character being escaped.
      in_escape = i + 1 == pos;
      i++;
    } else if (text[i] == '"') {
      in_string = !in_string;
    }
  }
  const std::string got = charAt(text, pos);
  if (in_string) {
    if (in_escape) {
      auto c = static_cast<unsigned char>(text[pos]);
      if (c >= 0x20 && c < 0x7f) return std::string("invalid JSON: invalid escape \\") + text[pos] + " in a string";
      return "invalid JSON: invalid escape (a backslash before " + got + ") in a string";
    }
    if (static_cast<unsigned char>(text[pos]) < 0x20) return "invalid JSON: control character " + got + " in a string";
    return "invalid JSON: expected a hexadecimal digit in a \\u escape, got " + got;
  }
  std::string expected;
  // A comma alone does not tell what follows: in an array it is a value, in an object a key, so
  // the innermost open container decides.
  if (prev == '\0' || prev == '[' || prev == ':' || (prev == ',' && !b.inObject())) {
    expected = "a value";
  } else if (prev == '{' || prev == ',') {
    expected = "an object key";
  } else if (b.lastWasKey()) {
    expected = "':' after an object key";
  } else if (b.inObject()) {
    expected = "',' or '}' after an object member";
  } else {
    expected = "',' or ']' after an array element";
  }
  return "invalid JSON: expected " + expected + ", got " + got;
}

}  // namespace

// ---- Writer ----------------------------------------------------------------

void Writer::newline() {
  out_->push_back('\n');
  out_->append(static_cast<size_t>(depth_ * indent_), ' ');
}

// Runs before each key and value. Directly after a key nothing is due, since the colon is already
// written; elsewhere inside a container it adds the comma and the line break. At depth 0 it writes
// no separator.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (need_comma_) out_->push_back(',');
    if (indent_ > 0) newline();
  }
}

void Writer::BeginObject() {
  beforeValue();
  out_->push_back('{');
  depth_++;
  need_comma_ = false;
}

void Writer::EndObject() {
  depth_--;
  // need_comma_ is still false when nothing was written since the opening, so an empty object
  // stays {} on one line. Afterwards it becomes true, because the closed object is itself an
  // element of its parent. Arrays follow the same rule.
  if (need_comma_ && indent_ > 0) newline();
  out_->push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_->push_back('[');
  depth_++;
  need_comma_ = false;
}

void Writer::EndArray() {
  depth_--;
  if (need_comma_ && indent_ > 0) newline();
  out_->push_back(']');
  need_comma_ = true;
}

// The comma before a member is written here, and after_key_ then keeps the value from adding
// another. A value has to follow, as it is what sets need_comma_ for the next member.
void Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  if (indent_ > 0) {
    out_->append(": ", 2);
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  need_comma_ = true;
}

void Writer::Int(int64_t i) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
  need_comma_ = true;
}

// Kept apart from Int so that values above the int64_t maximum are written with their true digits;
// 20 characters are the most either can need.
void Writer::Uint(uint64_t u) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
  need_comma_ = true;
}

void Writer::Double(double d) {
  beforeValue();
  need_comma_ = true;
  // JSON has no notation for NaN or the infinities, so they become null.
  if (!std::isfinite(d)) {
    out_->append("null", 4);
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  // The same limits as JavaScript's number formatting: 0.000001 is written out, 0.0000001 becomes
  // 1e-7, and from 1e21 on the exponent form is used. Zero is excluded because it is below 1e-6
  // too. These bounds also keep the fixed form well within the buffer.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // e-07 is written e-7; e+21 keeps its sign and digits.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out_->append(buf, n);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out_->append(buf, static_cast<size_t>(r.ptr - buf));
  }
}

void Writer::Bool(bool b) {
  beforeValue();
  if (b) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
  need_comma_ = true;
}

void Writer::Null() {
  beforeValue();
  out_->append("null", 4);
  need_comma_ = true;
}

// The text goes out byte for byte, neither checked nor indented, so it must be exactly one encoded
// value or the document breaks.
void Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_->append(encoded);
  need_comma_ = true;
}

// Recurses through arrays and objects. Members come out sorted by the bytes of their keys rather
// than in the order they were set, so equal contents give equal text whatever the insertion order
// of distinct keys.
void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: Null(); break;
    case Value::Kind::kBool: Bool(v.as_bool()); break;
    case Value::Kind::kInt: Int(v.as_int()); break;
    case Value::Kind::kUint: Uint(v.as_uint()); break;
    case Value::Kind::kDouble: Double(v.as_double()); break;
    case Value::Kind::kString: String(v.as_string()); break;
    case Value::Kind::kArray:
      BeginArray();
      for (const auto& e : v.as_array()) Write(e);
      EndArray();
      break;
    case Value::Kind::kObject: {
      const auto& obj = v.as_object();
      // Sorting pointers leaves v unchanged and copies no keys or values.
      std::vector<const Value::Member*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      BeginObject();
      // Members a=1, b=2, a=3 sort to a=1, a=3, b=2. The first is skipped because its successor
      // has the same key, which gives {"a":3,"b":2}.
      for (size_t i = 0; i < members.size(); i++) {
        // Of equal keys the last one set wins (stable sort keeps set order).
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        Key(members[i]->first);
        Write(members[i]->second);
      }
      EndObject();
      break;
    }
  }
}

void AppendString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  appendEscaped(out, s);
  out->push_back('"');
}

// ---- reading ---------------------------------------------------------------

namespace {

// Parses the first value of `text`; *used is where it ended.
Result<Value> parseValue(std::string_view text, size_t* used) {
  // Only JSON's own blanks count here: "\v" or U+00A0 is a syntax error.
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return Status::InvalidArgument("EOF");
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // repaired to U+FFFD per byte
  opts.max_depth = kMaxDepth;
  boost::json::basic_parser<Builder> p(opts);
  boost::json::error_code ec;
  size_t n = 0;
  try {
    // The first argument says that no more text follows. write_some stops after one complete
    // value, so n is either the end of that value or, on an error, the position syntaxMessage
    // describes.
    n = p.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    return Status::InvalidArgument(std::string("invalid JSON: ") + e.what());
  }
  if (ec) {
    // The error code alone does not show that Builder raised it, so the stored number text must be
    // present as well; otherwise the general message is used.
    if (ec == boost::json::error::exponent_overflow && !p.handler().rangeError().empty())
      return Status::InvalidArgument("invalid JSON: number " + p.handler().rangeError() + " is out of range");
    if (ec == boost::json::error::incomplete) return Status::InvalidArgument("unexpected EOF");
    if (ec == boost::json::error::too_deep)
      return Status::InvalidArgument(Fmt("invalid JSON: nested deeper than %d levels", {kMaxDepth}));
    return Status::InvalidArgument(syntaxMessage(text, n, p.handler()));
  }
  if (!p.done()) return Status::InvalidArgument("unexpected EOF");
  *used = n;
  return std::move(p.handler().result());
}

}  // namespace

double ExactDouble(std::string_view number_text, double parsed) {
  double d = 0;
  auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), d);
  // Falls back to the parser's value when the text is not consumed completely or is out of range.
  // on_double then decides whether that value is finite.
  if (ec != std::errc() || end != number_text.data() + number_text.size()) return parsed;
  return d;
}

// Whatever follows the first value is ignored, and the place where it ended is dropped.
Result<Value> ParseFirst(std::string_view text) {
  size_t used = 0;
  return parseValue(text, &used);
}

Result<Value> ParseWhole(std::string_view text) {
  size_t used = 0;
  KELVRA_ASSIGN_OR_RETURN(Value v, parseValue(text, &used));
  // Only blanks may follow the value: for "{} x" the search finds position 3 and the message names
  // 'x'.
  size_t rest = text.find_first_not_of(" \t\n\r", used);
  if (rest != std::string_view::npos) {
    return Status::InvalidArgument("invalid JSON: expected the end of the text, got " + charAt(text, rest));
  }
  return v;
}

// Joins with a dot, so "db" and "port" give "db.port"; at the top level the key stands alone. Dots
// inside a key are not escaped.
std::string MemberPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out.push_back('.');
  out.append(key);
  return out;
}

// A double counts as well when it has no fraction, so 3.0 and 1e3 pass and 2.5 does not. The
// finite check is needed because an infinity equals its own floor.
bool IsWholeNumber(const Value& v) {
  if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint) return true;
  return v.kind() == Value::Kind::kDouble && std::isfinite(v.as_double()) &&
         std::floor(v.as_double()) == v.as_double();
}

// Builds "<path>: expected ..., got ...", leaving out the prefix for an empty path. Arrays and
// objects are only named, since their contents could be long.
Status BindError(std::string_view path, std::string_view expected, const Value& got) {
  std::string shown;
  if (got.is_array()) {
    shown = "an array";
  } else if (got.is_object()) {
    shown = "an object";
  } else if (expected == "a string") {
    shown = got.is_number() ? "a number" : "true or false";
  } else {
    std::string text;
    Writer w(&text);
    w.Write(got);
    constexpr size_t kMaxShown = 40;
    if (text.size() > kMaxShown) {
      // Moves back while the first byte left out is a continuation byte. If a three-byte character
      // fills bytes 39 to 41, the cut goes from 40 to 39 and the whole character is dropped.
      size_t cut = kMaxShown;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;  // whole characters
      text = text.substr(0, cut) + "...";
    }
    shown = std::move(text);
  }
  std::string msg;
  if (!path.empty()) {
    msg.append(path);
    msg.append(": ");
  }
  msg.append("expected ");
  msg.append(expected);
  msg.append(", got ");
  msg.append(shown);
  return Status::InvalidArgument(std::move(msg));
}

bool KeyMatches(std::string_view json_key, std::string_view field_key) {
  if (json_key == field_key) return true;
  // Two indices are needed because a folded character takes three or two bytes in json_key but one
  // in field_key. The folding works in that direction only: a special character in field_key does
  // not match an ASCII letter in json_key.
  size_t i = 0, j = 0;
  while (i < json_key.size() && j < field_key.size()) {
    auto c = static_cast<unsigned char>(json_key[i]);
    auto f = static_cast<unsigned char>(field_key[j]);
    if (c < 0x80) {
      // Changes only ASCII letters, so a non-ASCII byte f stays as it is and can never equal c
      // here.
      auto lower = [](unsigned char x) { return x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x + 32) : x; };
      if (lower(c) != lower(f)) return false;
      i++;
      j++;
      continue;
    }
    // KELVIN SIGN folds to k, LONG S to s; other non-ASCII must match exactly.
    if (json_key.substr(i, 3) == "\xE2\x84\xAA" && (f == 'k' || f == 'K')) {
      i += 3;
      j++;
      continue;
    }
    if (json_key.substr(i, 2) == "\xC5\xBF" && (f == 's' || f == 'S')) {
      i += 2;
      j++;
      continue;
    }
    if (c != f) return false;
    i++;
    j++;
  }
  // Both keys must be used up, or "port" would match "ports".
  return i == json_key.size() && j == field_key.size();
}

}  // namespace kelvra::json

#pragma once

// The JSON conventions of every answer and file:
// - records (structs with a static describe()) are written with their fields
//   in declaration order, each with its omit rule;
// - ad hoc objects (Value objects) with keys in byte order;
// - <, > and & inside strings as \u003c, \u003e, \u0026; U+2028/U+2029 escaped;
// - each invalid UTF-8 byte as \ufffd;
// - 64-bit integers exact; doubles in their shortest round-trip form
//   (exponent form below 1e-6 and from 1e21, as in JavaScript); NaN and
//   infinities as null;
// - optional indentation by two spaces for files.
//
// Reading: the first JSON value of a text (or the whole text, strictly);
// records bound with keys matched without regard to case, unknown keys
// ignored. Error messages name the field, what it expects and what came
// ("port: expected an integer, got 1.5"); an empty text is "EOF", a text that
// ends inside a value "unexpected EOF".

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/status.h"
#include "core/value.h"

namespace kelvra::json {

// How a field is omitted when written.
enum class Omit : uint8_t {
  kNever,
  kEmpty,  // "", 0, false, empty list, null value
};

class Writer {
 public:
  // Appends to *out. indent 0: compact; otherwise that many blanks per level
  // and a line feed after every member.
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void Bool(bool b);
  void Null();
  void Write(const Value& v);  // objects with keys in byte order, duplicates: last wins
  // An already encoded JSON value, inserted as it is.
  void Raw(std::string_view encoded);

  std::string* out() { return out_; }

 private:
  void beforeValue();
  void newline();

  std::string* const out_;
  const int indent_;
  int depth_ = 0;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// The JSON string literal of s (with quotes), escaped as above.
void AppendString(std::string* out, std::string_view s);

// Parses the first JSON value of `text` (what follows it is ignored). An empty
// or blank text fails with "EOF"; malformed JSON with a message that says
// what was expected and what came ("invalid JSON: expected a value, got 'x'").
Result<Value> ParseFirst(std::string_view text);
// As ParseFirst, but only JSON white space may follow the value.
Result<Value> ParseWhole(std::string_view text);

// Whether an integer is one a browser's JSON reader (an IEEE double) holds
// exactly: |n| <= 2^53 - 1. Answers write larger ones as their decimal text.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;
constexpr bool IsSafeInteger(int64_t n) { return n <= kMaxSafeInteger && n >= -kMaxSafeInteger; }
constexpr bool IsSafeInteger(uint64_t n) { return n <= static_cast<uint64_t>(kMaxSafeInteger); }

// The double that the text of a JSON number stands for, correctly rounded.
// The JSON library's own reading, `parsed`, can be a unit in the last place
// off; it is kept only where the text gives no finite double (out of range).
double ExactDouble(std::string_view number_text, double parsed);

// Each invalid UTF-8 byte of `s` becomes U+FFFD, as the reader does with every
// text it gives (a decoder of its own that compares names must do the same).
void RepairUTF8(std::string* s);

// ---- records -------------------------------------------------------------
//
// A record declares its JSON shape once:
//   struct ColumnInfo {
//     std::string Name; ...
//     template <typename V> static void describe(V& v) {
//       v.field("name", &ColumnInfo::Name);
//       v.field("key", &ColumnInfo::Key, Omit::kEmpty);
//     }
//   };
// Supported field types: std::string, bool, integers, double, Value,
// std::vector of any supported type, nested records, any type with
// `void WriteJson(Writer&) const` (write only), and std::optional of any of
// these: a field that can be absent, written as null (or left out with
// Omit::kEmpty), as distinct from an empty value.

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(T::template describe<int>)>> : std::true_type {};

template <typename T, typename = void>
struct HasWriteJson : std::false_type {};
template <typename T>
struct HasWriteJson<T, std::void_t<decltype(std::declval<const T&>().WriteJson(std::declval<Writer&>()))>>
    : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void WriteField(Writer& w, const T& v);

template <typename T>
bool IsEmptyField(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename R>
class RecordWriter {
 public:
  RecordWriter(Writer& w, const R& r) : w_(w), r_(r) {}
  template <typename F>
  void field(std::string_view key, F R::*member, Omit omit = Omit::kNever) {
    const F& v = r_.*member;
    if (omit == Omit::kEmpty && IsEmptyField(v)) return;
    w_.Key(key);
    WriteField(w_, v);
  }

 private:
  Writer& w_;
  const R& r_;
};

template <typename T>
void WriteField(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Write(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) WriteField(w, *v); else w.Null();
  } else if constexpr (HasWriteJson<T>::value) {
    v.WriteJson(w);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteField(w, e);
    w.EndArray();
  } else {
    static_assert(IsRecord<T>::value, "unsupported JSON field type");
    w.BeginObject();
    RecordWriter<T> rw(w, v);
    T::describe(rw);
    w.EndObject();
  }
}

// The record (or any supported value) as JSON text.
template <typename T>
std::string Encode(const T& v, int indent = 0) {
  std::string out;
  Writer w(&out, indent);
  WriteField(w, v);
  return out;
}

// ---- binding -------------------------------------------------------------
//
// A field is named in messages by its path: the JSON key, "outer.inner" for
// a nested record's field, "list[2]" for an element.

// "path: expected <expected>, got <what came>" (without "path: " for the
// top-level value). What came is shown as its JSON text, shortened, except
// where a text is expected: a value sent in place of a text (a password, a
// key) is named by its kind only, so that no secret is repeated.
Status BindError(std::string_view path, std::string_view expected, const Value& got);
// Whether a JSON key names a field: exact, or equal under simple case folding.
bool KeyMatches(std::string_view json_key, std::string_view field_key);
// The path of a member of the record at `path`.
std::string MemberPath(std::string_view path, std::string_view key);

template <typename T>
Status BindField(const Value& v, const std::string& path, T* out);

template <typename R>
class RecordBinder {
 public:
  RecordBinder(const Value::Member& m, std::string_view path, R* r) : m_(m), path_(path), r_(r) {}
  template <typename F>
  void field(std::string_view key, F R::*member, Omit = Omit::kNever) {
    if (done_ || !st_.ok()) return;
    if (m_.first != key && !KeyMatches(m_.first, key)) return;
    done_ = true;
    st_ = BindField(m_.second, MemberPath(path_, key), &(r_->*member));
  }
  Status status() const { return st_; }

 private:
  const Value::Member& m_;
  std::string_view path_;
  R* r_;
  bool done_ = false;
  Status st_;
};

// Exact key match wins over a case-folded one, as in encoding/json-style decoders.
template <typename R>
class ExactFinder {
 public:
  explicit ExactFinder(std::string_view key) : key_(key) {}
  template <typename F>
  void field(std::string_view key, F R::*, Omit = Omit::kNever) {
    if (key == key_) found = true;
  }
  bool found = false;

 private:
  std::string_view key_;
};

template <typename R>
class ExactBinder {
 public:
  ExactBinder(const Value::Member& m, std::string_view path, R* r) : m_(m), path_(path), r_(r) {}
  template <typename F>
  void field(std::string_view key, F R::*member, Omit = Omit::kNever) {
    if (key == m_.first) st_ = BindField(m_.second, MemberPath(path_, key), &(r_->*member));
  }
  Status status() const { return st_; }

 private:
  const Value::Member& m_;
  std::string_view path_;
  R* r_;
  Status st_;
};

template <typename R>
Status BindRecord(const Value& v, const std::string& path, R* out) {
  if (v.is_null()) return Status();
  if (!v.is_object()) return BindError(path, "an object", v);
  for (const auto& m : v.as_object()) {
    ExactFinder<R> exact(m.first);
    R::describe(exact);
    Status st;
    if (exact.found) {
      ExactBinder<R> b(m, path, out);
      R::describe(b);
      st = b.status();
    } else {
      RecordBinder<R> b(m, path, out);
      R::describe(b);
      st = b.status();
    }
    if (!st.ok()) return st;
  }
  return Status();
}

// The range text of an integer field type ("from 0 to 65535").
template <typename T>
std::string IntegerRange() {
  return "an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

// Whether a JSON number has no fraction (it may still be out of range).
bool IsWholeNumber(const Value& v);

template <typename T>
Status BindField(const Value& v, const std::string& path, T* out) {
  if (v.is_null()) return Status();  // null leaves the field as it is
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return BindError(path, "a string", v);
    *out = v.as_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() != Value::Kind::kBool) return BindError(path, "true or false", v);
    *out = v.as_bool();
  } else if constexpr (std::is_integral_v<T>) {
    bool in_range = false;
    if (v.kind() == Value::Kind::kInt) {
      int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<T>) {
        in_range = i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max();
      } else {
        in_range = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
      }
      if (in_range) *out = static_cast<T>(i);
    } else if (v.kind() == Value::Kind::kUint) {
      uint64_t u = v.as_uint();
      in_range = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (in_range) *out = static_cast<T>(u);
    }
    if (!in_range) return BindError(path, IsWholeNumber(v) ? IntegerRange<T>() : "an integer", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return BindError(path, "a number", v);
    if (v.kind() == Value::Kind::kInt) *out = static_cast<T>(v.as_int());
    else if (v.kind() == Value::Kind::kUint) *out = static_cast<T>(v.as_uint());
    else *out = static_cast<T>(v.as_double());
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    KELVRA_RETURN_IF_ERROR(BindField(v, path, &inner));
    *out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return BindError(path, "an array", v);
    out->clear();
    const auto& elems = v.as_array();
    for (size_t i = 0; i < elems.size(); ++i) {
      typename T::value_type item{};
      KELVRA_RETURN_IF_ERROR(BindField(elems[i], path + "[" + std::to_string(i) + "]", &item));
      out->push_back(std::move(item));
    }
  } else {
    static_assert(IsRecord<T>::value, "unsupported JSON field type");
    return BindRecord(v, path, out);
  }
  return Status();
}

// Decodes the first JSON value of `body` into a fresh record; what follows
// the value is ignored.
template <typename R>
Status Bind(std::string_view body, R* out) {
  auto parsed = ParseFirst(body);
  if (!parsed.ok()) return parsed.status();
  return BindRecord(parsed.value(), std::string(), out);
}

// As Bind, but the whole text must be that one value.
template <typename R>
Status BindWhole(std::string_view body, R* out) {
  auto parsed = ParseWhole(body);
  if (!parsed.ok()) return parsed.status();
  return BindRecord(parsed.value(), std::string(), out);
}

}  // namespace kelvra::json

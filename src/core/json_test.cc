/*
 * Pins down the JSON layer from both ends: the exact text it writes, and the values, records and
 * error messages it makes from text. Writing goes either from a Value through enc, or from a
 * record through Encode, which walks the record's describe(). Reading goes from text to a Value
 * through the parser, and for records on into the fields that describe() names. Many cases sit in
 * tables of input and wanted result, compared as whole strings, so a changed error wording or
 * escape form fails here. The tests share only the helper and the record types, not state, and can
 * run in any order.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvra::json {
namespace {

// Takes a Value, so a Value::Array or Value::Object can be passed directly through implicit
// conversion. Records go through Encode instead.
std::string enc(const Value& v, int indent = 0) {
  std::string out;
  Writer w(&out, indent);
  w.Write(v);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  // The input is a std::string rather than a C string because one case starts with a NUL byte,
  // which would otherwise end it at length 0.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\b\f\x1f", 5), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "\"line\\u2028sep\\u2029\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // U+2027 is not escaped
      {"中文 ü 😀", "\"中文 ü 😀\""},
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xE4\xB8", "\"\\ufffd\\ufffd\""},          // truncated sequence: one per byte
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(Value(c.in)), c.want) << c.in;
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(enc(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(enc(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(enc(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  // This is 2^53 + 1, which a double cannot hold: a detour through one would print
  // 9007199254740992.
  EXPECT_EQ(enc(Value(int64_t{9007199254740993})), "9007199254740993");
  struct Case {
    double in;
    const char* want;
  };
  // The pairs around the limits matter most: 1e20 is written out in digits but 1e21 with an
  // exponent, and 0.000001 in digits but 1e-7 with an exponent. Negative zero keeps its sign, and
  // whole doubles get no ".0", so 100.0 becomes 100.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {-3e-100, "-3e-100"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(Value(c.in)), c.want) << c.in;
}

TEST(JsonWriter, ObjectsSortKeysLastDuplicateWins) {
  Value v(Value::Object{});
  v.set("b", 1);
  v.set("a", 2);
  v.set("B", 3);
  v.set("b", 4);
  v.set("\xC3\xA9", 5);  // é sorts after ASCII by bytes
  v.set("", 6);
  // Bytes must compare as unsigned: the empty key, then B (0x42), a (0x61), b (0x62) and the 0xC3
  // that starts the last key. With signed chars 0xC3 would be negative and come before B.
  EXPECT_EQ(enc(v), "{\"\":6,\"B\":3,\"a\":2,\"b\":4,\"\xC3\xA9\":5}");
  EXPECT_EQ(v.find("b")->as_int(), 4);
  EXPECT_EQ(v.find("zz"), nullptr);
  // A lookup in something that is not an object gives a null pointer, the same as a missing key.
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

TEST(JsonWriter, CompactAndIndentedLayout) {
  Value inner(Value::Object{});
  inner.set("x", Value::Array{Value(1), Value("s"), Value(nullptr), Value(true)});
  inner.set("empty", Value::Object{});
  inner.set("none", Value::Array{});
  Value top(Value::Object{});
  // Added before "n" but expected after it, since the writer sorts at each level.
  top.set("obj", inner);
  top.set("n", 1.5);
  EXPECT_EQ(enc(top), "{\"n\":1.5,\"obj\":{\"empty\":{},\"none\":[],\"x\":[1,\"s\",null,true]}}");
  EXPECT_EQ(enc(top, 2),
            "{\n"
            "  \"n\": 1.5,\n"
            "  \"obj\": {\n"
            "    \"empty\": {},\n"
            "    \"none\": [],\n"
            "    \"x\": [\n"
            "      1,\n"
            "      \"s\",\n"
            "      null,\n"
            "      true\n"
            "    ]\n"
            "  }\n"
            "}");
  // Empty containers stay on one line whatever the indentation; only members bring line feeds.
  EXPECT_EQ(enc(Value::Array{}, 2), "[]");
  EXPECT_EQ(enc(Value::Object{}, 4), "{}");
  // With an indent of 1, the inner array stands one blank in, and being empty it stays closed on
  // its line.
  EXPECT_EQ(enc(Value::Array{Value(Value::Array{})}, 1), "[\n []\n]");
}

// A small record used nested, as a list element and inside an optional. A size of 0 is left out,
// so Child{"c", 0} is written as {"name":"c"}.
struct Child {
  std::string Name;
  int64_t Size = 0;
  template <typename V>
  static void describe(V& v) {
    v.field("name", &Child::Name);
    v.field("size", &Child::Size, Omit::kEmpty);
  }
};

// Has WriteJson but no describe(), so WriteField hands it the writer and it inserts ready-made
// JSON. Such a type can only be written: binding a record that holds one stops at the
// static_assert in BindField.
struct Raw {
  void WriteJson(Writer& w) const { w.Raw("{\"pre\":1}"); }
};

// Covers the branches of WriteField, one kind of field after another. It is never bound, because
// its Raw member has no reading side; Req serves for that.
struct Rec {
  std::string Zeta;
  std::string Alpha;
  bool Flag = false;
  int64_t Count = 0;
  uint64_t Big = 0;
  int Small = 0;
  double Ratio = 0;
  Value Any;
  // Differs from Any when it holds a null Value: the omit rule for an optional asks only whether
  // it has a value, so a held null is written, while a null Any is left out.
  std::optional<Value> Maybe;
  std::vector<std::string> Tags;
  std::vector<Child> Children;
  Child One;
  Raw Pre;
  template <typename V>
  static void describe(V& v) {
    // The order of these calls is the order in the output. "zeta" before "alpha" shows that
    // records are not sorted as Value objects are.
    v.field("zeta", &Rec::Zeta);
    v.field("alpha", &Rec::Alpha, Omit::kEmpty);
    v.field("flag", &Rec::Flag, Omit::kEmpty);
    v.field("count", &Rec::Count);
    v.field("big", &Rec::Big, Omit::kEmpty);
    v.field("small", &Rec::Small, Omit::kEmpty);
    v.field("ratio", &Rec::Ratio, Omit::kEmpty);
    v.field("any", &Rec::Any, Omit::kEmpty);
    v.field("maybe", &Rec::Maybe, Omit::kEmpty);
    v.field("tags", &Rec::Tags, Omit::kEmpty);
    v.field("children", &Rec::Children);
    v.field("one", &Rec::One);
    v.field("pre", &Rec::Pre);
  }
};

TEST(JsonRecord, DeclarationOrderAndOmitRules) {
  Rec r;
  // Fields without an omit rule appear even at their defaults: "", 0 and []. The nested record
  // applies its own rules, so "one" keeps its name and drops its size.
  EXPECT_EQ(Encode(r), "{\"zeta\":\"\",\"count\":0,\"children\":[],\"one\":{\"name\":\"\"},\"pre\":{\"pre\":1}}");
  r.Alpha = "a";
  r.Flag = true;
  r.Big = 7;
  r.Ratio = 0.5;
  r.Any = Value("x");
  r.Maybe = Value(nullptr);  // present, even though null
  r.Tags = {"t<1>"};
  r.Children = {Child{"c", 0}, Child{"d", 2}};
  EXPECT_EQ(Encode(r),
            "{\"zeta\":\"\",\"alpha\":\"a\",\"flag\":true,\"count\":0,\"big\":7,\"ratio\":0.5,\"any\":\"x\","
            "\"maybe\":null,\"tags\":[\"t\\u003c1\\u003e\"],\"children\":[{\"name\":\"c\"},{\"name\":\"d\",\"size\":2}],"
            "\"one\":{\"name\":\"\"},\"pre\":{\"pre\":1}}");
}

// A field that a record can lack altogether is written as null, which a
// reader tells from an empty value.
struct Grid {
  // Starts out present but empty, while the two fields below start out absent, so a default Grid
  // shows both states.
  std::optional<std::vector<std::string>> Columns = std::vector<std::string>();
  std::optional<Child> Only;
  std::optional<std::vector<int64_t>> Hidden;
  template <typename V>
  static void describe(V& v) {
    v.field("columns", &Grid::Columns);
    v.field("only", &Grid::Only);
    v.field("hidden", &Grid::Hidden, Omit::kEmpty);
  }
};

TEST(JsonRecord, AbsentFieldsAreNullAndEmptyOnesAreNot) {
  Grid g;
  EXPECT_EQ(Encode(g), R"({"columns":[],"only":null})");
  g.Columns.reset();
  g.Only = Child{"c", 1};
  // An optional that holds an empty list counts as present, so it is written as [] despite
  // Omit::kEmpty.
  g.Hidden = std::vector<int64_t>{};
  EXPECT_EQ(Encode(g), R"({"columns":null,"only":{"name":"c","size":1},"hidden":[]})");
  Grid back;
  // The null for "hidden" returns from BindField before the optional branch, so no empty list is
  // created in it.
  ASSERT_TRUE(Bind(R"({"columns":["a"],"only":{"name":"n"},"hidden":null})", &back).ok());
  EXPECT_EQ(back.Columns, (std::vector<std::string>{"a"}));
  ASSERT_TRUE(back.Only.has_value());
  EXPECT_EQ(back.Only->Name, "n");
  EXPECT_FALSE(back.Hidden.has_value());
  // The optional adds nothing to the path: "only" joins directly with the inner "size". The
  // failure comes before the temporary Child is moved into place.
  EXPECT_EQ(Bind(R"({"only":{"size":"x"}})", &back).message(), "only.size: expected an integer, got \"x\"");
}

// ---- reading and binding ----

struct Req {
  std::string SessionID;
  int64_t Port = 0;
  uint64_t Big = 0;
  int Small = 0;
  bool SSL = false;
  double Ratio = 0;
  std::string Key;
  std::string Str;
  std::vector<int64_t> Nums;
  Value Any;
  std::optional<Value> Maybe;
  Child One;
  // This key and the next differ only in case, which lets the tests tell an exact match from a
  // folded one.
  std::string Lower;  // "id"
  std::string Upper;  // "ID"
  template <typename V>
  static void describe(V& v) {
    v.field("sessionId", &Req::SessionID);
    v.field("port", &Req::Port);
    v.field("big", &Req::Big);
    v.field("small", &Req::Small);
    v.field("ssl", &Req::SSL);
    v.field("ratio", &Req::Ratio);
    v.field("key", &Req::Key);
    v.field("str", &Req::Str);
    v.field("nums", &Req::Nums);
    v.field("any", &Req::Any);
    v.field("maybe", &Req::Maybe);
    v.field("one", &Req::One);
    // Must stay ahead of "ID": a key such as "Id" matches neither exactly, and RecordBinder stops
    // at the first folded match.
    v.field("id", &Req::Lower);
    v.field("ID", &Req::Upper);
  }
};

TEST(JsonBind, KeysWithoutRegardToCase) {
  Req r;
  ASSERT_TRUE(Bind(R"({"SESSIONID":"s1","Port":5432,"sSl":true,"unknown":{"deep":[1,2]},"\u212aey":"kelvin"})", &r).ok());
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_EQ(r.Port, 5432);
  EXPECT_TRUE(r.SSL);
  EXPECT_EQ(r.Key, "kelvin");  // the escape decodes to U+212A KELVIN SIGN, which folds to k
  Req k;
  // The same folding with the characters as raw UTF-8 bytes: U+212A folds to k and U+017F, the
  // long s, to s. The first literal is split so that the e of "ey" does not join the hexadecimal
  // escape.
  ASSERT_TRUE(Bind("{\"\xE2\x84\xAA" "ey\":\"kelvin\",\"\xC5\xBFtr\":\"long s\"}", &k).ok());
  EXPECT_EQ(k.Key, "kelvin");
  EXPECT_EQ(k.Str, "long s");
  Req n;
  // Folding does not strip accents, and a longer or shorter key is no match; all three count as
  // unknown and are ignored.
  ASSERT_TRUE(Bind("{\"k\xC3\xA9y\":\"x\",\"keys\":\"y\",\"ke\":\"z\"}", &n).ok());
  EXPECT_EQ(n.Key, "");
}

TEST(JsonBind, ExactNameBeatsFoldedName) {
  struct Case {
    const char* body;
    const char* lower;
    const char* upper;
  };
  // In the last case "iD" first puts f into Lower by folding, then "ID" fills Upper, and "id"
  // overwrites f with l.
  const Case cases[] = {
      {R"({"ID":"u"})", "", "u"},
      {R"({"id":"l"})", "l", ""},
      {R"({"Id":"f"})", "f", ""},  // folded: the first declared field
      {R"({"iD":"f","ID":"u","id":"l"})", "l", "u"},
  };
  for (const auto& c : cases) {
    Req r;
    ASSERT_TRUE(Bind(c.body, &r).ok()) << c.body;
    EXPECT_EQ(r.Lower, c.lower) << c.body;
    EXPECT_EQ(r.Upper, c.upper) << c.body;
  }
  Req r;
  ASSERT_TRUE(Bind(R"({"sessionid":"a","sessionId":"b","SessionId":"c"})", &r).ok());
  // Exactness only decides which field a member goes to. It does not protect a field from a later
  // folded key, so c replaces the b that came under the exact name.
  EXPECT_EQ(r.SessionID, "c");  // members apply in order, the last one wins
}

TEST(JsonBind, FirstValueOnlyAndEmptyBodies) {
  // One record is reused here, and each successful text carries a different port, so a value left
  // from an earlier call cannot pass for a new one.
  Req r;
  EXPECT_TRUE(Bind(R"({"port":1} {"port":2})", &r).ok());
  EXPECT_EQ(r.Port, 1);
  EXPECT_TRUE(Bind(R"({"port":3}garbage)", &r).ok());
  EXPECT_EQ(r.Port, 3);
  // The strict form refuses anything but blanks after the value.
  EXPECT_TRUE(BindWhole(" {\"port\":4} \n", &r).ok());
  EXPECT_EQ(r.Port, 4);
  // The text is parsed to its end before binding starts, so a refused text changes no field.
  EXPECT_EQ(BindWhole(R"({"port":5}x)", &r).message(), "invalid JSON: expected the end of the text, got 'x'");
  EXPECT_EQ(BindWhole(R"({"port":5} {})", &r).message(), "invalid JSON: expected the end of the text, got '{'");
  EXPECT_EQ(BindWhole("", &r).message(), "EOF");
  for (const char* body : {"", "   ", "\n\t\r "}) {
    Req e;
    Status st = Bind(body, &e);
    EXPECT_EQ(st.message(), "EOF") << "[" << body << "]";
    EXPECT_EQ(st.code(), Code::kInvalidArgument);
  }
}

TEST(JsonBind, MalformedText) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"{", "unexpected EOF"},
      {R"({"port":)", "unexpected EOF"},
      {R"({"sql":"sel)", "unexpected EOF"},
      {"[1, 2", "unexpected EOF"},
      {"x", "invalid JSON: expected a value, got 'x'"},
      {R"({"a" 1})", "invalid JSON: expected ':' after an object key, got '1'"},
      {R"({"a":1 "b":2})", "invalid JSON: expected ',' or '}' after an object member, got '\"'"},
      {"[1,]", "invalid JSON: expected a value, got ']'"},
      {"[1 2]", "invalid JSON: expected ',' or ']' after an array element, got '2'"},
      {"{,}", "invalid JSON: expected an object key, got ','"},
      {"\v{}", "invalid JSON: expected a value, got U+000B"},
      {R"({"a":"x\qy"})", "invalid JSON: invalid escape \\q in a string"},
      {R"({"a":"\u00zz"})", "invalid JSON: expected a hexadecimal digit in a \\u escape, got 'z'"},
      {"\xEF\xBB\xBF{}", "invalid JSON: expected a value, got U+FEFF"},  // a byte order mark
      {"\xFF{}", "invalid JSON: expected a value, got byte 0xff"},
      {"{\"a\":\"x\ny\"}", "invalid JSON: control character U+000A in a string"},
      // A half of a surrogate pair is named, whatever follows it.
      {R"({"host":"\ud800"})", "invalid JSON: lone surrogate escape \\ud800 in a string"},
      {R"({"host":"\uD800\u0041 and more text after it"})", "invalid JSON: lone surrogate escape \\uD800 in a string"},
      {R"({"host":"ok \ud83d\ude00 then \udc00"})", "invalid JSON: lone surrogate escape \\udc00 in a string"},
      {R"({"a":"\ud800\ud800"})", "invalid JSON: lone surrogate escape \\ud800 in a string"},
  };
  for (const auto& c : cases) {
    Req r;
    EXPECT_EQ(Bind(c.body, &r).message(), c.want) << c.body;
  }
}

TEST(JsonBind, WrongTypes) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The integer range is named only for whole numbers. So 1.5 gives plain "an integer", while
  // 1e20, which is read as a double but has no fraction, gives the range. Paths use the described
  // key, so "Key" is reported as "key". The long text is cut after 40 bytes, its opening quote
  // included.
  const Case cases[] = {
      {R"({"port":"5432"})", "port: expected an integer, got \"5432\""},
      {R"({"port":1.5})", "port: expected an integer, got 1.5"},
      {R"({"port":9223372036854775808})",
       "port: expected an integer from -9223372036854775808 to 9223372036854775807, got 9223372036854775808"},
      {R"({"port":1e20})", "port: expected an integer from -9223372036854775808 to 9223372036854775807, got "
                           "100000000000000000000"},
      {R"({"port":true})", "port: expected an integer, got true"},
      {R"({"big":-1})", "big: expected an integer from 0 to 18446744073709551615, got -1"},
      {R"({"small":2147483648})", "small: expected an integer from -2147483648 to 2147483647, got 2147483648"},
      // A value sent in place of a text is not repeated: it may be a password.
      {R"({"sessionId":123456})", "sessionId: expected a string, got a number"},
      {R"({"Key":false})", "key: expected a string, got true or false"},
      {R"({"ssl":"true"})", "ssl: expected true or false, got \"true\""},
      {R"({"ratio":[1]})", "ratio: expected a number, got an array"},
      {R"({"nums":{}})", "nums: expected an array, got an object"},
      {R"({"nums":[1,"2"]})", "nums[1]: expected an integer, got \"2\""},
      {R"({"one":{"size":"4"}})", "one.size: expected an integer, got \"4\""},
      {R"({"port":"a very long text that goes on and on past forty bytes"})",
       "port: expected an integer, got \"a very long text that goes on and on pa..."},
      {R"([1,2])", "expected an object, got an array"},
      {R"("text")", "expected an object, got \"text\""},
  };
  for (const auto& c : cases) {
    // A fresh record per case, because a failed bind can leave part of its work behind: with
    // [1,"2"] the 1 is already in Nums when the second element fails.
    Req r;
    Status st = Bind(c.body, &r);
    EXPECT_EQ(st.message(), c.want) << c.body;
    EXPECT_EQ(st.code(), Code::kInvalidArgument);
  }
}

TEST(JsonBind, NullLeavesFieldsAndValuesKeepTheirKind) {
  Req r;
  r.Port = 9;
  r.SessionID = "keep";
  ASSERT_TRUE(Bind(R"({"port":null,"sessionId":null,"maybe":{"b":1,"a":[true,null]},"any":-0.5})", &r).ok());
  EXPECT_EQ(r.Port, 9);
  EXPECT_EQ(r.SessionID, "keep");
  ASSERT_TRUE(r.Maybe.has_value());
  // The keys came as b, a and are written as a, b: the order is set on writing, not kept from the
  // text.
  EXPECT_EQ(Encode(*r.Maybe), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(r.Any, Value(-0.5));
  // A top-level null is accepted like a null field and leaves the record as it is.
  ASSERT_TRUE(Bind("null", &r).ok());
}

// An optional scalar: absent and null stay absent (and are left out), a
// present false is kept and written.
struct OptRec {
  // With Omit::kEmpty an absent value leaves no key, while N below has no omit rule and is written
  // as null.
  std::optional<bool> Save;
  std::optional<int64_t> N;
  template <typename V>
  static void describe(V& v) {
    v.field("save", &OptRec::Save, Omit::kEmpty);
    v.field("n", &OptRec::N);
  }
};

TEST(JsonBind, OptionalScalars) {
  const struct {
    const char* body;
    const char* encoded;
  } kCases[] = {
      {"{}", R"({"n":null})"},
      {R"({"save":null,"n":null})", R"({"n":null})"},
      {R"({"save":false,"n":0})", R"({"save":false,"n":0})"},
      {R"({"SAVE":true,"n":-4})", R"({"save":true,"n":-4})"},
  };
  for (const auto& c : kCases) {
    OptRec r;
    ASSERT_TRUE(Bind(c.body, &r).ok()) << c.body;
    EXPECT_EQ(Encode(r), c.encoded) << c.body;
  }
  OptRec bad;
  EXPECT_EQ(Bind(R"({"save":"yes"})", &bad).message(), "save: expected true or false, got \"yes\"");
  // The value is bound into a temporary first, and the error returns before the assignment, so the
  // optional stays absent.
  EXPECT_FALSE(bad.Save.has_value());
}

TEST(JsonBind, IntegersStayExact) {
  Req r;
  // Here 2^53 + 1 would show a detour through a double, and the others are the limits of their
  // types. The 3 is parsed as an integer and converted for the double field.
  ASSERT_TRUE(Bind(R"({"port":9007199254740993,"big":18446744073709551615,"ratio":3,"nums":[-9223372036854775808,9223372036854775807,0]})",
                   &r).ok());
  EXPECT_EQ(r.Port, 9007199254740993);
  EXPECT_EQ(r.Big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.Ratio, 3.0);
  EXPECT_EQ(r.Nums, (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0}));
  // Keys of nested records are matched without regard to case as well.
  ASSERT_TRUE(Bind(R"({"one":{"NAME":"n","size":4}})", &r).ok());
  EXPECT_EQ(r.One.Name, "n");
  EXPECT_EQ(r.One.Size, 4);
}

TEST(JsonParse, ValueKinds) {
  // The kind follows from size and spelling: up to the int64 limit kInt, above it kUint, and from
  // 2^64 on kDouble. A fraction or exponent gives kDouble even when the value is whole, as in 1.0
  // and 1e2.
  auto v = ParseFirst(R"([1, -1, 18446744073709551615, 18446744073709551616, 1.0, 1e2, "s", true, null])");
  ASSERT_TRUE(v.ok());
  const auto& a = v->as_array();
  // Stops the test here if the count is wrong, since the lines below index the array directly.
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0].kind(), Value::Kind::kInt);
  EXPECT_EQ(a[1].kind(), Value::Kind::kInt);
  EXPECT_EQ(a[2].kind(), Value::Kind::kUint);
  EXPECT_EQ(a[3].kind(), Value::Kind::kDouble);
  EXPECT_EQ(a[4].kind(), Value::Kind::kDouble);
  EXPECT_EQ(a[5], Value(100.0));
  EXPECT_EQ(a[6], Value("s"));
  EXPECT_EQ(a[8], Value());
}

TEST(JsonParse, OutOfRangeAndBadText) {
  auto big = ParseFirst(R"({"x":1e400})");
  ASSERT_FALSE(big.ok());
  // An overflowing number is refused rather than read as infinity, which the writer would turn
  // into null.
  EXPECT_EQ(big.status().message(), "invalid JSON: number 1e400 is out of range");
  auto neg = ParseFirst("-1e400");
  ASSERT_FALSE(neg.ok());
  // Invalid UTF-8 inside strings becomes U+FFFD per byte.
  auto bad = ParseFirst("{\"k\xff\":\"a\xC3\"}");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->as_object()[0].first, "k\xEF\xBF\xBD");
  // The cut-off sequence 0xC3 must not swallow the quote after it: only that byte is replaced, and
  // the string still ends there.
  EXPECT_EQ(bad->as_object()[0].second, Value("a\xEF\xBF\xBD"));
  // Escapes decode, duplicates are all kept in order.
  auto esc = ParseFirst(R"({"a":"\u00e9\n\u4e2d","a":2})");
  ASSERT_TRUE(esc.ok());
  ASSERT_EQ(esc->as_object().size(), 2u);
  EXPECT_EQ(esc->as_object()[0].second, Value("\xC3\xA9\n\xE4\xB8\xAD"));
  // Both members are stored, but find gives the last one, in line with what the writer keeps.
  EXPECT_EQ(esc->find("a")->as_int(), 2);
  // The brackets are never closed, so without the depth limit this text would end as "unexpected
  // EOF". The limit has to strike while reading, before the end is reached.
  std::string deep(5000, '[');
  EXPECT_EQ(ParseFirst(deep).status().message(), "invalid JSON: nested deeper than 1000 levels");
}

// The JSON library's own reading of these is a unit in the last place off,
// so a double written and read back (or passed on from a peer) changed.
TEST(JsonParse, DoublesAreCorrectlyRounded) {
  // Includes the smallest positive double, 5e-324, a value just below the normal range, and an
  // integer text too large for 64 bits, which therefore becomes a double.
  const struct {
    const char* text;
    double want;
  } kCases[] = {
      {"1.2376548901297385e+29", 1.2376548901297385e+29},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"12376548901297385460123456789", 12376548901297385460123456789.0},
      {"-0.30000000000000004", -0.30000000000000004},
      {"5e-324", 5e-324},
  };
  for (const auto& c : kCases) {
    auto v = ParseWhole(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    ASSERT_EQ(v->kind(), Value::Kind::kDouble) << c.text;
    EXPECT_EQ(v->as_double(), c.want) << c.text;
    // Closes the circle: the shortest form that the writer picks must read back as the identical
    // double.
    EXPECT_EQ(ParseWhole(enc(*v)).value(), *v) << c.text;
  }
}

TEST(JsonParse, RoundTrip) {
  // Already in the writer's own form, with sorted keys, no blanks and < escaped; otherwise the
  // output could not equal the input.
  const char* text = R"({"a":[1,2.5,"x\u003cy"],"b":{"c":null,"d":false},"e":-9223372036854775808})";
  auto v = ParseFirst(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(enc(*v), text);
}

}  // namespace
}  // namespace kelvra::json

#pragma once

// The Redis serialization protocol, versions 2 and 3: an incremental reply
// parser and the command encoder. No I/O here; conn.h feeds bytes in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelvra::redis {

// One decoded reply. Simple, bulk and verbatim strings are all kString (a
// verbatim string loses its three-letter format prefix); big numbers are kText
// of their digits; a map keeps its entries as alternating key, value elements.
struct Reply {
  enum class Kind : uint8_t {
    kNull,
    kString,  // simple, bulk, verbatim, big number
    kError,   // simple or bulk error; `str` is its text
    kInt,
    kDouble,
    kBool,
    kArray,
    kSet,
    kPush,
    kMap,
  };
  Kind kind = Kind::kNull;
  std::string str;
  int64_t integer = 0;
  double dbl = 0;
  bool boolean = false;
  std::vector<Reply> elems;

  bool is_null() const { return kind == Kind::kNull; }
  bool is_error() const { return kind == Kind::kError; }
  bool is_string() const { return kind == Kind::kString; }
  // Arrays, sets and pushes: ordered lists of elements.
  bool is_list() const { return kind == Kind::kArray || kind == Kind::kSet || kind == Kind::kPush; }
  bool is_map() const { return kind == Kind::kMap; }
  size_t map_size() const { return elems.size() / 2; }

  static Reply String(std::string s) {
    Reply r;
    r.kind = Kind::kString;
    r.str = std::move(s);
    return r;
  }
  static Reply Error(std::string s) {
    Reply r;
    r.kind = Kind::kError;
    r.str = std::move(s);
    return r;
  }
  static Reply Int(int64_t i) {
    Reply r;
    r.kind = Kind::kInt;
    r.integer = i;
    return r;
  }
  static Reply List(Kind kind, std::vector<Reply> elems) {
    Reply r;
    r.kind = kind;
    r.elems = std::move(elems);
    return r;
  }
};

// Incremental parser: Feed appends bytes as they arrive, Next takes one whole
// reply out when it is complete. Completed parts of a large reply are never
// parsed twice. A protocol error leaves the parser unusable (the connection
// must be dropped).
class RespParser {
 public:
  RespParser() = default;
  RespParser(const RespParser&) = delete;
  RespParser& operator=(const RespParser&) = delete;

  void Feed(const char* data, size_t n);
  // true with *out filled: a reply; false: more bytes are needed.
  Result<bool> Next(Reply* out);
  // Bytes received but not yet consumed by a whole reply.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  struct Frame {
    Reply reply;
    int64_t remaining = 0;  // elements still to come
  };
  // One header line or bulk body: true when an element (scalar or empty
  // aggregate) was completed into *out, or an aggregate frame was pushed.
  Result<bool> step(Reply* done, bool* have_done);
  void compact();

  std::string buf_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  bool broken_ = false;
};

// The RESP array of bulk strings that sends one command.
void AppendCommand(std::string* out, const std::vector<std::string>& args);

}  // namespace kelvra::redis

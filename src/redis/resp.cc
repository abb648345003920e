/*
 * Decodes a byte stream in two layers: step consumes one header line or bulk body, and Next folds
 * finished elements into the aggregates open on stack_. The buffer, the read position and the
 * stack survive between calls, so a reply split over many reads resumes at its first unfinished
 * element. Callers feed bytes, then call Next until it returns false. AppendCommand is independent
 * and keeps no state.
 */
#include "redis/resp.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvra::redis {
namespace {

// Replies larger than this are refused rather than buffered without bound.
constexpr int64_t kMaxBulk = 512LL * 1024 * 1024;
// Also keeps the doubling for maps in range: 2 * n is at most 2^33.
constexpr int64_t kMaxElems = 1LL << 32;
// Aggregates nest at most this deep, as JSON does here: a reply is taken
// apart (and shown) recursively, so a deeper one would exhaust the stack.
constexpr size_t kMaxDepth = 1000;

Status protocolError(std::string_view what) {
  return Status::Internal("redis: protocol error: " + std::string(what));
}

// The whole text must be a number: "12a" stops at the "a" and fails, as does a value beyond 64
// bits. *out may have been written by then, so callers must test the result.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(std::string_view s, double* out) {
  // from_chars accepts no leading plus, so "+inf" has to be matched here.
  if (s == "inf" || s == "+inf") {
    *out = INFINITY;
    return true;
  }
  if (s == "-inf") {
    *out = -INFINITY;
    return true;
  }
  if (s == "nan") {
    *out = NAN;
    return true;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

void RespParser::Feed(const char* data, size_t n) {
  compact();
  buf_.append(data, n);
}

void RespParser::compact() {
  // Erasing shifts the unread tail, so it waits until nothing is left to shift or more than 65536
  // bytes are consumed. pos_ must be reset with it, as it indexes buf_.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 64 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

// Returning false leaves pos_ where it was, so the same element is read again from its type byte
// after the next Feed. True without have_done means an aggregate was opened or an empty attribute
// skipped.
Result<bool> RespParser::step(Reply* done, bool* have_done) {
  *have_done = false;
  if (pos_ >= buf_.size()) return false;
  size_t eol = buf_.find("\r\n", pos_);
  if (eol == std::string::npos) return false;
  char type = buf_[pos_];
  std::string_view line(buf_.data() + pos_ + 1, eol - pos_ - 1);
  size_t next = eol + 2;
  Reply r;
  switch (type) {
    case '+':
    case '-': {
      r.kind = type == '+' ? Reply::Kind::kString : Reply::Kind::kError;
      r.str.assign(line);
      break;
    }
    case ':': {
      r.kind = Reply::Kind::kInt;
      if (!parseInt(line, &r.integer)) return protocolError("bad integer");
      break;
    }
    case '(': {
      r.kind = Reply::Kind::kString;
      r.str.assign(line);
      break;
    }
    case ',': {
      r.kind = Reply::Kind::kDouble;
      if (!parseDouble(line, &r.dbl)) return protocolError("bad double");
      break;
    }
    case '#': {
      r.kind = Reply::Kind::kBool;
      if (line != "t" && line != "f") return protocolError("bad boolean");
      r.boolean = line == "t";
      break;
    }
    case '_': {
      r.kind = Reply::Kind::kNull;
      break;
    }
    case '$':
    case '!':
    case '=': {
      int64_t len = 0;
      if (!parseInt(line, &len) || len < -1 || len > kMaxBulk) return protocolError("bad bulk length");
      if (len == -1) {
        r.kind = Reply::Kind::kNull;
        break;
      }
      // The body and its closing CRLF must both be there: a length of 5 needs 7 bytes after the
      // header.
      if (buf_.size() < next + static_cast<size_t>(len) + 2) return false;
      // The end is found by length, not by searching, so a CRLF inside the body is data.
      if (buf_.compare(next + len, 2, "\r\n") != 0) return protocolError("bulk not terminated");
      r.kind = type == '!' ? Reply::Kind::kError : Reply::Kind::kString;
      size_t skip = 0;
      if (type == '=') {
        if (len < 4 || buf_[next + 3] != ':') return protocolError("bad verbatim string");
        skip = 4;
      }
      // For a verbatim string of length 15, "txt:Some string", skipping 4 leaves the 11 bytes of
      // text.
      r.str.assign(buf_, next + skip, static_cast<size_t>(len) - skip);
      next += static_cast<size_t>(len) + 2;
      break;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      int64_t n = 0;
      if (!parseInt(line, &n) || n < -1 || n > kMaxElems) return protocolError("bad aggregate length");
      // Consumed at once, before the elements arrive; from here the frame's count remembers what
      // is still due.
      pos_ = next;
      if (n == -1) {
        r.kind = Reply::Kind::kNull;
        *done = std::move(r);
        *have_done = true;
        return true;
      }
      Frame f;
      f.reply.kind = type == '*'   ? Reply::Kind::kArray
                     : type == '~' ? Reply::Kind::kSet
                     : type == '>' ? Reply::Kind::kPush
                                   : Reply::Kind::kMap;
      f.remaining = (type == '%' || type == '|') ? 2 * n : n;
      // Null with integer -1 marks a frame to discard; Next tests for exactly this pair.
      if (type == '|') f.reply.kind = Reply::Kind::kNull, f.reply.integer = -1;  // attribute marker
      if (f.remaining == 0) {
        if (type == '|') return true;  // an empty attribute: nothing to deliver
        *done = std::move(f.reply);
        *have_done = true;
        return true;
      }
      // With 1000 aggregates open, another non-empty one is refused; an empty one has already
      // returned above, since it needs no frame.
      if (stack_.size() >= kMaxDepth) return protocolError("nested deeper than 1000 levels");
      // Capped at 65536, so a header announcing billions of elements cannot claim memory before
      // they arrive.
      f.reply.elems.reserve(static_cast<size_t>(std::min<int64_t>(f.remaining, 1 << 16)));
      stack_.push_back(std::move(f));
      return true;
    }
    default:
      return protocolError(std::string("unexpected reply type byte ") + type);
  }
  pos_ = next;
  *done = std::move(r);
  *have_done = true;
  return true;
}

Result<bool> RespParser::Next(Reply* out) {
  if (broken_) return protocolError("connection state lost");
  for (;;) {
    Reply elem;
    bool have = false;
    auto progressed = step(&elem, &have);
    if (!progressed.ok()) {
      broken_ = true;
      return progressed.status();
    }
    if (!progressed.value()) return false;
    if (!have) continue;
    // Fold the completed element into the open aggregates.
    for (;;) {
      // One scalar can close several levels: in a list of two whose last element is a list holding
      // 2, that 2 completes the inner list, which becomes elem and completes the outer one.
      if (stack_.empty()) {
        *out = std::move(elem);
        compact();
        return true;
      }
      Frame& top = stack_.back();
      top.reply.elems.push_back(std::move(elem));
      if (--top.remaining > 0) break;
      // top refers into stack_, so the frame is moved out before pop_back destroys it.
      Frame f = std::move(top);
      stack_.pop_back();
      // Leaving here does not lower the enclosing frame's count, so a list of two still waits for
      // two real elements.
      if (f.reply.kind == Reply::Kind::kNull && f.reply.integer == -1) {
        // An attribute describes the reply that follows; it is dropped.
        break;
      }
      elem = std::move(f.reply);
    }
  }
}

// Appends without clearing, so several commands can share one buffer. Lengths count bytes and
// nothing is escaped: GET k becomes *2, $3, GET, $1, k, each ended by CRLF.
void AppendCommand(std::string* out, const std::vector<std::string>& args) {
  out->push_back('*');
  out->append(std::to_string(args.size()));
  out->append("\r\n");
  for (const auto& a : args) {
    out->push_back('$');
    out->append(std::to_string(a.size()));
    out->append("\r\n");
    out->append(a);
    out->append("\r\n");
  }
}

}  // namespace kelvra::redis

/*
 * Plays the server side of TDS: readMessage joins the packets of a message, serve chooses an
 * answer by packet type, and the token builders fill a Buf that sendMessage cuts into packets
 * again. Each connection runs serve on its own TcpServer thread and keeps its hanging and deaf
 * state in locals. The records of logins, batches and attentions are shared by all connections,
 * guarded by mu_ and announced through cv_. The test's callbacks run on those threads without the
 * lock, so with several connections they can run at the same time.
 */
#include "testing/tds_server.h"

#include <sys/socket.h>

#include <cstring>

#include "testing/tcp_server.h"

namespace kelvra::testing {
namespace {

// Packet types (the first byte of the 8-byte packet header).
constexpr uint8_t kSqlBatch = 0x01;
constexpr uint8_t kTabularResult = 0x04;
constexpr uint8_t kAttention = 0x06;
constexpr uint8_t kLogin7 = 0x10;
constexpr uint8_t kPrelogin = 0x12;
constexpr uint8_t kEndOfMessage = 0x01;

// Tokens of a tabular result.
constexpr uint8_t kColMetadata = 0x81;
constexpr uint8_t kError = 0xAA;
constexpr uint8_t kLoginAck = 0xAD;
constexpr uint8_t kRow = 0xD1;
constexpr uint8_t kEnvChange = 0xE3;
constexpr uint8_t kDone = 0xFD;

// Status bits of a DONE token. kDoneMore tells the client to keep reading: rows followed by an
// error end with 0x0011 (count valid, more to come), then the error's own DONE carries 0x0002.
constexpr uint16_t kDoneMore = 0x0001;
constexpr uint16_t kDoneError = 0x0002;
constexpr uint16_t kDoneCount = 0x0010;
constexpr uint16_t kDoneAttn = 0x0020;

// Latin1_General_CI_AS: LCID 0x0409, flags, version, sort id.
constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToEpoch = 719162;

// Collects token data, whose numbers are little-endian. Packet headers and the PRELOGIN option
// table are big-endian, so they are written byte by byte instead.
class Buf {
 public:
  void u8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  // Writes the low n bytes of v, lowest first, which also serves the odd widths of dates: 5 bytes
  // for the time and 3 for the day.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(const std::string& s) { b_ += s; }
  void raw(const uint8_t* p, size_t n) { b_.append(reinterpret_cast<const char*>(p), n); }
  // A UCS-2 text with a one-byte (B_VARCHAR) or two-byte (US_VARCHAR) count of characters.
  void bvarchar(const std::string& utf8);
  void usvarchar(const std::string& utf8);
  std::string& str() { return b_; }
  size_t size() const { return b_.size(); }
  // Writes a 16-bit length at `at` (little-endian).
  void patch16(size_t at, uint16_t v) {
    b_[at] = static_cast<char>(v & 0xFF);
    b_[at + 1] = static_cast<char>(v >> 8);
  }

 private:
  std::string b_;
};

// The lead byte gives the sequence length and each following byte adds six bits; the input is
// expected to be valid UTF-8. Code points from 0x10000 become a surrogate pair: U+1F600 leaves
// 0xF600, giving 0xD83D and 0xDE00. Callers count the resulting units, so such a character counts
// as two.
std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// chars counts 16-bit units, so the caller must have 2 * chars readable bytes at p. A high
// surrogate with a unit after it is joined with that unit into one code point of four UTF-8 bytes.
std::string fromUtf16(const uint8_t* p, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    uint32_t cp = p[2 * i] | p[2 * i + 1] << 8;
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < chars) {
      uint32_t lo = p[2 * i + 2] | p[2 * i + 3] << 8;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

void Buf::bvarchar(const std::string& utf8) {
  std::u16string w = toUtf16(utf8);
  // The count is a single byte, so the text must not exceed 255 UTF-16 units.
  u8(static_cast<uint8_t>(w.size()));
  for (char16_t c : w) u16(c);
}

void Buf::usvarchar(const std::string& utf8) {
  std::u16string w = toUtf16(utf8);
  u16(static_cast<uint16_t>(w.size()));
  for (char16_t c : w) u16(c);
}

// Loops because recv may return part of what was asked for. With n of 0 it succeeds at once, which
// lets a packet that is all header through.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One message: its packet type and the payloads of its packets joined.
bool readMessage(int fd, uint8_t* type, std::string* payload) {
  payload->clear();
  for (;;) {
    uint8_t h[8];
    if (!readFull(fd, h, 8)) return false;
    // The length is big-endian and includes the header: 0x0010 means 8 bytes of payload. Less than
    // 8 would wrap the subtraction below.
    size_t len = static_cast<size_t>(h[2] << 8 | h[3]);
    if (len < 8) return false;
    std::string part(len - 8, '\0');
    if (!readFull(fd, reinterpret_cast<uint8_t*>(part.data()), part.size())) return false;
    *type = h[0];
    *payload += part;
    if (h[1] & kEndOfMessage) return true;
  }
}

bool sendMessage(int fd, uint8_t type, const std::string& payload) {
  // Matches the packet size of 4096 that loginReply announces, less the header.
  constexpr size_t kMax = 4096 - 8;
  size_t off = 0;
  uint8_t id = 1;
  // The body runs at least once, so an empty payload still goes out as one packet with the end
  // flag. A payload of 5000 bytes becomes packets of 4096 and 920 bytes, the flag being set on the
  // second.
  do {
    size_t n = std::min(kMax, payload.size() - off);
    bool last = off + n == payload.size();
    std::string pkt;
    pkt.push_back(static_cast<char>(type));
    pkt.push_back(static_cast<char>(last ? kEndOfMessage : 0));
    pkt.push_back(static_cast<char>((n + 8) >> 8));
    pkt.push_back(static_cast<char>((n + 8) & 0xFF));
    pkt.append("\x00\x35", 2);  // SPID 53
    pkt.push_back(static_cast<char>(id++));
    pkt.push_back('\0');
    pkt.append(payload, off, n);
    if (!SendAll(fd, pkt.data(), pkt.size())) return false;
    off += n;
  } while (off < payload.size());
  return true;
}

void done(Buf& b, uint16_t status, uint64_t count) {
  b.u8(kDone);
  b.u16(status);
  b.u16(0xC1);  // the current command: SELECT
  b.u64(count);
}

void errorToken(Buf& b, const TdsError& e) {
  b.u8(kError);
  // The length is not known until the texts are encoded, so a zero is written here and patched at
  // the end. It counts the bytes after the field itself, hence the minus 2.
  size_t len_at = b.size();
  b.u16(0);
  b.u32(static_cast<uint32_t>(e.number));
  b.u8(1);  // state
  b.u8(static_cast<uint8_t>(e.severity));
  b.usvarchar(e.message);
  b.bvarchar("fake");  // server name
  b.bvarchar("");      // procedure name
  b.u32(1);            // line number
  b.patch16(len_at, static_cast<uint16_t>(b.size() - len_at - 2));
}

void envChange(Buf& b, uint8_t type, const std::string& now, const std::string& before) {
  b.u8(kEnvChange);
  size_t len_at = b.size();
  b.u16(0);
  b.u8(type);
  b.bvarchar(now);
  b.bvarchar(before);
  // For "master" twice this is 27: one type byte and two texts of 1 + 12 bytes.
  b.patch16(len_at, static_cast<uint16_t>(b.size() - len_at - 2));
}

std::string preloginReply() {
  // Options: VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS.
  struct Opt {
    uint8_t token;
    std::string data;
  } opts[] = {
      {0x00, std::string("\x10\x00\x07\xD0\x00\x00", 6)},
      {0x01, std::string("\x02", 1)},
      {0x02, std::string("\x00", 1)},
      {0x03, std::string()},
      {0x04, std::string("\x00", 1)},
  };
  Buf b;
  // Each table entry takes 5 bytes (token, offset, length) and one byte ends the table, so the
  // data starts at 26. Offsets count from the start of the payload: VERSION is at 26, ENCRYPTION
  // at 32, INSTOPT at 33, and the empty THREADID shares 34 with MARS.
  uint16_t offset = static_cast<uint16_t>(std::size(opts) * 5 + 1);
  std::string data;
  for (const auto& o : opts) {
    b.u8(o.token);
    b.u8(static_cast<uint8_t>(offset >> 8));
    b.u8(static_cast<uint8_t>(offset & 0xFF));
    b.u8(static_cast<uint8_t>(o.data.size() >> 8));
    b.u8(static_cast<uint8_t>(o.data.size() & 0xFF));
    offset = static_cast<uint16_t>(offset + o.data.size());
    data += o.data;
  }
  // Ends the option table; the data must follow directly, in table order, for the offsets to hold.
  b.u8(0xFF);
  b.raw(data);
  return b.str();
}

TdsLogin parseLogin(const std::string& m) {
  TdsLogin l;
  auto p = reinterpret_cast<const uint8_t*>(m.data());
  // Reading past the end gives 0, so a field missing from a short message has a count of 0 and
  // comes out as empty text.
  auto u16at = [&](size_t at) { return at + 2 <= m.size() ? static_cast<size_t>(p[at] | p[at + 1] << 8) : 0; };
  auto text = [&](size_t field, bool password) {
    // Each text field is a pair of 16-bit numbers: its offset from the start of the message and
    // its length in characters of two bytes.
    size_t off = u16at(field), chars = u16at(field + 2);
    if (off + 2 * chars > m.size()) return std::string();
    if (!password) return fromUtf16(p + off, chars);
    // A password's bytes are sent with their nibbles swapped, then XORed with 0xA5.
    std::string plain(2 * chars, '\0');
    for (size_t i = 0; i < 2 * chars; ++i) {
      // Undoes the two steps in reverse order. The letter 'a' (0x61) arrives as 0xB3: the XOR
      // gives 0x16 and the swap gives 0x61 again.
      uint8_t c = p[off + i] ^ 0xA5;
      plain[i] = static_cast<char>((c & 0x0F) << 4 | (c & 0xF0) >> 4);
    }
    return fromUtf16(reinterpret_cast<const uint8_t*>(plain.data()), chars);
  };
  // The version follows the message's four-byte length, lowest byte first: 04 00 00 74 reads as
  // 0x74000004.
  if (m.size() >= 8) l.tds_version = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
  l.host_name = text(36, false);
  l.user = text(40, false);
  l.password = text(44, true);
  l.app = text(48, false);
  l.server_name = text(52, false);
  l.database = text(68, false);
  return l;
}

std::string loginReply(const TdsLogin& l, const std::optional<TdsError>& refused) {
  Buf b;
  // A refused login gets the error and a DONE without a LOGINACK, which is how the client tells
  // that it failed.
  if (refused) {
    errorToken(b, *refused);
    done(b, kDoneError, 0);
    return b.str();
  }
  std::string db = l.database.empty() ? "master" : l.database;
  envChange(b, 1, db, "master");
  {
    b.u8(kEnvChange);  // the collation, as a B_VARBYTE
    // Written directly because the length is fixed: type, count, five collation bytes and an empty
    // old value make 8.
    b.u16(1 + 1 + 5 + 1);
    b.u8(7);
    b.u8(5);
    b.raw(kCollation, 5);
    b.u8(0);
  }
  envChange(b, 4, "4096", "4096");
  b.u8(kLoginAck);
  size_t len_at = b.size();
  b.u16(0);
  b.u8(1);  // interface: SQL
  // The protocol version, highest byte first here, unlike in the client's LOGIN7.
  b.raw(std::string("\x74\x00\x00\x04", 4));
  b.bvarchar("Kelvra fake TDS");
  b.raw(std::string("\x10\x00\x07\xD0", 4));
  b.patch16(len_at, static_cast<uint16_t>(b.size() - len_at - 2));
  done(b, 0, 0);
  return b.str();
}

// Describes a column's wire type. It must agree with cell: types declared with a one-byte size
// here have one-byte lengths on their values, and the two declared with 8000 have two-byte
// lengths.
void typeInfo(Buf& b, TdsColumn::Type t) {
  using T = TdsColumn::Type;
  switch (t) {
    case T::kInt:
      b.u8(0x26);
      b.u8(4);
      return;
    case T::kBigInt:
      b.u8(0x26);
      b.u8(8);
      return;
    case T::kNVarChar:
      b.u8(0xE7);
      // The limit is in bytes, so it allows 4000 characters.
      b.u16(8000);
      b.raw(kCollation, 5);
      return;
    case T::kFloat:
      b.u8(0x6D);
      b.u8(8);
      return;
    case T::kBit:
      b.u8(0x68);
      b.u8(1);
      return;
    case T::kDecimal:
      b.u8(0x6A);
      // The largest value size: a sign byte and 16 bytes of digits.
      b.u8(17);
      b.u8(10);  // precision
      b.u8(3);   // scale
      return;
    case T::kDateTime2:
      b.u8(0x2A);
      // This is the scale, not a size: seven fractional digits, that is units of 100 ns, which
      // take five bytes of time.
      b.u8(7);
      return;
    case T::kDateTimeOffset:
      b.u8(0x2B);
      b.u8(7);
      return;
    case T::kVarBinary:
      b.u8(0xA5);
      b.u16(8000);
      return;
  }
}

// The time of day in units of 100 ns (5 bytes) and the days since 0001-01-01 (3 bytes).
void timeAndDate(Buf& b, const TdsValue& v) {
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 it
  // gives day 0 and second -1, which the correction turns into day -1 and second 86399.
  int64_t days = v.unix_seconds / 86400, secs = v.unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // A day has 864,000,000,000 units, which fits in 40 bits. ticks must be less than one second,
  // below 10,000,000.
  b.le(static_cast<uint64_t>(secs * 10000000 + v.ticks), 5);
  b.le(static_cast<uint64_t>(days + kDaysToEpoch), 3);
}

void cell(Buf& b, TdsColumn::Type t, const TdsValue& v) {
  using T = TdsColumn::Type;
  bool two_byte_len = t == T::kNVarChar || t == T::kVarBinary;
  if (v.null) {
    // With two-byte lengths 0 means an empty value, so null needs its own mark. For the one-byte
    // types here no value is empty, and 0 itself means null.
    if (two_byte_len) {
      b.u16(0xFFFF);
    } else {
      b.u8(0);
    }
    return;
  }
  switch (t) {
    case T::kInt:
      b.u8(4);
      b.u32(static_cast<uint32_t>(v.i));
      return;
    case T::kBigInt:
      b.u8(8);
      b.u64(static_cast<uint64_t>(v.i));
      return;
    case T::kNVarChar: {
      std::u16string w = toUtf16(v.s);
      // The length is in bytes, not characters: "ab" gives 4.
      b.u16(static_cast<uint16_t>(2 * w.size()));
      for (char16_t c : w) b.u16(c);
      return;
    }
    case T::kFloat: {
      uint64_t bits;
      // Copies the bit pattern of the double, so that u64 can send it lowest byte first.
      std::memcpy(&bits, &v.d, 8);
      b.u8(8);
      b.u64(bits);
      return;
    }
    case T::kBit:
      b.u8(1);
      b.u8(v.i != 0 ? 1 : 0);
      return;
    case T::kDecimal: {
      // The digits without the point, as a 16-byte little-endian magnitude with a sign byte.
      bool negative = !v.s.empty() && v.s[0] == '-';
      // The point is skipped, so "-12.345" becomes 12345 with sign byte 0, and the client puts the
      // point back using the scale of 3 from typeInfo. The text therefore needs exactly three
      // decimals: "12.5" would be read as 0.125.
      unsigned __int128 n = 0;
      for (char c : v.s) {
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<unsigned>(c - '0');
      }
      b.u8(17);
      b.u8(negative ? 0 : 1);
      for (int i = 0; i < 16; ++i) b.u8(static_cast<uint8_t>(n >> (8 * i)));
      return;
    }
    case T::kDateTime2:
      b.u8(8);
      timeAndDate(b, v);
      return;
    case T::kDateTimeOffset:
      // Five bytes of time, three of date and two of offset. The time sent stays in UTC; the
      // offset just tells the client which zone to show.
      b.u8(10);
      timeAndDate(b, v);
      b.u16(static_cast<uint16_t>(v.offset_minutes));
      return;
    case T::kVarBinary:
      b.u16(static_cast<uint16_t>(v.s.size()));
      b.raw(v.s);
      return;
  }
}

std::string batchReply(const TdsReply& r) {
  Buf b;
  // A result set takes precedence over affected, and an error suppresses the affected count. A
  // reply with none of the three still ends in a plain DONE, since the client waits for one.
  if (!r.columns.empty()) {
    b.u8(kColMetadata);
    b.u16(static_cast<uint16_t>(r.columns.size()));
    for (const auto& c : r.columns) {
      b.u32(0);       // user type
      b.u16(0x0009);  // nullable, updatable unknown
      typeInfo(b, c.type);
      b.bvarchar(c.name);
    }
    for (const auto& row : r.rows) {
      b.u8(kRow);
      for (size_t i = 0; i < r.columns.size(); ++i) {
        // The client expects one value per column, so a short row is filled up with nulls and
        // surplus values are left out.
        cell(b, r.columns[i].type, i < row.size() ? row[i] : TdsValue::Null());
      }
    }
    done(b, static_cast<uint16_t>(kDoneCount | (r.error ? kDoneMore : 0)), r.rows.size());
  } else if (r.affected >= 0 && !r.error) {
    done(b, kDoneCount, static_cast<uint64_t>(r.affected));
  }
  if (r.error) {
    errorToken(b, *r.error);
    done(b, kDoneError, 0);
  } else if (r.columns.empty() && r.affected < 0) {
    done(b, 0, 0);
  }
  return b.str();
}

std::string batchText(const std::string& m) {
  // ALL_HEADERS (its total length first), then the text in UCS-2.
  if (m.size() < 4) return std::string();
  auto p = reinterpret_cast<const uint8_t*>(m.data());
  // The total includes its own four bytes, so it is also the offset of the text: a total of 22
  // means that the SQL starts at byte 22.
  size_t skip = p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24;
  if (skip > m.size()) return std::string();
  return fromUtf16(p + skip, (m.size() - skip) / 2);
}

}  // namespace

// A default TdsValue is null, so each of these factories has to clear the flag. Int serves the bit
// column as well as both integer types.
TdsValue TdsValue::Int(int64_t v) {
  TdsValue x;
  x.null = false;
  x.i = v;
  return x;
}

TdsValue TdsValue::Float(double v) {
  TdsValue x;
  x.null = false;
  x.d = v;
  return x;
}

TdsValue TdsValue::Text(std::string v) {
  TdsValue x;
  x.null = false;
  x.s = std::move(v);
  return x;
}

TdsValue TdsValue::Time(int64_t unix_seconds, int64_t ticks, int16_t offset_minutes) {
  TdsValue x;
  x.null = false;
  x.unix_seconds = unix_seconds;
  x.ticks = ticks;
  x.offset_minutes = offset_minutes;
  return x;
}

FakeTdsServer::FakeTdsServer(Script script, LoginCheck login)
    : script_(std::move(script)), login_(std::move(login)) {
  // Created in the body, once all other fields exist, because a client may connect and reach serve
  // at once.
  tcp_ = std::make_unique<TcpServer>([this](int fd) { serve(fd); });
}

// Shuts the connections and joins their threads while the callbacks, records and mutex they use
// are still alive.
FakeTdsServer::~FakeTdsServer() { tcp_.reset(); }

int FakeTdsServer::port() const { return tcp_->port(); }

std::vector<TdsLogin> FakeTdsServer::logins() const {
  std::lock_guard<std::mutex> l(mu_);
  return logins_;
}

std::vector<std::string> FakeTdsServer::batches() const {
  std::lock_guard<std::mutex> l(mu_);
  return batches_;
}

int FakeTdsServer::attentions() const {
  std::lock_guard<std::mutex> l(mu_);
  return attentions_;
}

bool FakeTdsServer::WaitForBatch(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // Looks through all batches recorded so far, so one that arrived before the call satisfies it
  // immediately.
  return cv_.wait_for(l, timeout, [&] {
    for (const auto& b : batches_) {
      if (b.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

void FakeTdsServer::serve(int fd) {
  uint8_t type;
  std::string m;
  // Set while a batch waits for its ATTENTION. Further batches are then read but neither recorded
  // nor answered.
  bool hanging = false;
  bool deaf = false;
  while (readMessage(fd, &type, &m)) {
    if (type == kPrelogin) {
      if (!sendMessage(fd, kTabularResult, preloginReply())) return;
    } else if (type == kLogin7) {
      TdsLogin login = parseLogin(m);
      // Called without mu_ held, so the callback may itself use accessors such as logins().
      std::optional<TdsError> refused = login_ ? login_(login) : std::nullopt;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the reply goes out: once the client sees its login answered, logins()
        // already holds it.
        logins_.push_back(login);
      }
      cv_.notify_all();
      if (!sendMessage(fd, kTabularResult, loginReply(login, refused))) return;
      if (refused) return;
    } else if (type == kAttention) {
      {
        std::lock_guard<std::mutex> l(mu_);
        ++attentions_;
      }
      cv_.notify_all();
      // The attention has been counted but gets no answer. If a batch was hanging it stays so, and
      // the connection answers no later batch.
      if (deaf) continue;
      Buf b;
      done(b, kDoneAttn, 0);
      hanging = false;
      if (!sendMessage(fd, kTabularResult, b.str())) return;
    } else if (type == kSqlBatch && !hanging) {
      std::string sql = batchText(m);
      // Runs before the batch is recorded, so WaitForBatch does not report a batch until its
      // script has returned.
      TdsReply reply = script_ ? script_(sql) : TdsReply{};
      {
        std::lock_guard<std::mutex> l(mu_);
        batches_.push_back(sql);
      }
      cv_.notify_all();
      // Set before the reply is sent, so it covers an ATTENTION that arrives during or after it.
      // It lasts until the next batch that is answered or hung sets it anew.
      deaf = reply.deaf;
      if (reply.hang) {
        hanging = true;
        continue;
      }
      if (!sendMessage(fd, kTabularResult, batchReply(reply))) return;
    }
  }
}

}  // namespace kelvra::testing

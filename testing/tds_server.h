#pragma once

// A loopback server that speaks enough of TDS 7.4 for a client library to log
// in and run SQL batches: PRELOGIN (no encryption offered), LOGIN7 (answered
// with LOGINACK or an ERROR token), SQL batches answered with COLMETADATA, ROW
// and DONE tokens or an ERROR token, and ATTENTION (answered with a DONE that
// acknowledges it). What a batch answers is scripted by the test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::testing {

class TcpServer;

struct TdsColumn {
  enum class Type : uint8_t {
    kInt,             // INTN(4)
    kBigInt,          // INTN(8)
    kNVarChar,        // NVARCHAR(4000)
    kFloat,           // FLTN(8)
    kBit,             // BITN
    kDecimal,         // DECIMALN(10, 3): the value's text, e.g. "-12.345"
    kDateTime2,       // DATETIME2(7)
    kDateTimeOffset,  // DATETIMEOFFSET(7)
    kVarBinary,       // VARBINARY(8000)
  };
  std::string name;
  Type type = Type::kNVarChar;
};

// One cell. Date-time values are a UTC instant: unix seconds, the fraction in
// units of 100 ns, and (for DATETIMEOFFSET) the zone offset in minutes.
struct TdsValue {
  bool null = true;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text (UTF-8), bytes, or the decimal's digits
  int64_t unix_seconds = 0;
  int64_t ticks = 0;
  int16_t offset_minutes = 0;

  static TdsValue Null() { return TdsValue{}; }
  static TdsValue Int(int64_t v);
  static TdsValue Float(double v);
  static TdsValue Text(std::string v);  // text, bytes or decimal digits
  static TdsValue Time(int64_t unix_seconds, int64_t ticks = 0, int16_t offset_minutes = 0);
};

struct TdsError {
  int32_t number = 50000;
  int severity = 16;
  std::string message;
};

// The answer to one SQL batch.
struct TdsReply {
  std::vector<TdsColumn> columns;  // a result set when non-empty
  std::vector<std::vector<TdsValue>> rows;
  int64_t affected = -1;           // a DONE with this count, when >= 0 and there is no result set
  std::optional<TdsError> error;   // sent after the result set (if any)
  bool hang = false;               // answer nothing until the client's ATTENTION
  bool deaf = false;               // leave an ATTENTION unanswered (after the reply, or with hang)
};

// What a client sent in its LOGIN7 message.
struct TdsLogin {
  uint32_t tds_version = 0;
  std::string host_name, user, password, app, server_name, database;
};

class FakeTdsServer {
 public:
  using Script = std::function<TdsReply(const std::string& sql)>;
  // Decides a login: nullopt accepts it.
  using LoginCheck = std::function<std::optional<TdsError>(const TdsLogin&)>;

  explicit FakeTdsServer(Script script, LoginCheck login = nullptr);
  ~FakeTdsServer();
  FakeTdsServer(const FakeTdsServer&) = delete;
  FakeTdsServer& operator=(const FakeTdsServer&) = delete;

  int port() const;
  std::vector<TdsLogin> logins() const;
  std::vector<std::string> batches() const;
  int attentions() const;
  // Waits until a batch holding `needle` has arrived; false after `timeout`.
  bool WaitForBatch(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

 private:
  void serve(int fd);

  Script script_;
  LoginCheck login_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TdsLogin> logins_;
  std::vector<std::string> batches_;
  int attentions_ = 0;
  std::unique_ptr<TcpServer> tcp_;  // last: its threads stop before the fields above go
};

}  // namespace kelvra::testing

#pragma once

// The driver-agent line protocol from the back end's side: the registry of
// agent-backed drivers, the wire records (one JSON object per line), the
// connection URL and the "timeoutSec" argument.
//
// Requests:  {"id": N, "op": "...", "args": {...} or null}, compact, keys of
//            "args" in byte order, <, > and & escaped.
// Responses: {"id": N, "ok": bool, "result": any, "error": "..."}.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/value.h"
#include "db/types.h"

namespace kelvra::agent {

// One agent-backed driver.
struct AgentSpec {
  std::string DriverKey;     // the driver key; the key of the registry and of the running-agent table
  std::string DriverClass;   // entry class of the database's client library (for the agent; never sent)
  std::string URLTemplate;   // with {{.Host}}, {{.Port}}, {{.Database}}
  std::string JarsDirEnv;    // environment variable naming this driver's jar directory
  std::string MainClass;     // Java main class; empty: the generic JDBC agent
  std::string TablesSQL;     // when set, a query whose first column lists the tables
  std::string DefaultDatabase;  // when set, the only database the catalog reports
  std::vector<std::string> JVMArgs;  // placed before the class path
};

inline constexpr std::string_view kJdbcAgentClass = "KelvJdbcAgent";
inline constexpr std::string_view kAgentName = "kelv-agent-jdbc";
inline constexpr int64_t kProtocolVersion = 1;

// dameng (generic JDBC), mongodb and zookeeper, in that order.
std::vector<AgentSpec> DefaultRegistry();

// The AgentSpec's main class, or the generic JDBC agent's when empty.
std::string mainClassOf(const AgentSpec& spec);

// Holds the most recent `capacity` bytes written to it. Thread-safe.
class cappedBuffer {
 public:
  explicit cappedBuffer(size_t capacity) : cap_(capacity) {}
  // Appends, then keeps only the last `capacity` bytes; reports the full length.
  size_t Write(std::string_view data) LOCKS_EXCLUDED(mu_);
  std::string String() const LOCKS_EXCLUDED(mu_);

 private:
  const size_t cap_;
  mutable Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

inline constexpr size_t kStderrTail = 16384;

// One response line: its id, "ok" and "error" read, the line kept as it came
// ("result" is decoded by the caller, who knows its shape).
struct Response {
  uint64_t id = 0;
  bool ok = false;
  std::string error;
  std::string line;
};

// The request line (without its line feed). `args` null writes "args": null.
std::string encodeRequest(uint64_t id, std::string_view op, const Value* args);
// The response a line holds; nullopt for an empty line or one that is not a
// response record (not JSON, not an object, no "id" or one that is not an
// unsigned integer, "ok" not a boolean, "error" not a string). Keys match
// without regard to letter case; the last of repeated keys wins.
std::optional<Response> parseResponse(std::string line);
// The "result" of a response line (null when absent).
Result<Value> responseResult(std::string_view line);

// A reply's "result" as the object it must be; null reads as an empty one.
// Otherwise "解析 agent 响应失败: %w" naming what `record` is instead.
Status asObject(const Value& v, std::string_view record);

// The result of "query" read through values: column names, rows as cells in
// column order (a row's member under each column's name, the last of
// repeated members; integers beyond ±(2^53−1) as text), and whether the agent
// stopped at maxRows. A result of another shape fails, saying what is wrong.
struct QueryReply {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  bool truncated = false;
};
Result<QueryReply> decodeQuery(Value result);

// A "query" result decoded straight into a RowSet's encoded rows (the row
// objects as every result writes them), skipping the first `skip` rows.
struct QueryRows {
  std::vector<std::string> columns;
  db::RowSet rows;
  bool truncated = false;
  size_t received = 0;  // rows in the reply, the skipped ones included
};
// nullopt when the result has another shape than {"columns": [strings],
// "rows": [objects], "truncated": bool} with the columns before the rows,
// or when the line repeats "result", "columns", "rows" or "truncated"; the
// caller then decodes it generally (and reports what is wrong).
std::optional<QueryRows> decodeQueryRows(std::string_view line, size_t skip);
// The rows of a "query" response line: straight into encoded rows when the
// reply has the usual shape, otherwise through decodeQuery.
Result<QueryRows> queryRowsOf(std::string_view line, size_t skip);

// The AgentSpec's URL with Host, Port (decimal) and Database in place; "%s 需要主机地址"
// without a host, "%s 需要端口" without a port (%s the driver key).
Result<std::string> renderAgentURL(const AgentSpec& spec, const db::ConnReq& req);

// The "timeoutSec" argument: with a deadline, the whole seconds left
// (truncated) plus 1 when they are between 0 and 3598; otherwise `dflt`.
int64_t agentTimeoutSec(const Context& ctx, int64_t dflt);

// "解析 agent 响应失败: %w"
Status decodeFailure(const Status& why);

}  // namespace kelvra::agent

#pragma once

// The steps of the HTTP-backed stores, one function each; only this folder
// (its stores, tests and benchmark) includes this header. The folder's API is
// the store classes in es.h and influx.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "core/value.h"
#include "db/types.h"
#include "httpstores/http_client.h"

namespace kelvra::httpstores {

// Answer bytes read at most from either store: neither server's interface
// bounds its answers, and a 10,000-row page fits well within this.
inline constexpr size_t kMaxStoreAnswer = size_t{128} << 20;
// Bytes of an error answer that go into the message, where only a prefix is kept.
inline constexpr size_t kErrorPrefix = 4096;

// Reads a successful answer's body into the caller's destination (and may
// take the text itself).
using Decode = std::function<Status(std::string& body)>;

// "http://host:port": the host trimmed (empty: 127.0.0.1), bracketed when it
// is an IPv6 address; port 0 means `default_port`.
std::string storeBase(const db::ConnReq& req, int64_t default_port);
// Percent-encoding of a URL query value (blanks as '+').
std::string queryEscape(std::string_view s);
// A result carrying only `message` and the time since `start`: a refusal
// that contacts nothing.
db::ExecResult refusedExec(db::SteadyTime start, std::string_view message);
db::ExplainResult refusedExplain(db::SteadyTime start, std::string_view message);
// Sends `req`; an answer of status 400 or above fails with "<store> HTTP %d:
// %s" (the body as read, trimmed), any other is handed to `decode` (none:
// discarded). Transport failures come back as the client words them.
Status storeExchange(Context& ctx, HttpClient& http, const HttpRequest& req, std::string_view store,
                     const Decode& decode);

// ---- Elasticsearch ----------------------------------------------------------

// The SQL endpoint's answer as read: column names and types, rows of values.
struct esSQLResult {
  struct Column {
    std::string name, type;
    template <typename V>
    static void describe(V& v) {
      v.field("name", &Column::name);
      v.field("type", &Column::type);
    }
  };
  std::vector<Column> columns;
  std::vector<Value> rows;  // each an array (or null: an empty row)
};

std::string esBase(const db::ConnReq& req);
// One request: JSON body when given, Content-Type: application/json always,
// Basic authentication when `user` is set, 30 s for the whole exchange.
// Status 400 and above fail with "ES HTTP %d: %s" (the first 4096 bytes of
// the body, trimmed); below, `decode` reads the body (discarded without one).
Status esDo(Context& ctx, HttpClient& http, std::string_view method, std::string_view path, const Value* body,
            const Decode& decode, const db::ConnReq& req);
// GET / within 8 s of the caller's context: the answer must carry a tagline.
Status esPing(Context& ctx, HttpClient& http, const db::ConnReq& req);
// POST /_sql with the query and, when above 0, the fetch size.
Result<esSQLResult> esQuery(Context& ctx, HttpClient& http, std::string_view sql, int64_t fetch_size,
                            const db::ConnReq& req);
// The answer as a result: one object per row, numbers as doubles, values
// beyond the columns dropped, missing ones absent; truncated when the rows
// reach a fetch size above 0.
Result<db::ExecResult> esRunSQL(Context& ctx, HttpClient& http, std::string_view sql, int64_t fetch_size,
                                const db::ConnReq& req);
Result<std::vector<std::string>> esListTables(Context& ctx, HttpClient& http, const db::ConnReq& req);
Result<std::vector<db::ColumnInfo>> esListColumns(Context& ctx, HttpClient& http, const db::ConnReq& req);
db::ExecResult esExecSQL(Context& ctx, HttpClient& http, db::SteadyTime start, const db::ConnReq& req);

// ---- InfluxDB ---------------------------------------------------------------

std::string ifxBase(const db::ConnReq& req);
// The trimmed org name, or "InfluxDB 2.x 需要填「用户」= org 名（如 kelv）".
Result<std::string> ifxOrg(const db::ConnReq& req);
// One request: "Authorization: Token <password>" when the password is set,
// Content-Type: application/json with a body, 30 s for the whole exchange.
// Status 400 and above fail with "InfluxDB HTTP %d: %s" (first 4096 bytes).
Status ifxDo(Context& ctx, HttpClient& http, std::string_view method, std::string_view path,
             const std::optional<std::string>& body, const Decode& decode, const db::ConnReq& req);
// The bucket list of the org within 8 s of the caller's context.
Status ifxPing(Context& ctx, HttpClient& http, const db::ConnReq& req);
Result<std::vector<std::string>> ifxListDatabases(Context& ctx, HttpClient& http, const db::ConnReq& req);
// POST /api/v2/query with the Flux text (60 s for the whole exchange): the
// CSV answer's text; status 400 and above fail with "InfluxDB HTTP %d: %s"
// and the whole body, trimmed.
Result<std::string> ifxQueryText(Context& ctx, HttpClient& http, std::string_view flux, const db::ConnReq& req);
Result<db::ExecResult> ifxQueryFlux(Context& ctx, HttpClient& http, std::string_view flux, int64_t limit,
                                    const db::ConnReq& req);

// The lines of an annotated CSV answer as parseAnnotatedCSV reads them: the
// header's columns once, then each row's pieces (one per column, empty when
// the line is short; the pieces point into `text`). Returns whether it
// stopped at `limit` rows (only a limit above 0 stops it).
bool scanAnnotatedCSV(std::string_view text, int64_t limit,
                      const std::function<void(const std::vector<std::string_view>& columns)>& header,
                      const std::function<void(const std::vector<std::string_view>& pieces)>& row);
db::ExecResult parseAnnotatedCSV(std::string_view text, int64_t limit);

Result<std::vector<std::string>> ifxListTables(Context& ctx, HttpClient& http, const db::ConnReq& req);
Result<std::vector<db::ColumnInfo>> ifxListColumns(Context& ctx, HttpClient& http, const db::ConnReq& req);
db::ExecResult ifxExecSQL(Context& ctx, HttpClient& http, db::SteadyTime start, const db::ConnReq& req);

}  // namespace kelvra::httpstores

/*
 * Binds requests to operations of the db service and turns their outcomes into JSON. ConnHandler
 * prepares the connection request as its ConnRoute says and then runs the operation; cancel binds
 * its own small body instead. Failed catalog calls, opens and connection tests answer 400, while
 * exec and explain, once bound, answer 200 with a record. The handlers keep the raw service
 * pointer, so the service must outlive the router.
 */
#include "server/handlers_db.h"

#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "db/inflight.h"
#include "db/ops.h"
#include "db/service.h"
#include "server/bind.h"

namespace kelvra::server {
namespace {

struct CancelReq {
  std::string RequestID;

  template <typename V>
  static void describe(V& v) {
    v.field("requestId", &CancelReq::RequestID);
  }
};

// {"<key>": list}, null when the lister found nothing.
template <typename T>
void writeList(ResponseWriter& w, std::string_view key, const std::vector<T>& list) {
  std::string out = "{";
  json::AppendString(&out, key);
  out += ':';
  if (list.empty()) {
    out += "null";
  } else {
    out += json::Encode(list);
  }
  out += '}';
  WriteJSON(w, 200, out);
}

// A result record as the 200 answer, encoded straight into the body.
template <typename R>
void writeRecord(ResponseWriter& w, const R& record) {
  // The status is 200 whatever the record holds, so a client has to learn of a failed statement
  // from the record's own fields.
  w.SetStatus(200);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  std::string& body = w.body();
  // Cleared so that nothing already in the body precedes the record. Encoding in place saves the
  // copy that WriteJSON would make.
  body.clear();
  json::Writer jw(&body);
  json::WriteField(jw, record);
}

// The catalog routes: {"<key>": list}, or 400 with the operation's error.
template <typename T>
ConnOp listOp(db::Service* svc, std::string_view key,
              Result<std::vector<T>> (*list)(Context&, db::Service&, const db::ConnReq&)) {
  // The lambda keeps key as a view, so its text must live as long as the route; the callers pass
  // string literals.
  return [svc, key, list](Context& ctx, db::ConnReq& in, ResponseWriter& w) {
    auto got = list(ctx, *svc, in);
    if (!got.ok()) return WriteError(w, 400, got.status().message());
    writeList(w, key, got.value());
  };
}

// Used twice by test-connection, as the route's error_extra and for a failed connection, so that
// both failures have the same shape.
Value okFalse() {
  Value v{Value::Object{}};
  v.set("ok", false);
  return v;
}

}  // namespace

void RegisterDBRoutes(Router& r, const Services& s) {
  db::Service* svc = s.db;
  if (!svc) return;
  ConnRoute plain;
  plain.resolve_session = false;
  // Copied after resolve_session is cleared, so test-connection runs without session resolution
  // too.
  ConnRoute not_ok = plain;
  not_ok.error_extra = okFalse();
  const ConnRoute session;
  ConnRoute execution;
  execution.exec_control = true;

  r.POST("/api/db/test-connection", ConnHandler(s, not_ok, [svc](Context& ctx, db::ConnReq& in, ResponseWriter& w) {
           Status st = db::TestConnection(ctx, *svc, in);
           if (!st.ok()) return WriteFailure(w, 400, st.message(), okFalse());
           WriteJSON(w, 200, R"({"message":"connected","ok":true})");
         }));

  r.POST("/api/db/open", ConnHandler(s, plain, [svc](Context& ctx, db::ConnReq& in, ResponseWriter& w) {
           auto id = db::OpenSession(ctx, *svc, in);
           if (!id.ok()) return WriteError(w, 400, id.status().message());
           Value v{Value::Object{}};
           v.set("message", "connected");
           v.set("ok", true);
           v.set("sessionId", id.value());
           WriteValue(w, 200, v);
         }));

  r.POST("/api/db/close", ConnHandler(s, plain, [svc](Context&, db::ConnReq& in, ResponseWriter& w) {
           // An empty id closes nothing and still answers ok; the outcome of CloseSession doesn't
           // change the answer either.
           if (!in.SessionID.empty()) svc->sessions.CloseSession(in.SessionID);
           WriteJSON(w, 200, R"({"ok":true})");
         }));

  r.POST("/api/db/databases", ConnHandler(s, session, listOp<std::string>(svc, "databases", &db::ListDatabases)));
  r.POST("/api/db/tables", ConnHandler(s, session, listOp<std::string>(svc, "tables", &db::ListTables)));
  r.POST("/api/db/columns", ConnHandler(s, session, listOp<db::ColumnInfo>(svc, "columns", &db::ListColumns)));

  r.POST("/api/db/exec", ConnHandler(s, execution, [svc](Context& ctx, db::ConnReq& in, ResponseWriter& w) {
           writeRecord(w, db::ExecSQL(ctx, *svc, in));
         }));
  r.POST("/api/db/explain", ConnHandler(s, execution, [svc](Context& ctx, db::ConnReq& in, ResponseWriter& w) {
           writeRecord(w, db::ExplainSQL(ctx, *svc, in));
         }));

  r.POST("/api/db/cancel", [svc](Request& req, ResponseWriter& w) {
    CancelReq in;
    if (Status st = json::Bind(req.body, &in); !st.ok()) return WriteError(w, 400, st.message());
    // Trimming only decides whether the id is blank. Cancel gets it exactly as sent, so " a" is
    // looked up with its space.
    if (TrimSpace(in.RequestID).empty()) return WriteError(w, 400, "requestId 不能为空");
    bool found = svc->inflight.Cancel(in.RequestID);
    // An id that isn't found is no error, as the request may have finished before the cancel
    // arrived.
    WriteJSON(w, 200, found ? R"({"cancelled":true,"ok":true})" : R"({"cancelled":false,"ok":true})");
  });
}

}  // namespace kelvra::server

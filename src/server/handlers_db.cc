#include "server/handlers_db.h"

#include <memory>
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

std::shared_ptr<Context> requestContext(const Request& req) {
  return req.ctx ? req.ctx : Context::Background();
}

// {"error": message, "ok": false}
void writeNotOK(ResponseWriter& w, const std::string& message) {
  Value v{Value::Object{}};
  v.set("error", ClipMessage(message));
  v.set("ok", false);
  WriteValue(w, 400, v);
}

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
  w.SetStatus(200);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  std::string& body = w.body();
  body.clear();
  json::Writer jw(&body);
  json::WriteField(jw, record);
}

}  // namespace

void RegisterDBRoutes(Router& r, const Services& s) {
  db::Service* svc = s.db;
  if (!svc) return;
  const Services* services = &s;

  r.POST("/api/db/test-connection", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, false, *services, &in); !st.ok()) return writeNotOK(w, st.message());
    auto ctx = requestContext(req);
    if (Status st = db::TestConnection(*ctx, *svc, in); !st.ok()) return writeNotOK(w, st.message());
    WriteJSON(w, 200, R"({"message":"connected","ok":true})");
  });

  r.POST("/api/db/open", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, false, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    auto ctx = requestContext(req);
    auto id = db::OpenSession(*ctx, *svc, in);
    if (!id.ok()) return WriteError(w, 400, id.status().message());
    Value v{Value::Object{}};
    v.set("message", "connected");
    v.set("ok", true);
    v.set("sessionId", id.value());
    WriteValue(w, 200, v);
  });

  r.POST("/api/db/close", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, false, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    if (!in.SessionID.empty()) svc->sessions.CloseSession(in.SessionID);
    WriteJSON(w, 200, R"({"ok":true})");
  });

  r.POST("/api/db/databases", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, true, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    auto ctx = requestContext(req);
    auto list = db::ListDatabases(*ctx, *svc, in);
    if (!list.ok()) return WriteError(w, 400, list.status().message());
    writeList(w, "databases", list.value());
  });

  r.POST("/api/db/tables", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, true, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    auto ctx = requestContext(req);
    auto list = db::ListTables(*ctx, *svc, in);
    if (!list.ok()) return WriteError(w, 400, list.status().message());
    writeList(w, "tables", list.value());
  });

  r.POST("/api/db/columns", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, true, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    auto ctx = requestContext(req);
    auto list = db::ListColumns(*ctx, *svc, in);
    if (!list.ok()) return WriteError(w, 400, list.status().message());
    writeList(w, "columns", list.value());
  });

  r.POST("/api/db/exec", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, true, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    db::ExecControl control = db::withExecControl(svc->inflight, requestContext(req), in);
    db::ExecResult result = db::ExecSQL(*control.ctx, *svc, in);
    writeRecord(w, result);
  });

  r.POST("/api/db/explain", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, true, *services, &in); !st.ok()) return WriteError(w, 400, st.message());
    db::ExecControl control = db::withExecControl(svc->inflight, requestContext(req), in);
    db::ExplainResult result = db::ExplainSQL(*control.ctx, *svc, in);
    writeRecord(w, result);
  });

  r.POST("/api/db/cancel", [svc](Request& req, ResponseWriter& w) {
    CancelReq in;
    if (Status st = json::Bind(req.body, &in); !st.ok()) return WriteError(w, 400, st.message());
    if (TrimSpace(in.RequestID).empty()) return WriteError(w, 400, "requestId 不能为空");
    bool found = svc->inflight.Cancel(in.RequestID);
    WriteJSON(w, 200, found ? R"({"cancelled":true,"ok":true})" : R"({"cancelled":false,"ok":true})");
  });
}

}  // namespace kelvra::server

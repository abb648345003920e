/*
 * Turns a JSON request body into a connection request, runs one database operation on it and gives
 * binding failures a common JSON form. ConnHandler binds through bindConn, answers a failure with
 * 400 through WriteFailure, and otherwise leaves the answer to the operation. sanitizeFileToken
 * stands apart and makes names fit for file names.
 */
#include "server/bind.h"

#include <string>

#include "core/json.h"
#include "core/strings.h"
#include "db/inflight.h"
#include "db/service.h"
#include "server/services.h"

namespace kelvra::server {

namespace {
constexpr std::string_view kSessionGone = "会话已失效，请重新连接";
}  // namespace

Status bindConn(const Request& req, bool resolveSession, const Services& services, db::ConnReq* out) {
  db::ConnReq bound;
  KELVRA_RETURN_IF_ERROR(json::Bind(req.body, &bound));
  if (resolveSession && !bound.SessionID.empty()) {
    if (!services.resolve_conn) return Status::InvalidArgument(std::string(kSessionGone));
    auto resolved = services.resolve_conn(bound);
    if (!resolved.ok()) return resolved.status();
    // The result is built in a local and handed over only on success, so a failure leaves *out
    // untouched.
    bound = std::move(resolved).value();
  }
  *out = std::move(bound);
  return Status();
}

void WriteFailure(ResponseWriter& w, int status, std::string_view message, const Value& extra) {
  Value v = extra.is_object() ? extra : Value(Value::Object{});
  // Set last, so it replaces an "error" member in extra.
  v.set("error", ClipMessage(message));
  WriteValue(w, status, v);
}

Handler ConnHandler(const Services& services, ConnRoute route, ConnOp op) {
  // Services is captured by reference and must outlive the handler.
  return [&services, route = std::move(route), op = std::move(op)](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (Status st = bindConn(req, route.resolve_session, services, &in); !st.ok()) {
      return WriteFailure(w, 400, st.message(), route.error_extra);
    }
    std::shared_ptr<Context> ctx = req.ctx ? req.ctx : Context::Background();
    if (route.exec_control && services.db != nullptr) {
      // The control is a local, so its context lasts until op has returned.
      db::ExecControl control = db::withExecControl(services.db->inflight, ctx, in);
      op(*control.ctx, in, w);
      return;
    }
    op(*ctx, in, w);
  };
}

std::string sanitizeFileToken(std::string_view name) {
  std::string_view s = TrimSpace(name);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.' || c == '@';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: a valid multi-byte sequence is one character,
    // an invalid byte is one character of its own.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      len = 1;
    }
    // A sequence cut off at the end falls back to single bytes: E4 B8 gives "__", while a complete
    // three-byte character gives "_".
    if (len > 1 && (i + len > s.size() || !ValidUTF8(s.substr(i, len)))) len = 1;
    out += '_';
    i += len;
  }
  if (out.empty()) return "table";
  return out;
}

}  // namespace kelvra::server

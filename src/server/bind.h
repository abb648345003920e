#pragma once

// Request binding shared by the handlers.

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "core/value.h"
#include "db/types.h"
#include "server/http.h"

namespace kelvra::server {

struct Services;

// Decodes the request body as JSON into a fresh ConnReq, whatever the
// Content-Type says (keys matched without regard to case, unknown keys
// ignored, only the first JSON value read; an empty body fails with "EOF").
// When `resolveSession` is set and sessionId is non-empty, the request is
// replaced by the session's stored connection merged with this request's
// per-request fields (services.resolve_conn). Handlers answer a non-OK
// status with 400 and the error envelope.
Status bindConn(const Request& req, bool resolveSession, const Services& services, db::ConnReq* out);

// The one error answer: {"error": message} (clipped, ClipMessage) with the
// route's further members `extra` (an object; keys written in byte order, as
// every ad hoc object), e.g. {"ok": false} or {"ddl": ""}.
void WriteFailure(ResponseWriter& w, int status, std::string_view message, const Value& extra);

// How a route that takes a ConnReq binds it and answers a failure to bind.
struct ConnRoute {
  // Completes the request from its session (sessionId).
  bool resolve_session = true;
  // Gives the operation the execution context of the request (timeoutMs,
  // requestId: db::withExecControl) instead of the request's own.
  bool exec_control = false;
  // The members the route's error answers carry besides "error".
  Value error_extra = Value(Value::Object{});
};

// The handler of a route that binds a ConnReq, calls one operation and
// writes one answer: binds the body as `route` says (a failure answers 400
// in the route's error shape), then runs `op` with the context and the
// request; `op` writes the answer. The context is the request's, or the
// execution context, released when the handler ends.
using ConnOp = std::function<void(Context& ctx, db::ConnReq& in, ResponseWriter& w)>;
Handler ConnHandler(const Services& services, ConnRoute route, ConnOp op);

// A user-supplied name as a safe file-name part: trimmed of white space,
// every character other than ASCII letters, digits and "-", "_", ".", "@"
// replaced by one "_" (an invalid UTF-8 byte counts as one character);
// "table" when nothing is left.
std::string sanitizeFileToken(std::string_view name);

}  // namespace kelvra::server

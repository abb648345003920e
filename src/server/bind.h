#pragma once

// Request binding shared by the handlers.

#include <string>
#include <string_view>

#include "core/status.h"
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

// A user-supplied name as a safe file-name part: trimmed of white space,
// every character other than ASCII letters, digits and "-", "_", ".", "@"
// replaced by one "_" (an invalid UTF-8 byte counts as one character);
// "table" when nothing is left.
std::string sanitizeFileToken(std::string_view name);

}  // namespace kelvra::server

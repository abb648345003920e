#pragma once

// Turning a request into a pool, and the one way SQL operations get a pool:
// the session's (when the request names one) or a one-shot pool (with its
// SSH tunnel) that lives for one call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "db/pool.h"
#include "db/types.h"

namespace kelvra::db {

class Drivers;
struct Service;

// The pool for the request's driver (not connected yet; the first use
// connects). An unknown driver fails with the "尚未实现" message naming the
// driver as sent; the driver's own check failures are returned as they are.
Result<std::shared_ptr<Pool>> Open(const Drivers& drivers, const ConnReq& req);

// The message for a driver key that no SQL family serves ("尚未实现").
std::string unknownDriverMessage(const std::string& driver_as_sent);
// The object search's message for a driver it has no statement for, and the
// agents' for a driver outside their registry ("不支持的驱动「%s」...").
std::string unsupportedDriverMessage(std::string_view driver_as_sent);

// Runs fn with a pool: with a sessionId the session's pool for req.Database
// (kept open), otherwise a one-shot pool through the request's SSH tunnel,
// both closed when fn returns. Returns fn's status, or the failure to get a
// pool.
Status withDB(Context& ctx, Service& svc, const ConnReq& req, const std::function<Status(Pool&)>& fn);

}  // namespace kelvra::db

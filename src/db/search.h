#pragma once

// Object search: tables and views whose name contains a keyword, at most 50,
// through the catalog query of the request's SQL family (SqlDriver::SearchObjects).

#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"

namespace kelvra::db {

struct Service;

// Uses req.Keyword (as sent: % and _ act as wildcards), Driver, Database and
// User. Redis: an empty list. Never returns a partial list.
Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Service& svc, const ConnReq& req);

}  // namespace kelvra::db

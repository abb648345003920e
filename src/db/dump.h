#pragma once

// A SQL script for one table: its CREATE TABLE statement, its rows as INSERT
// statements, or both, streamed to an output.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "db/types.h"

namespace kelvra::db {

class OutputSink;
struct Service;

// req.Format is the mode: "structure", "data" or "structure_data" (empty).
// req.Table may carry a "database." prefix, which fills a blank Database.
// Nothing is written when the mode, the table or the DDL fails; a failure
// while the rows stream is returned after what was written (the endpoint then
// breaks the download off, so that it does not look complete).
Status DumpTable(Context& ctx, Service& svc, OutputSink& out, const ConnReq& req);

// The three comment lines and the empty line that open a dump.
std::string dumpHeader(std::string_view mode, std::string_view table, std::string_view local_time);

}  // namespace kelvra::db

#pragma once

// The Redis console: one command line split into words, a confirmation step
// for the destructive or expensive commands, dedicated handlers with usage
// checks for the common commands, the key view for LRANGE/HGETALL/ZRANGE/
// SMEMBERS, the workbench's own LDELETEINDEX, and the generic path.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "db/types.h"

namespace kelvra::db {
struct Service;
}

namespace kelvra::redis {

// Words of a command line: blanks, tabs and line feeds separate words
// outside quotes; single and double quotes group; a backslash makes the next
// character literal (no escape sequences). Empty words are never produced.
std::vector<std::string> splitRedisCmd(std::string_view text);

// Runs req.SQL; failures are reported inside the result.
db::ExecResult execRedis(Context& ctx, db::Service& svc, const db::ConnReq& req);

struct Script;
// The keep-TTL update (SET KEEPTTL on servers without it) and the indexed
// list delete of LDELETEINDEX, evaluated atomically on the server.
const Script& redisKeepTTLScript();
const Script& redisListDeleteScript();

// FLUSHALL, FLUSHDB, CONFIG, KEYS: run only with confirmDanger.
bool isRedisDangerousCommand(const std::string& upper_name);

}  // namespace kelvra::redis

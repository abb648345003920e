#pragma once

// Whether a statement or a Redis command given to the AI tools is read-only.
// A statement classified read-only can never write: it is one statement as
// the family's server counts them, it names no write verb anywhere (after
// "(", a tab or a line feed as well), and it reaches neither the server's or
// host's file system nor their settings.

#include <string>
#include <string_view>

#include "core/status.h"

namespace kelvra::aitools {

struct ReadOnlyVerdict {
  bool ReadOnly = false;
  std::string Reason;  // why not, in English for the model; empty when read-only
};

// Classifies `sql` for the database family of `driver` (a driver name or
// key; unknown drivers get the most cautious reading). Only SELECT, SHOW,
// DESC, DESCRIBE, EXPLAIN, the reading PRAGMAs and WITH ... SELECT pass, and
// only when the dangerous-statement guard finds nothing.
ReadOnlyVerdict IsReadOnlySQL(std::string_view driver, std::string_view sql);

struct RedisVerdict {
  std::string Verb;  // the command's name, upper-cased ("" for an empty line)
  Status Error;      // OK when read-only
};

// Classifies a Redis command line, its words read as the console reads them
// (quotes and backslashes included). FLUSHALL, FLUSHDB, KEYS and CONFIG are
// denied ("redis command denied in P0 read-only: %s"); 28 reading commands
// pass; any other verb needs a confirmed write ("redis command not allowed in
// P0 read-only: %s (writes require P1)").
RedisVerdict CheckRedisReadOnly(std::string_view command_line);

// Whether the upper-cased verb is one that no approval can make runnable.
bool IsDeniedRedisVerb(std::string_view verb);

}  // namespace kelvra::aitools

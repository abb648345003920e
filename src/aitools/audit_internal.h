#pragma once

// Audit-log reading, for the status view of this folder.

#include <cstddef>
#include <string>
#include <vector>

#include "aitools/audit.h"

namespace kelvra::aitools {

// The last `n` entries of the file at `path`, oldest first. A file that
// cannot be opened gives none; lines that do not decode are skipped; a line
// longer than 1 MiB ends the reading there. At most about 4n lines are held at
// a time.
std::vector<AuditEntry> tailAudit(const std::string& path, size_t n);

}  // namespace kelvra::aitools

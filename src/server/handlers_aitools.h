#pragma once

// The endpoints of the AI tools' governance: the saved connection store under
// /api/db, the MCP policy, status and install probe under /api/ai.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

// GET and PUT /api/db/connections-store.
void RegisterConnectionStoreRoutes(Router& r, const Services& s);

// GET /api/ai/mcp-status, GET and PUT /api/ai/mcp-policy, GET and DELETE
// /api/ai/mcp-pending, GET /api/ai/mcp-install (the last only when
// s.mcp_install is set).
void RegisterMCPRoutes(Router& r, const Services& s);

}  // namespace kelvra::server

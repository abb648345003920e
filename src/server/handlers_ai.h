#pragma once

// The AI assistant's endpoints: the one-shot actions, the provider settings,
// the stored sessions, and the agent's run, continue and confirm endpoints.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

// POST /api/ai/chat, GET and POST /api/ai/config, GET /api/ai/sessions, GET
// and DELETE /api/ai/sessions/:id, POST /api/ai/sessions/:id/continue, POST
// /api/ai/agent, POST /api/ai/agent/confirm and POST /api/ai/generate, in
// that order. Nothing without s.ai; the agent routes also need
// s.new_tool_runtime.
void RegisterAIRoutes(Router& r, const Services& s);

}  // namespace kelvra::server

#pragma once

// What the handlers reach beyond the request: the start-up configuration, the
// service version, and the subsystem objects that main builds and owns. Each
// subsystem adds its own member here (a pointer, nullptr until main sets it).

#include <functional>
#include <memory>
#include <string>

#include "ai/tool_runtime.h"
#include "core/result.h"
#include "db/types.h"

namespace kelvra::ai {
struct Environment;
}  // namespace kelvra::ai
namespace kelvra::db {
struct Service;
}  // namespace kelvra::db
namespace kelvra::aitools {
struct InstallEnv;
}  // namespace kelvra::aitools
namespace kelvra::docs {
class Handler;
}  // namespace kelvra::docs
namespace kelvra::site {
class Handler;
}  // namespace kelvra::site
namespace kelvra::agent {
class Provisioner;
}  // namespace kelvra::agent

namespace kelvra {
struct Config;
}  // namespace kelvra

namespace kelvra::server {

struct Services {
  // The environment as read once at start-up; never null once main has run
  // (tests that build a router by hand may leave it null).
  const Config* config = nullptr;
  // The service version string the health routes report.
  std::string version = "dev";
  // Resolves a request's sessionId against the session table: the session's
  // stored connection merged with the request's per-request fields. While
  // unset, every non-empty session id fails with "会话已失效，请重新连接".
  std::function<Result<db::ConnReq>(const db::ConnReq&)> resolve_conn;
  // The database core: drivers, sessions, in-flight requests. The /api/db
  // routes are registered only when it is set.
  db::Service* db = nullptr;
  // The AI assistant's settings, key store and HTTP client. The /api/ai chat,
  // settings and session routes are registered only when it is set.
  const ai::Environment* ai = nullptr;
  // Builds the tool runtime of one agent run or confirmation (the policy is
  // loaded then; its error is the answer). The agent routes are registered
  // only when it and `ai` are set.
  std::function<Result<std::unique_ptr<ai::ToolRuntime>>()> new_tool_runtime;
  // What the MCP install probe looks at (PATH, KELVRA_MCP_BIN, this program's
  // path, the npm registry and its client). GET /api/ai/mcp-install is
  // registered only when it is set.
  const aitools::InstallEnv* mcp_install = nullptr;
  // The documentation (/docs) and the product site (/, /home, /index.html);
  // their routes are registered only when set.
  const docs::Handler* docs = nullptr;
  const site::Handler* site = nullptr;
  // Driver provisioning (Java runtime, agent and driver jars). The
  // /api/drivers routes are registered only when it is set.
  agent::Provisioner* drivers = nullptr;
};

}  // namespace kelvra::server

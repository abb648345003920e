/*
 * Serves the AI tools' settings by loading and saving their stores under one home directory.
 * Registration copies that directory into the handlers, while the install probe keeps a pointer
 * whose target must outlive the router. The handlers hold no cached list or policy: a GET loads it
 * anew for each request. A PUT binds the body before it saves, so a body that fails to bind leaves
 * the store untouched. Bind errors answer 400 and store errors 500.
 */
#include "server/handlers_aitools.h"

#include <optional>
#include <string>
#include <vector>

#include "aitools/connections.h"
#include "aitools/install.h"
#include "aitools/pending.h"
#include "aitools/policy.h"
#include "aitools/status.h"
#include "core/json.h"
#include "server/startup.h"

namespace kelvra::server {
namespace {

// The body of PUT /api/db/connections-store.
struct ConnectionsBody {
  // Tells a missing key from a list that was sent; the PUT handler turns a missing one into an
  // empty list.
  std::optional<std::vector<aitools::SavedConnection>> Connections;

  template <typename V>
  static void describe(V& v) {
    v.field("connections", &ConnectionsBody::Connections);
  }
};

std::string homeOf(const Services& s) { return s.config != nullptr ? s.config->home : std::string(); }

// {"path": path, "policy": policy} plus, with `ok`, "ok": true.
std::string policyAnswer(const std::string& path, const aitools::Policy& p, bool ok) {
  // The keys are written by hand in byte order: ok, path, policy. Only the path needs escaping,
  // since Encode already yields JSON.
  std::string out = "{";
  if (ok) out += "\"ok\":true,";
  out += "\"path\":";
  json::AppendString(&out, path);
  out += ",\"policy\":";
  out += json::Encode(p);
  out += '}';
  return out;
}

}  // namespace

void RegisterConnectionStoreRoutes(Router& r, const Services& s) {
  const std::string home = homeOf(s);

  r.GET("/api/db/connections-store", [home](Request&, ResponseWriter& w) {
    auto list = aitools::LoadConnections(home);
    if (!list.ok()) return WriteError(w, 500, list.status().message());
    WriteJSON(w, 200, "{\"connections\":" + json::Encode(list.value()) + "}");
  });

  r.PUT("/api/db/connections-store", [home](Request& req, ResponseWriter& w) {
    ConnectionsBody body;
    if (Status st = json::Bind(req.body, &body); !st.ok()) return WriteError(w, 400, st.message());
    // The list goes to SaveConnections as sent, with no merge here: a body of {} saves an empty
    // list and answers {"count":0,"ok":true}.
    const std::vector<aitools::SavedConnection> list = body.Connections.value_or(std::vector<aitools::SavedConnection>{});
    if (Status st = aitools::SaveConnections(home, list); !st.ok()) return WriteError(w, 500, st.message());
    WriteJSON(w, 200, "{\"count\":" + std::to_string(list.size()) + ",\"ok\":true}");
  });
}

void RegisterMCPRoutes(Router& r, const Services& s) {
  const std::string home = homeOf(s);

  r.GET("/api/ai/mcp-status", [home](Request&, ResponseWriter& w) {
    WriteJSON(w, 200, json::Encode(aitools::GetMCPStatus(home)));
  });

  r.GET("/api/ai/mcp-policy", [home](Request&, ResponseWriter& w) {
    auto policy = aitools::LoadPolicy(home);
    if (!policy.ok()) return WriteError(w, 500, policy.status().message());
    WriteJSON(w, 200, policyAnswer(aitools::PolicyPath(home).value(), policy.value(), false));
  });

  r.PUT("/api/ai/mcp-policy", [home](Request& req, ResponseWriter& w) {
    // Keys the body leaves out are zero: an absent mode saves as read-only,
    // absent limits as the defaults.
    aitools::Policy in;
    // The reset has to come before Bind; afterwards it would wipe the values the client sent.
    in.Mode.clear();
    in.AllowDangerous = false;
    in.DefaultLimit = 0;
    in.MaxLimit = 0;
    if (Status st = json::Bind(req.body, &in); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = aitools::SavePolicy(home, in); !st.ok()) return WriteError(w, 500, st.message());
    // Read back so that the answer shows the policy as stored, with the defaults in place of the
    // zeros set above.
    auto saved = aitools::LoadPolicy(home);
    WriteJSON(w, 200,
              policyAnswer(aitools::PolicyPath(home).value(), saved.ok() ? saved.value() : aitools::Policy{}, true));
  });

  // The writes the MCP server holds for the user's approval, oldest first.
  // The desktop application shows them; approving one posts it with its
  // confirm_bind to POST /api/ai/agent/confirm, which removes it once it has
  // run, and DELETE drops one the user declines.
  r.GET("/api/ai/mcp-pending", [home](Request&, ResponseWriter& w) {
    auto list = aitools::LoadPendingWrites(home);
    if (!list.ok()) return WriteError(w, 500, list.status().message());
    WriteJSON(w, 200, "{\"pending\":" + json::Encode(list.value()) + "}");
  });

  r.DELETE("/api/ai/mcp-pending/:bind", [home](Request& req, ResponseWriter& w) {
    auto removed = aitools::RemovePendingWrite(home, req.Param("bind"));
    if (!removed.ok()) return WriteError(w, 500, removed.status().message());
    WriteJSON(w, 200, "{\"ok\":true,\"removed\":" + std::to_string(removed.value()) + "}");
  });

  // Decided once, at registration: setting mcp_install later adds no route.
  if (const aitools::InstallEnv* env = s.mcp_install) {
    r.GET("/api/ai/mcp-install", [env](Request& req, ResponseWriter& w) {
      // The local shared pointer keeps the context alive while the probe uses it by reference; a
      // request without one runs under the background context.
      auto ctx = req.ctx ? req.ctx : Context::Background();
      WriteJSON(w, 200, json::Encode(aitools::ProbeMCPInstall(*ctx, *env)));
    });
  }
}

}  // namespace kelvra::server

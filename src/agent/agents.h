#pragma once

// The agent-backed drivers of the process: the registry (fixed when built),
// the running-agent table (one process per driver key, started on first use
// and kept for the life of the back end), and the ways an operation obtains
// a connection handle: a session's (kept per database name) or one opened
// for the call and closed after it.
//
// Locks: the running-agent lock is held while an agent starts, so concurrent
// first uses share one process (and a slow start delays first uses of other
// agent drivers). Request lines of every agent are written under one lock
// owned here.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/client.h"
#include "agent/protocol.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/result.h"
#include "db/types.h"

namespace kelvra::db {
class SessionTable;
}  // namespace kelvra::db

namespace kelvra::agent {

class Agents {
 public:
  // The command line that starts the agent for a spec (provisioning the
  // runtime and jars first); its error ends the start.
  using CommandBuilder = std::function<Result<std::vector<std::string>>(Context& ctx, const AgentSpec& spec)>;

  // `sessions` resolves session ids (nullptr: every session id is unknown).
  Agents(std::vector<AgentSpec> registry, CommandBuilder command, db::SessionTable* sessions);
  ~Agents();  // kills the running agents
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // The AgentSpec of a driver name (trimmed, lower-cased); nullptr when none.
  const AgentSpec* Find(std::string_view driver) const;
  bool IsAgentDriver(std::string_view driver) const { return Find(driver) != nullptr; }
  const std::vector<AgentSpec>& registry() const { return registry_; }

  // The running client for the driver, started on first use: "不支持的驱动「%s」
  // (...)" for a name outside the registry; a failed start stores nothing.
  Result<std::shared_ptr<AgentClient>> getAgentClient(Context& ctx, std::string_view driver)
      LOCKS_EXCLUDED(mu_);

  // Builds the command line and starts the agent.
  Result<std::shared_ptr<AgentClient>> StartAgent(Context& ctx, const AgentSpec& spec);

  // Opens a connection handle in the agent under ctx: "agent 未返回句柄" for an
  // empty handle.
  Result<std::string> agentOpen(Context& ctx, AgentClient& client, const db::ConnReq& req);

  // Runs fn with a client and a handle: the session's handle for the
  // request's database when it names a session (the handle stays open),
  // otherwise one opened for this call (30 s) and closed after it (5 s,
  // outcome ignored). Errors before fn runs end the call.
  using AgentFn = std::function<Status(AgentClient& client, const std::string& handle)>;
  Status withAgent(Context& ctx, const db::ConnReq& req, const AgentFn& fn);

  // The session's client and handle for the request's database, opened (30 s)
  // and kept as a session resource (closed with the session, 2 s) on first
  // use; a handle that lost a race with another request is closed in the
  // background (2 s).
  Result<std::pair<std::shared_ptr<AgentClient>, std::string>> agentConn(Context& ctx, const db::ConnReq& req);

  // "close" for a handle on the background closer (2 s, outcome ignored).
  void closeLater(std::shared_ptr<AgentClient> client, const std::string& handle) LOCKS_EXCLUDED(closer_mu_);

  // "close" for a handle with its own time limit, outcome ignored.
  static void closeHandle(AgentClient& client, const std::string& handle, std::chrono::milliseconds limit);

 private:
  void closerLoop(std::stop_token stop) LOCKS_EXCLUDED(closer_mu_);

  const std::vector<AgentSpec> registry_;
  const CommandBuilder command_;
  db::SessionTable* const sessions_;
  Mutex write_mu_;  // one writer of request lines at a time, across agents
  Mutex mu_;        // the running-agent table; held while an agent starts
  std::map<std::string, std::shared_ptr<AgentClient>> running_ GUARDED_BY(mu_);

  // Background closes of surplus session handles.
  Mutex closer_mu_;
  CondVar closer_cv_;
  std::deque<std::pair<std::shared_ptr<AgentClient>, std::string>> to_close_ GUARDED_BY(closer_mu_);
  std::jthread closer_;
};

// "%s 走 JDBC agent，暂不支持 SSH 隧道"
std::string agentSSHMessage(std::string_view driver_as_sent);

}  // namespace kelvra::agent

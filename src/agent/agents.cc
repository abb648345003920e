/*
 * Finds or starts the process that serves a driver, asks it to open a connection handle, runs the
 * caller's operation on that handle and sees to its closing. withAgent is the main path: with a
 * session id it uses the handle the session keeps for the database, otherwise it opens one and
 * closes it after the operation. Handles passed to closeLater go onto a queue that one background
 * thread empties, so the caller needn't wait for the close. The destructor joins that thread
 * before it kills the processes, because queued closes still need them.
 */
#include "agent/agents.h"

#include "core/format.h"
#include "db/open.h"
#include "db/session.h"

namespace kelvra::agent {
namespace {

constexpr auto kOpenLimit = std::chrono::seconds(30);
constexpr auto kOneShotCloseLimit = std::chrono::seconds(5);
constexpr auto kSessionCloseLimit = std::chrono::seconds(2);

Value str(std::string_view s) { return Value(s); }

}  // namespace

std::string agentSSHMessage(std::string_view driver_as_sent) {
  return Fmt("%s 走 JDBC agent，暂不支持 SSH 隧道", {driver_as_sent});
}

Agents::Agents(std::vector<AgentSpec> registry, CommandBuilder command, db::SessionTable* sessions)
    : registry_(std::move(registry)), command_(std::move(command)), sessions_(sessions) {
  // Started in the body, once the mutex, the condition variable and the queue the loop uses have
  // been built.
  closer_ = std::jthread([this](std::stop_token stop) { closerLoop(stop); });
}

Agents::~Agents() {
  closer_.request_stop();
  {
    // The loop tests the stop flag and falls asleep under this lock. Without it the signal could
    // land between those two steps and the join would hang.
    MutexLock lock(&closer_mu_);
    closer_cv_.SignalAll();
  }
  closer_.join();
  std::map<std::string, std::shared_ptr<AgentClient>> running;
  {
    MutexLock lock(&mu_);
    running.swap(running_);
  }
  for (auto& [key, client] : running) client->Kill();
}

const AgentSpec* Agents::Find(std::string_view driver) const {
  // The key lets " MongoDB " match "mongodb". The pointer returned below leads into registry_,
  // which is const, so it holds as long as this object does.
  const std::string key = db::driverKey(driver);
  for (const AgentSpec& s : registry_) {
    if (s.DriverKey == key) return &s;
  }
  return nullptr;
}

Result<std::shared_ptr<AgentClient>> Agents::StartAgent(Context& ctx, const AgentSpec& spec) {
  KELVRA_ASSIGN_OR_RETURN(std::vector<std::string> argv, command_(ctx, spec));
  // The client keeps the pointer to write_mu_, so it must not write after this object is gone.
  return StartAgentFromCmd(argv, spec, &write_mu_);
}

Result<std::shared_ptr<AgentClient>> Agents::getAgentClient(Context& ctx, std::string_view driver) {
  const AgentSpec* spec = Find(driver);
  if (spec == nullptr) return Status::InvalidArgument(db::unsupportedDriverMessage(driver));
  MutexLock lock(&mu_);
  auto it = running_.find(spec->DriverKey);
  // An entry is handed back even if its process has exited; calls on it then fail and no new
  // process is started.
  if (it != running_.end()) return it->second;
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<AgentClient> client, StartAgent(ctx, *spec));
  running_[spec->DriverKey] = client;
  return client;
}

Result<std::string> Agents::agentOpen(Context& ctx, AgentClient& client, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::string url, renderAgentURL(client.spec(), req));
  Value args(Value::Object{});
  args.set("url", str(url));
  args.set("user", str(req.User));
  args.set("password", str(req.Password));
  args.set("readOnly", false);
  args.set("db", str(req.Database));
  KELVRA_ASSIGN_OR_RETURN(Value result, client.call(ctx, "open", &args));
  // A null result, a missing handle and a null handle all leave this empty and end in the
  // no-handle error below, while a number is a decode failure.
  std::string handle;
  if (result.is_object()) {
    if (const Value* h = result.find("handle"); h != nullptr) {
      if (!h->is_string() && !h->is_null()) {
        return decodeFailure(json::BindError("handle", "a string", *h));
      }
      if (h->is_string()) handle = h->as_string();
    }
  } else if (!result.is_null()) {
    return decodeFailure(json::BindError("", "an object", result));
  }
  if (handle.empty()) return Status::Unavailable("agent 未返回句柄");
  return handle;
}

void Agents::closeHandle(AgentClient& client, const std::string& handle, std::chrono::milliseconds limit) {
  // The parent is Background, not the request's context, so a cancelled request still gets its
  // handle closed.
  auto ctx = Context::Child(Context::Background(), limit);
  Value args(Value::Object{});
  args.set("handle", str(handle));
  (void)client.call(*ctx, "close", &args);
}

namespace {

// A session's connection handle for one database: closed with the session
// (2 s, outcome ignored); one that lost a race to another request is closed
// in the background.
class AgentHandle : public db::SessionResource {
 public:
  AgentHandle(Agents* agents, std::shared_ptr<AgentClient> c, std::string h)
      : agents_(agents), client(std::move(c)), handle(std::move(h)) {}
  void Close() override { Agents::closeHandle(*client, handle, kSessionCloseLimit); }
  void Discard() override { agents_->closeLater(client, handle); }

 private:
  Agents* const agents_;

 public:
  const std::shared_ptr<AgentClient> client;
  const std::string handle;
};

}  // namespace

void Agents::closeLater(std::shared_ptr<AgentClient> client, const std::string& handle) {
  MutexLock lock(&closer_mu_);
  to_close_.emplace_back(std::move(client), handle);
  closer_cv_.SignalAll();
}

Result<std::pair<std::shared_ptr<AgentClient>, std::string>> Agents::agentConn(Context& ctx,
                                                                               const db::ConnReq& req) {
  if (sessions_ == nullptr) return Status::InvalidArgument("会话已失效，请重新连接");
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<db::Session> session, sessions_->GetSession(req.SessionID));
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<AgentClient> client, getAgentClient(ctx, req.Driver));
  auto open = [&](const db::ConnReq&) -> Result<std::shared_ptr<db::SessionResource>> {
    auto open_ctx = Context::Child(ctx.shared_from_this(), kOpenLimit);
    KELVRA_ASSIGN_OR_RETURN(std::string handle, agentOpen(*open_ctx, *client, req));
    return std::shared_ptr<db::SessionResource>(std::make_shared<AgentHandle>(this, client, std::move(handle)));
  };
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<AgentHandle> kept,
                          session->ResourceAs<AgentHandle>({"agent", req.Database}, {}, open));
  // Both halves come from the kept resource, so the handle is paired with the client that issued
  // it even if another request's handle was kept.
  return std::make_pair(kept->client, kept->handle);
}

Status Agents::withAgent(Context& ctx, const db::ConnReq& req, const AgentFn& fn) {
  if (!req.SessionID.empty()) {
    KELVRA_ASSIGN_OR_RETURN(auto conn, agentConn(ctx, req));
    return fn(*conn.first, conn.second);
  }
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<AgentClient> client, getAgentClient(ctx, req.Driver));
  std::string handle;
  {
    // The 30 s cover the open alone; this child context ends with the block, before fn runs.
    auto open_ctx = Context::Child(ctx.shared_from_this(), kOpenLimit);
    KELVRA_ASSIGN_OR_RETURN(handle, agentOpen(*open_ctx, *client, req));
  }
  Status st = fn(*client, handle);
  closeHandle(*client, handle, kOneShotCloseLimit);
  return st;
}

void Agents::closerLoop(std::stop_token stop) {
  for (;;) {
    std::pair<std::shared_ptr<AgentClient>, std::string> job;
    {
      MutexLock lock(&closer_mu_);
      while (to_close_.empty() && !stop.stop_requested()) closer_cv_.Wait(&closer_mu_);
      // A stop request alone doesn't end the loop: with two jobs still queued, both are closed
      // first, each within its 2 s.
      if (to_close_.empty()) return;
      job = std::move(to_close_.front());
      to_close_.pop_front();
    }
    closeHandle(*job.first, job.second, kSessionCloseLimit);
  }
}

}  // namespace kelvra::agent

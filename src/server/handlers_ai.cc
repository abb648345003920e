/*
 * Maps HTTP requests onto the AI, session and agent-tool libraries and turns their results into
 * JSON or an event stream. The handlers share one shape: decode the body where there is one,
 * answer 400 if that fails, call the library, then translate its status into an HTTP code. Both
 * ways of starting an agent run meet in runAgentHTTP, which checks the connection before any
 * output. A write held by such a run comes back through handleConfirm with the digest given in its
 * step. Handlers keep no state of their own; what lasts sits behind s.ai.
 */
#include "server/handlers_ai.h"

#include <memory>
#include <string>
#include <utility>

#include "ai/agent.h"
#include "ai/agent_stream.h"
#include "ai/config.h"
#include "ai/remote.h"
#include "ai/session.h"
#include "aitools/confirm_bind.h"
#include "aitools/connections.h"
#include "aitools/pending.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::server {

namespace {

constexpr std::string_view kSessionNotFound = "session not found";

// A request without a context gets the background one, so handlers can dereference the result
// without a null test of their own.
std::shared_ptr<Context> requestContext(const Request& req) {
  return req.ctx ? req.ctx : Context::Background();
}

template <typename R>
void writeRecord(ResponseWriter& w, int status, const R& record) {
  WriteJSON(w, status, json::Encode(record));
}

void writeOK(ResponseWriter& w) { WriteJSON(w, 200, R"({"ok":true})"); }

// The body of POST /api/ai/sessions/:id/continue.
struct continueReq {
  std::string Prompt;
  std::string ConnectionID;
  std::string Driver;
  std::string Database;
  std::string Model;
  // Zero stands for "not given"; handleContinue then picks the budget.
  int64_t MaxRounds = 0;
  bool Stream = false;

  // Ties JSON names to members for json::Bind. A member without an entry here would keep its
  // default whatever the body says.
  template <typename V>
  static void describe(V& v) {
    v.field("prompt", &continueReq::Prompt);
    v.field("connectionId", &continueReq::ConnectionID);
    v.field("driver", &continueReq::Driver);
    v.field("database", &continueReq::Database);
    v.field("model", &continueReq::Model);
    v.field("maxRounds", &continueReq::MaxRounds);
    v.field("stream", &continueReq::Stream);
  }
};

// The body of POST /api/ai/agent/confirm.
struct confirmReq {
  std::string ConnectionID;
  std::string SQL;
  std::string Command;
  std::string Database;
  std::string Kind;
  // The digest from the held step's confirmBind; handleConfirm checks it against connection,
  // database and statement.
  std::string ConfirmBind;
  std::string RunID;

  template <typename V>
  static void describe(V& v) {
    v.field("connectionId", &confirmReq::ConnectionID);
    v.field("sql", &confirmReq::SQL);
    v.field("command", &confirmReq::Command);
    v.field("database", &confirmReq::Database);
    v.field("kind", &confirmReq::Kind);
    v.field("confirmBind", &confirmReq::ConfirmBind);
    v.field("runId", &confirmReq::RunID);
  }
};

// The response as the stream of an agent run.
class responseEvents : public ai::EventWriter {
 public:
  explicit responseEvents(ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) override { return w_.Write(data); }
  Status Flush() override { return w_.Flush(); }

 private:
  ResponseWriter& w_;
};

void handleChat(const Services& s, Request& req, ResponseWriter& w, bool generate) {
  ai::ChatReq cr;
  Status st = json::Bind(req.body, &cr);
  if (!st.ok()) return WriteError(w, 400, st.message());
  // The generate route overrides whatever action the body names, so {"action":"explain"} sent
  // there still generates.
  if (generate) cr.Action = "generate";
  auto provider = ai::Default(*s.ai);
  auto res = provider->Complete(*requestContext(req), cr);
  // 502 marks a failure on the provider's side, as opposed to the 400 for a body that does not
  // decode.
  if (!res.ok()) return WriteError(w, 502, res.status().message());
  writeRecord(w, 200, res.value());
}

void handleGetConfig(const Services& s, Request&, ResponseWriter& w) {
  ai::Config c = ai::LoadConfig(*s.ai);
  Value v{Value::Object{}};
  v.set("provider", c.Provider);
  v.set("baseURL", c.BaseURL);
  v.set("model", c.Model);
  v.set("protocol", c.Protocol);
  v.set("authStyle", c.AuthStyle);
  v.set("allowInsecureHttp", c.AllowInsecureHTTP);
  // The key itself does not go out here: the client learns whether one is set and sees its masked
  // form.
  v.set("hasKey", !c.APIKey.empty());
  v.set("apiKey", c.MaskedKey());
  WriteValue(w, 200, v);
}

void handlePostConfig(const Services& s, Request& req, ResponseWriter& w) {
  ai::Config c;
  Status st = json::Bind(req.body, &c);
  if (!st.ok()) return WriteError(w, 400, st.message());
  // The settings read back carry only a masked key, so a client that changes another field sends
  // none. The key in effect must be filled in before SaveConfig, or saving would pass on an empty
  // one.
  if (c.APIKey.empty()) c.APIKey = ai::LoadConfig(*s.ai).APIKey;
  st = ai::SaveConfig(*s.ai, c);
  if (!st.ok()) return WriteError(w, 500, st.message());
  writeOK(w);
}

void handleListSessions(const Services& s, Request&, ResponseWriter& w) {
  auto list = ai::ListSessions(s.ai->home, 50);
  if (!list.ok()) return WriteError(w, 500, list.status().message());
  std::string out = "{\"sessions\":";
  out += json::Encode(list.value());
  out += '}';
  WriteJSON(w, 200, out);
}

void handleGetSession(const Services& s, Request& req, ResponseWriter& w) {
  auto sess = ai::LoadSession(s.ai->home, req.Param("id"));
  if (!sess.ok()) {
    // Only a missing session is a 404; other load failures, such as a malformed id, answer 500.
    if (sess.status().code() == Code::kNotFound) return WriteError(w, 404, kSessionNotFound);
    return WriteError(w, 500, sess.status().message());
  }
  writeRecord(w, 200, sess.value());
}

void handleDeleteSession(const Services& s, Request& req, ResponseWriter& w) {
  Status st = ai::DeleteSession(s.ai->home, req.Param("id"));
  if (!st.ok()) return WriteError(w, 500, st.message());
  writeOK(w);
}

// {"error", "rounds", "runId", "runOutcome", "sessionId", "steps"}
void writeRunError(ResponseWriter& w, const Status& st, const ai::AgentRes& res) {
  // The run's partial result goes out with the error, so the client can still show the finished
  // steps and find the stored session by its id.
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("error");
  jw.String(st.message());
  jw.Key("rounds");
  jw.Int(res.Rounds);
  jw.Key("runId");
  jw.String(res.RunID);
  jw.Key("runOutcome");
  jw.String(res.Outcome);
  jw.Key("sessionId");
  jw.String(res.SessionID);
  jw.Key("steps");
  json::WriteField(jw, res.Steps);
  jw.EndObject();
  WriteJSON(w, 502, out);
}

// The checks and the run shared by the agent and continue endpoints.
void runAgentHTTP(const Services& s, Request& req, ResponseWriter& w, const ai::AgentReq& ar) {
  // The trimmed copy serves the blank test alone; the lookups below take the id as it was sent.
  std::string connID(TrimSpace(ar.ConnectionID));
  if (connID.empty()) return WriteError(w, 400, "请先选择当前数据库连接，再使用 Agent");
  // The checks run in a fixed order: tool policy (500), permission for this connection (403), its
  // presence among the saved ones (409), then a usable provider (400). They all come before the
  // first output, because a stream's 200 cannot be taken back.
  auto rt = s.new_tool_runtime();
  if (!rt.ok()) return WriteError(w, 500, rt.status().message());
  ai::ToolRuntime& runtime = *rt.value();
  if (!runtime.AllowConnection(ar.ConnectionID).ok()) {
    return WriteError(w, 403, "当前连接未授权 Agent 使用，请在设置 → MCP 中勾选此连接");
  }
  if (!aitools::FindConnection(s.ai->home, ar.ConnectionID).ok()) {
    return WriteError(w, 409, "当前连接尚未同步至本机服务或已被删除，请重新保存连接后重试 Agent");
  }
  auto chat = ai::DefaultToolChat(*s.ai);
  if (!chat.ok()) return WriteError(w, 400, chat.status().message());
  // Runs started here mark their tool calls as the agent's and refuse a confirmation that arrives
  // in the tool arguments, since the model writes those. handleConfirm sets the opposite.
  runtime.Source = "agent";
  runtime.RejectCallerConfirm = true;

  Context& ctx = *requestContext(req);
  // Either the body's flag or the Accept header is enough to choose the stream.
  if (ar.Stream || Contains(req.Header("Accept"), "text/event-stream")) {
    w.SetStatus(200);
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    w.SetHeader("Connection", "keep-alive");
    // Sends the headers before the run starts; if that fails, the run is not started at all.
    if (!w.Flush().ok()) return;
    // The status line has gone out by now, so the run's result is dropped here and a failure
    // reaches the client as events.
    responseEvents out(w);
    (void)ai::StreamAgentRun(ctx, s.ai->home, *chat.value(), runtime, ar, out);
    return;
  }
  ai::AgentRes res;
  Status st = ai::RunAgentJSON(ctx, s.ai->home, *chat.value(), runtime, ar, &res);
  if (!st.ok()) return writeRunError(w, st, res);
  writeRecord(w, 200, res);
}

void handleAgent(const Services& s, Request& req, ResponseWriter& w) {
  ai::AgentReq ar;
  Status st = json::Bind(req.body, &ar);
  if (!st.ok()) return WriteError(w, 400, st.message());
  // A conversation sent in the body wins over the stored one. If the session cannot be loaded or
  // holds no messages, Prior stays empty and the run goes ahead, whereas handleContinue answers
  // 404 or 500 for a failed load.
  if (ar.Continue && ar.Prior.empty() && !TrimSpace(ar.SessionID).empty()) {
    auto sess = ai::LoadSession(s.ai->home, ar.SessionID);
    if (sess.ok() && !sess->Messages.empty()) ar.Prior = std::move(sess->Messages);
  }
  runAgentHTTP(s, req, w, ar);
}

void handleContinue(const Services& s, Request& req, ResponseWriter& w) {
  continueReq body;
  Status st = json::Bind(req.body, &body);
  if (!st.ok()) return WriteError(w, 400, st.message());
  auto sess = ai::LoadSession(s.ai->home, req.Param("id"));
  if (!sess.ok()) {
    if (sess.status().code() == Code::kNotFound) return WriteError(w, 404, kSessionNotFound);
    return WriteError(w, 500, sess.status().message());
  }
  ai::AgentReq ar;
  ar.Prompt = body.Prompt;
  ar.ConnectionID = body.ConnectionID;
  ar.Driver = body.Driver;
  ar.Database = body.Database;
  ar.Model = body.Model;
  // Zero and negative values both become 12, so a body without maxRounds continues with twelve
  // rounds.
  ar.MaxRounds = body.MaxRounds > 0 ? body.MaxRounds : 12;
  ar.Stream = body.Stream;
  // The id is copied before the messages are moved out of the loaded session, and the run is then
  // recorded under that same id.
  ar.SessionID = sess->ID;
  ar.Continue = true;
  ar.Prior = std::move(sess->Messages);
  runAgentHTTP(s, req, w, ar);
}

void handleConfirm(const Services& s, Request& req, ResponseWriter& w) {
  confirmReq body;
  Status st = json::Bind(req.body, &body);
  if (!st.ok()) return WriteError(w, 400, st.message());
  auto rt = s.new_tool_runtime();
  if (!rt.ok()) return WriteError(w, 500, rt.status().message());
  ai::ToolRuntime& runtime = *rt.value();
  // Tested before the digest, so with writes disabled even a correct digest gets 403.
  if (!runtime.WritesEnabled()) return WriteError(w, 403, "writes disabled: set mode=read_write in ~/.kelvra/mcp.json");
  std::string statement(TrimSpace(body.SQL));
  if (statement.empty()) statement = std::string(TrimSpace(body.Command));
  st = aitools::VerifyAgentBind(body.ConnectionID, body.Database, statement, body.ConfirmBind);
  if (!st.ok()) return WriteError(w, 400, st.message());
  // Confirmed writes are let through only from here on, after the digest check has passed. The run
  // id ties the call to the agent run that asked for it.
  runtime.Source = "agent";
  runtime.RunID = std::string(TrimSpace(body.RunID));
  runtime.RejectCallerConfirm = false;
  runtime.AllowConfirmedWrite = true;

  Value args{Value::Object{}};
  args.set("connection_id", body.ConnectionID);
  args.set("database", body.Database);
  args.set("confirm_danger", true);
  // Trimmed and lowercased first, so " Redis " selects the Redis tool.
  std::string kind = ToLowerASCII(TrimSpace(body.Kind));
  std::string tool;
  if (kind == "redis" || (kind.empty() && !body.Command.empty())) {
    args.set("command", body.Command.empty() ? body.SQL : body.Command);
    tool = "kelvra_execute_redis_command";
  } else {
    args.set("sql", body.SQL);
    tool = "kelvra_execute_query";
  }
  // A failed call returns before the pending entry is removed, so the held write stays listed.
  auto res = runtime.Call(*requestContext(req), tool, args);
  if (!res.ok()) return WriteError(w, 400, res.status().message());
  // A write the MCP server held is no longer waiting once it has run.
  (void)aitools::RemovePendingWrite(s.ai->home, body.ConfirmBind);
  WriteValue(w, 200, res.value());
}

}  // namespace

// The lambdas capture s by reference, so the Services object must outlive the router. Whether the
// agent routes exist is settled once, here: a tool runtime factory set later adds none.
void RegisterAIRoutes(Router& r, const Services& s) {
  if (s.ai == nullptr) return;
  const bool agent = static_cast<bool>(s.new_tool_runtime);
  r.POST("/api/ai/chat", [&s](Request& req, ResponseWriter& w) { handleChat(s, req, w, false); });
  r.GET("/api/ai/config", [&s](Request& req, ResponseWriter& w) { handleGetConfig(s, req, w); });
  r.POST("/api/ai/config", [&s](Request& req, ResponseWriter& w) { handlePostConfig(s, req, w); });
  r.GET("/api/ai/sessions", [&s](Request& req, ResponseWriter& w) { handleListSessions(s, req, w); });
  r.GET("/api/ai/sessions/:id", [&s](Request& req, ResponseWriter& w) { handleGetSession(s, req, w); });
  r.DELETE("/api/ai/sessions/:id", [&s](Request& req, ResponseWriter& w) { handleDeleteSession(s, req, w); });
  if (agent) {
    r.POST("/api/ai/sessions/:id/continue", [&s](Request& req, ResponseWriter& w) { handleContinue(s, req, w); });
    r.POST("/api/ai/agent", [&s](Request& req, ResponseWriter& w) { handleAgent(s, req, w); });
    r.POST("/api/ai/agent/confirm", [&s](Request& req, ResponseWriter& w) { handleConfirm(s, req, w); });
  }
  r.POST("/api/ai/generate", [&s](Request& req, ResponseWriter& w) { handleChat(s, req, w, true); });
}

}  // namespace kelvra::server

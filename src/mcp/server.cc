#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "aitools/confirm_bind.h"
#include "aitools/runtime.h"
#include "aitools/schema.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::mcp {
namespace {

// What the model reads about the tools as a whole.
constexpr std::string_view kInstructions =
    "Kelvra's database tools over the user's saved connections. Start with kelvra_list_connections; every other "
    "tool takes a connection_id from it. Only whitelisted connections are reachable, and reads are limited by the "
    "user's policy. This server never runs a write: a write comes back with needConfirm and confirmBind and waits "
    "until the user approves it in the Kelvra desktop application.";

// Added to every write held for confirmation, for the model and the user.
constexpr std::string_view kApproval =
    "This MCP server never runs a write, and confirm_danger is ignored here. The write is listed in the Kelvra "
    "desktop application (Settings > MCP, pending writes) and runs only when the user approves it there.";

Value object() { return Value(Value::Object{}); }

Value response(const Value& id, Value result) {
  Value r = object();
  r.set("jsonrpc", "2.0");
  r.set("id", id);
  r.set("result", std::move(result));
  return r;
}

Value errorResponse(const Value& id, int code, std::string message) {
  Value e = object();
  e.set("code", int64_t{code});
  e.set("message", std::move(message));
  Value r = object();
  r.set("jsonrpc", "2.0");
  r.set("id", id);
  r.set("error", std::move(e));
  return r;
}

// JSON-RPC request ids are texts or numbers (MCP excludes null).
bool validID(const Value& v) { return v.is_string() || v.is_number(); }

// A tool result: one text content item, always with its text.
Value toolResult(std::string text, bool is_error) {
  Value item = object();
  item.set("type", "text");
  item.set("text", std::move(text));
  Value r = object();
  r.set("content", Value(Value::Array{std::move(item)}));
  r.set("isError", is_error);
  return r;
}

// The caller's confirmation under any spelling (confirm_danger,
// confirmDanger, CONFIRM-DANGER, ...).
bool isConfirmKey(std::string_view key) {
  std::string folded;
  for (char c : key) {
    if (c != '_' && c != '-') folded.push_back(c);
  }
  return EqualFoldASCII(folded, "confirmdanger");
}

const ai::OpenAITool* findTool(const std::vector<ai::OpenAITool>& tools, std::string_view name) {
  for (const ai::OpenAITool& t : tools) {
    if (t.Function.Name == name) return &t;
  }
  return nullptr;
}

// The JSON-schema type of a tool parameter; empty when not declared.
std::string paramType(const ai::OpenAITool& tool, std::string_view param) {
  const Value* props = tool.Function.Parameters.find("properties");
  const Value* p = props != nullptr ? props->find(param) : nullptr;
  const Value* type = p != nullptr ? p->find("type") : nullptr;
  return type != nullptr && type->is_string() ? type->as_string() : std::string();
}

// The answers of one batch line, written as one array when the last member
// has answered (notifications and cancelled calls answer nothing).
struct Batch {
  explicit Batch(size_t n) : left(n) {}
  Mutex mu;
  size_t left GUARDED_BY(mu);
  Value::Array answers GUARDED_BY(mu);
};

}  // namespace

Server::Server(Options opts) : opts_(std::move(opts)) {}

Server::~Server() { (void)stopCalls(std::chrono::steady_clock::time_point::max()); }

bool Server::Serve(int in_fd, int out_fd) {
  out_fd_ = out_fd;
  std::string line;
  bool skipping = false;  // inside a message that was too long, up to its line feed
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (!skipping) {
        if (line.size() + part.size() > opts_.max_message_bytes) {
          writeLine(json::Encode(errorResponse(Value(), kInvalidRequest,
                                               "Invalid Request: message longer than " +
                                                   std::to_string(opts_.max_message_bytes) + " bytes")));
          line.clear();
          line.shrink_to_fit();
          skipping = true;
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) handleLine(line);
      skipping = false;
      line.clear();
    }
  }
  // A line without its line feed when the input ends is not a message.
  return stopCalls(std::chrono::steady_clock::now() + opts_.exit_grace);
}

void Server::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (TrimSpace(line).empty()) return;
  if (!ValidUTF8(line)) {
    writeLine(json::Encode(errorResponse(Value(), kParseError, "Parse error: the message is not valid UTF-8")));
    return;
  }
  auto parsed = json::ParseWhole(line);
  if (!parsed.ok()) {
    writeLine(json::Encode(errorResponse(Value(), kParseError, "Parse error: " + parsed.status().message())));
    return;
  }
  const Value& msg = parsed.value();
  if (!msg.is_array()) {
    handleMessage(msg, [this](std::optional<Value> answer) {
      if (answer) writeLine(json::Encode(*answer));
    });
    return;
  }
  const Value::Array& members = msg.as_array();
  if (members.empty()) {
    writeLine(json::Encode(errorResponse(Value(), kInvalidRequest, "Invalid Request: empty batch")));
    return;
  }
  auto batch = std::make_shared<Batch>(members.size());
  for (const Value& m : members) {
    handleMessage(m, [this, batch](std::optional<Value> answer) {
      Value::Array all;
      {
        MutexLock l(&batch->mu);
        if (answer) batch->answers.push_back(std::move(*answer));
        if (--batch->left > 0 || batch->answers.empty()) return;
        all = std::move(batch->answers);
      }
      writeLine(json::Encode(Value(std::move(all))));
    });
  }
}

void Server::handleMessage(const Value& msg, const Reply& reply) {
  if (!msg.is_object()) {
    return reply(errorResponse(Value(), kInvalidRequest, "Invalid Request: a message is a JSON object"));
  }
  const Value* id = msg.find("id");
  const Value* method = msg.find("method");
  const Value rid = id != nullptr && validID(*id) ? *id : Value();
  if (method == nullptr) {
    // An answer to a request of ours: this server sends none, so it is dropped.
    if (id != nullptr && (msg.find("result") != nullptr || msg.find("error") != nullptr)) return reply(std::nullopt);
    return reply(errorResponse(rid, kInvalidRequest, "Invalid Request: method missing"));
  }
  const Value* version = msg.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return reply(errorResponse(rid, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
  }
  if (!method->is_string()) return reply(errorResponse(rid, kInvalidRequest, "Invalid Request: method must be a string"));
  const Value* params = msg.find("params");
  if (params != nullptr && params->is_null()) params = nullptr;
  if (id == nullptr) {
    // A notification is never answered; a request method sent as one (a
    // tools/call without an id) does nothing.
    handleNotification(method->as_string(), params);
    return reply(std::nullopt);
  }
  if (!validID(*id)) {
    return reply(errorResponse(Value(), kInvalidRequest, "Invalid Request: id must be a string or a number"));
  }
  if (params != nullptr && !params->is_object()) {
    return reply(errorResponse(*id, kInvalidParams, "Invalid params: params must be an object"));
  }
  if (auto answer = handleRequest(*id, method->as_string(), params, reply)) reply(std::move(answer));
}

void Server::handleNotification(std::string_view method, const Value* params) {
  if (method == "notifications/cancelled" && params != nullptr && params->is_object()) {
    if (const Value* rid = params->find("requestId"); rid != nullptr && validID(*rid)) cancelCall(*rid);
  }
  // notifications/initialized and every other notification need nothing.
}

std::optional<Value> Server::handleRequest(const Value& id, std::string_view method, const Value* params,
                                           const Reply& reply) {
  if (method == "initialize") return initialize(id, params);
  if (method == "ping") return response(id, object());
  if (!initialized_) {
    return errorResponse(id, kInvalidRequest, "Invalid Request: the session is not initialized; send initialize first");
  }
  if (method == "tools/list") return listTools(id, params);
  if (method == "tools/call") return startCall(id, params, reply);
  return errorResponse(id, kMethodNotFound, "Method not found: " + std::string(method));
}

std::optional<Value> Server::initialize(const Value& id, const Value* params) {
  if (initialized_) return errorResponse(id, kInvalidRequest, "Invalid Request: the session is already initialized");
  const Value* asked = params != nullptr ? params->find("protocolVersion") : nullptr;
  if (asked == nullptr || !asked->is_string()) {
    return errorResponse(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  protocol_version_ = std::string(kProtocolVersions[0]);
  for (std::string_view v : kProtocolVersions) {
    if (v == asked->as_string()) protocol_version_ = std::string(v);
  }
  initialized_ = true;

  Value tools = object();
  tools.set("listChanged", false);
  Value caps = object();
  caps.set("tools", std::move(tools));
  Value info = object();
  info.set("name", opts_.server_name);
  info.set("version", opts_.server_version);
  Value r = object();
  r.set("protocolVersion", protocol_version_);
  r.set("capabilities", std::move(caps));
  r.set("serverInfo", std::move(info));
  r.set("instructions", kInstructions);
  return response(id, std::move(r));
}

std::optional<Value> Server::listTools(const Value& id, const Value* params) {
  // Every tool fits on one page, so no cursor is ever handed out.
  if (const Value* cursor = params != nullptr ? params->find("cursor") : nullptr; cursor != nullptr && !cursor->is_null()) {
    return errorResponse(id, kInvalidParams, "Invalid params: unknown cursor");
  }
  Value::Array list;
  for (const ai::OpenAITool& t : opts_.tools) {
    Value tool = object();
    tool.set("name", t.Function.Name);
    tool.set("description", t.Function.Description);
    tool.set("inputSchema", t.Function.Parameters);
    list.push_back(std::move(tool));
  }
  Value r = object();
  r.set("tools", Value(std::move(list)));
  return response(id, std::move(r));
}

std::optional<Value> Server::startCall(const Value& id, const Value* params, const Reply& reply) {
  const Value* name = params != nullptr ? params->find("name") : nullptr;
  if (name == nullptr || !name->is_string()) return errorResponse(id, kInvalidParams, "Invalid params: name must be a string");
  if (findTool(opts_.tools, name->as_string()) == nullptr) {
    return errorResponse(id, kInvalidParams, "Unknown tool: " + name->as_string());
  }
  Value args = object();
  if (const Value* a = params->find("arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return errorResponse(id, kInvalidParams, "Invalid params: arguments must be an object");
    args = *a;
  }
  MutexLock l(&mu_);
  reapLocked();
  if (stopping_) return errorResponse(id, kInternalError, "the server is shutting down");
  size_t running = 0;
  for (const Call& c : calls_) {
    if (c.done) continue;
    if (!c.answering && c.id == id) return errorResponse(id, kInvalidRequest, "Invalid Request: a request with this id is still running");
    running++;
  }
  if (running >= opts_.max_calls) {
    return errorResponse(id, kInternalError,
                         "too many tool calls at once (" + std::to_string(opts_.max_calls) + "); retry when one ends");
  }
  Call& call = calls_.emplace_back();
  call.id = id;
  call.ctx = Context::Background();
  call.thread = std::thread(&Server::runCall, this, &call, name->as_string(), std::move(args), reply);
  return std::nullopt;
}

void Server::runCall(Call* call, std::string tool, Value args, Reply reply) {
  Value result = callTool(*call->ctx, tool, std::move(args));
  bool answer;
  {
    MutexLock l(&mu_);
    answer = !call->client_cancelled;
    // A client may reuse the id as soon as it reads the answer, so the id is
    // free before the answer goes out.
    call->answering = true;
  }
  // Answered before the call counts as done, so that the end of the input
  // does not return before a finished call's answer is out.
  if (answer) {
    reply(response(call->id, std::move(result)));
  } else {
    reply(std::nullopt);
  }
  {
    MutexLock l(&mu_);
    call->done = true;
  }
  calls_cv_.SignalAll();
}

Value Server::callTool(Context& ctx, const std::string& tool, Value args) {
  auto built = opts_.new_runtime();
  if (!built.ok()) return toolResult(built.status().message(), true);
  ai::ToolRuntime& rt = *built.value();
  // The settings of every call of this server, whatever the runtime started
  // with: no bound connection, audit source "mcp", and a write is never
  // approved here.
  rt.BoundConnectionID.clear();
  rt.BoundDatabase.clear();
  rt.RejectCallerConfirm = true;
  rt.AllowConfirmedWrite = false;
  rt.Source = "mcp";
  rt.RunID.clear();
  Value clean = sanitizeArgs(tool, std::move(args));
  auto res = rt.Call(ctx, tool, clean);
  if (!res.ok()) return toolResult(res.status().message(), true);
  Value out = std::move(res).value();
  const Value* held = out.find("needConfirm");
  if (held != nullptr && held->kind() == Value::Kind::kBool && held->as_bool()) {
    out = heldWrite(rt, tool, clean, std::move(out));
  }
  return toolResult(aitools::ResultJSON(out), false);
}

Value Server::heldWrite(ai::ToolRuntime& rt, const std::string& tool, const Value& args, Value result) {
  const bool redis = tool == aitools::kToolExecuteRedis;
  const std::string conn = aitools::ArgString(args, "connection_id");
  const std::string database = aitools::ArgString(args, "database");
  const Value* held = result.find(redis ? "command" : "sql");
  const std::string statement =
      held != nullptr && held->is_string() ? held->as_string() : aitools::ArgString(args, redis ? "command" : "sql");
  // The digest the confirm endpoint checks: connection, the database the
  // client named, and the statement, so that an approval runs the write
  // exactly where it was asked for.
  const std::string bind = aitools::ConfirmAgentBindHash(conn, database, statement);
  Value out = object();
  for (auto& [key, value] : result.as_object()) {
    if (key != "confirmBind" && key != "approval") out.set(key, std::move(value));
  }
  out.set("confirmBind", bind);
  out.set("approval", kApproval);

  // Only writes on a connection the user has whitelisted are listed for
  // approval; the confirm endpoint would refuse any other anyway.
  if (opts_.hold_write && rt.AllowConnection(conn).ok()) {
    aitools::PendingWrite w;
    w.Source = "mcp";
    w.ConnectionID = conn;
    w.Database = database;
    w.Kind = redis ? "redis" : "sql";
    w.Statement = statement;
    w.ConfirmBind = bind;
    if (const Value* reason = out.find("reason"); reason != nullptr && reason->is_string()) w.Reason = reason->as_string();
    Status st = opts_.hold_write(w);
    if (!st.ok()) logLine("kelvra-mcp: the held write could not be listed for approval: " + st.message());
  }
  return out;
}

Value Server::sanitizeArgs(const std::string& tool, Value args) const {
  const ai::OpenAITool* spec = findTool(opts_.tools, tool);
  Value out = object();
  for (auto& [key, value] : args.as_object()) {
    if (isConfirmKey(key)) continue;
    // Clients that cannot tell a number from a text (the inspector sends
    // key=123 as a number) still reach a text parameter.
    if (value.is_number() && spec != nullptr && paramType(*spec, key) == "string") {
      out.set(key, json::Encode(value));
    } else {
      out.set(key, std::move(value));
    }
  }
  return out;
}

void Server::cancelCall(const Value& request_id) {
  std::shared_ptr<Context> ctx;
  {
    MutexLock l(&mu_);
    for (Call& c : calls_) {
      if (c.done || c.answering || !(c.id == request_id)) continue;
      c.client_cancelled = true;
      ctx = c.ctx;
      break;
    }
  }
  // Outside the lock: cancelling runs the drivers' interrupts.
  if (ctx) ctx->Cancel(Status::Cancelled("cancelled by the client"));
}

void Server::reapLocked() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // The thread has nothing left to do but return.
    if (it->thread.joinable()) it->thread.join();
    it = calls_.erase(it);
  }
}

bool Server::stopCalls(std::chrono::steady_clock::time_point until) {
  std::vector<std::shared_ptr<Context>> running;
  {
    MutexLock l(&mu_);
    stopping_ = true;
    for (Call& c : calls_) {
      if (!c.done) running.push_back(c.ctx);
    }
  }
  for (auto& ctx : running) ctx->Cancel(Status::Cancelled("cancelled: the client closed its input"));
  MutexLock l(&mu_);
  auto allDone = [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const Call& c : calls_) {
      if (!c.done) return false;
    }
    return true;
  };
  while (!allDone()) {
    if (until == std::chrono::steady_clock::time_point::max()) {
      calls_cv_.Wait(&mu_);
    } else if (!calls_cv_.WaitUntil(&mu_, until)) {
      break;
    }
  }
  reapLocked();
  return calls_.empty();
}

void Server::writeLine(std::string line) {
  line.push_back('\n');
  MutexLock l(&out_mu_);
  if (out_broken_ || out_fd_ < 0) return;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(out_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The client stopped reading; the input's end will follow.
      out_broken_ = true;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Server::logLine(std::string_view line) const {
  if (opts_.log) opts_.log(line);
}

}  // namespace kelvra::mcp

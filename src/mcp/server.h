#pragma once

// The MCP server of kelvra-mcp: JSON-RPC 2.0 over a byte stream (standard
// input and output), one message per line, with the MCP lifecycle
// (initialize with protocol-version negotiation, the initialized
// notification, ping) and the tools of the tool runtime (tools/list,
// tools/call).
//
// Every tool call gets a runtime of its own from the factory, so the policy
// and the saved connections are read again for each call; the runtime's audit
// source is "mcp". The client can never approve a write: the runtime is told
// to ignore the caller's confirmation, confirm_danger is removed from the
// arguments, and no method, tool or argument of this server marks a write as
// approved. A write the policy allows comes back as the confirmation object
// (needConfirm, the statement, confirmBind); it is handed to `hold_write` so
// the desktop application can show it, and it runs only when the user
// approves it there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/tool_runtime.h"
#include "aitools/pending.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/value.h"

namespace kelvra::mcp {

// The longest message accepted, in bytes without its line feed. A longer one
// is answered with an Invalid Request error (id null) and skipped up to its
// end.
inline constexpr size_t kMaxMessageBytes = size_t{4} << 20;

// The protocol versions spoken, newest first. A client asking for another is
// answered with the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Options {
  std::string server_name = "kelvra-mcp";
  std::string server_version;
  // The tools offered, in the runtime's order (tools/list); a tools/call of
  // any other name is refused before a runtime is built.
  std::vector<ai::OpenAITool> tools;
  // Builds the runtime of one tool call (the policy is loaded then; its error
  // becomes the call's failure). Called on the call's own thread.
  std::function<Result<std::unique_ptr<ai::ToolRuntime>>()> new_runtime;
  // Records a write held for the user's confirmation; may be empty. Called on
  // the call's thread; an error is reported on standard error only.
  std::function<Status(const aitools::PendingWrite&)> hold_write;
  size_t max_message_bytes = kMaxMessageBytes;
  // Tool calls running at once; more are refused with an Internal error.
  size_t max_calls = 16;
  // How long the end of the input waits for the calls it cancelled.
  std::chrono::milliseconds exit_grace{2000};
  // Where diagnostics go (standard error in the program); may be empty.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  explicit Server(Options opts);
  // Cancels every call still running and waits for it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads messages from `in_fd` until it ends or fails and answers on
  // `out_fd`; tool calls run on threads of their own meanwhile, so pings and
  // cancellations are answered while a call runs. At the end of the input
  // every call still running is cancelled (its answer is still written if
  // the output is open) and waited for at most exit_grace. Returns true when
  // no call is left running; false means the caller should end the process
  // at once rather than destroy the server. Called once, from one thread.
  bool Serve(int in_fd, int out_fd);

 private:
  struct Call {
    Value id;
    std::shared_ptr<Context> ctx;
    std::thread thread;
    bool done = false;
    bool client_cancelled = false;  // notifications/cancelled: no answer is sent
  };
  // Takes the answer of one message of a line (nullopt: none); a line holding
  // a batch writes one array once every member has answered.
  using Reply = std::function<void(std::optional<Value>)>;

  void handleLine(std::string_view line);
  void handleMessage(const Value& msg, const Reply& reply);
  void handleNotification(std::string_view method, const Value* params);
  std::optional<Value> handleRequest(const Value& id, std::string_view method, const Value* params,
                                     const Reply& reply);
  std::optional<Value> initialize(const Value& id, const Value* params);
  std::optional<Value> listTools(const Value& id, const Value* params);
  std::optional<Value> startCall(const Value& id, const Value* params, const Reply& reply);
  void runCall(Call* call, std::string tool, Value args, Reply reply);
  Value callTool(Context& ctx, const std::string& tool, Value args);
  Value heldWrite(ai::ToolRuntime& rt, const std::string& tool, const Value& args, Value result);
  Value sanitizeArgs(const std::string& tool, Value args) const;
  void cancelCall(const Value& request_id) LOCKS_EXCLUDED(mu_);
  void reapLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Cancels every running call; waits until all are done or `until` passes.
  bool stopCalls(std::chrono::steady_clock::time_point until) LOCKS_EXCLUDED(mu_);
  void writeLine(std::string line) LOCKS_EXCLUDED(out_mu_);
  void logLine(std::string_view line) const;

  const Options opts_;
  // Reader thread only.
  bool initialized_ = false;
  std::string protocol_version_;

  int out_fd_ = -1;
  Mutex out_mu_;  // one line at a time on the output
  bool out_broken_ GUARDED_BY(out_mu_) = false;

  Mutex mu_;
  CondVar calls_cv_;
  std::list<Call> calls_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvra::mcp

#pragma once

// One running agent process and the calls in flight on it.
//
// Calls are told apart by id and may be answered in any order. A reader
// thread is the only reader of the child's output: it hands each response to
// the call waiting for its id and drops the rest (unknown ids, lines that are
// not responses). When the output ends, every pending call fails with
// "agent: agent 进程已退出". Request lines are written under one lock shared
// by every client of the process, so lines never interleave.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/process.h"
#include "agent/protocol.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/value.h"

namespace kelvra::agent {

class AgentClient {
 public:
  // Takes the started process and starts reading its output and standard
  // error. `write_mu` serialises request lines across clients and outlives
  // this object.
  AgentClient(AgentSpec spec, std::unique_ptr<ChildProcess> process, Mutex* write_mu);
  ~AgentClient();  // Kill
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  const AgentSpec& spec() const { return spec_; }

  // Sends one request ("args" null when `args` is null) and waits for its
  // response or the end of ctx. Returns the response's "result" (null when
  // absent); fails with "写入 agent 失败: %w", "agent: %s" (the agent's error
  // text), or ctx's error, in which case a later response is dropped.
  // Thread-safe.
  Result<Value> call(Context& ctx, std::string_view op, const Value* args);
  // The same, answering the whole response line (for results the caller
  // decodes itself, such as large row sets).
  Result<std::string> callLine(Context& ctx, std::string_view op, const Value* args);

  // Closes the child's input, kills it and waits until the reader has ended.
  // Only the first call does anything; every call returns once it is done.
  void Kill();

  // The last 16384 bytes the child wrote to its standard error.
  std::string stderrTail() const { return stderr_.String(); }
  // Whether the reader has ended (the child's output closed).
  bool readerDone() const LOCKS_EXCLUDED(pending_mu_);

 private:
  struct Slot;

  void readLoop();
  void stderrLoop();
  void deliver(Response r) LOCKS_EXCLUDED(pending_mu_);
  Status writeLine(Context& ctx, std::string_view line);

  const AgentSpec spec_;
  const std::unique_ptr<ChildProcess> process_;
  Mutex* const write_mu_;
  std::atomic<uint64_t> next_id_{0};
  mutable Mutex pending_mu_;
  std::map<uint64_t, std::shared_ptr<Slot>> pending_ GUARDED_BY(pending_mu_);
  bool reader_done_ GUARDED_BY(pending_mu_) = false;
  cappedBuffer stderr_{kStderrTail};
  std::once_flag killed_;
  std::jthread reader_;
  std::jthread stderr_reader_;
};

// Wires a started process into a client and performs the handshake ("hello",
// 30 s): "agent 握手失败: %w（stderr: %s）" when it fails, "agent 协议不匹配:
// agent=%s protocol=%d（期望 protocol=%d）" for another agent or protocol. The
// child is killed on failure.
Result<std::shared_ptr<AgentClient>> StartAgentFromCmd(const std::vector<std::string>& argv, const AgentSpec& spec,
                                                      Mutex* write_mu);

}  // namespace kelvra::agent

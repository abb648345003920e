#pragma once

// A stand-in for the tool runtime behind the agent: the seven tools over one
// in-memory database of tables, a whitelist and a set of saved connections, a
// read-only or read-write policy, writes held for confirmation with a SHA-256
// digest of connection, database and statement, and a log of every call.
// Runtimes are built per request (as the endpoints do); the backend they
// share outlives them and holds what the test inspects.
//
//   FakeToolBackend tools;
//   tools.AddTable("users", {{"id", "INTEGER"}, {"name", "TEXT"}}, {R"({"id":1,"name":"ann"})"});
//   services.new_tool_runtime = tools.Factory();

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/tool_runtime.h"
#include "core/value.h"

namespace kelvra::testing {

struct FakeToolCallRecord {
  std::string tool;
  Value args;
  std::string run_id;
  std::string source;
  std::string bound_connection;
  bool allow_confirmed_write = false;
  bool reject_caller_confirm = false;
};

class FakeToolBackend {
 public:
  struct Table {
    std::vector<std::pair<std::string, std::string>> columns;  // name, type
    std::vector<Value> rows;                                   // objects
  };

  std::string connection_id = "c1";
  std::string driver = "sqlite";
  std::string database = "main";
  bool whitelisted = true;  // the connection passes the policy's whitelist
  bool writes_enabled = true;
  std::string policy_error;  // when set, building a runtime fails with it
  // Runs inside every Call before the tool (blocking, failing, ...).
  std::function<Status(Context&, const std::string& tool)> before_call;

  void AddTable(const std::string& name, std::vector<std::pair<std::string, std::string>> columns,
                const std::vector<std::string>& rows_json);

  // The runtime factory the endpoints take.
  std::function<Result<std::unique_ptr<ai::ToolRuntime>>()> Factory();

  std::vector<FakeToolCallRecord> calls() const;
  // Statements (or commands) that ran as approved writes.
  std::vector<std::string> writes() const;
  size_t runtimes_built() const;

  // The digest of a write held for confirmation, as the tool governance
  // computes it (the database counts only for a runtime bound to a
  // connection).
  static std::string Digest(std::string_view connection_id, std::string_view database, std::string_view statement);

 private:
  friend class FakeToolRuntime;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Table>> tables_;
  std::vector<FakeToolCallRecord> calls_;
  std::vector<std::string> writes_;
  size_t built_ = 0;
};

class FakeToolRuntime : public ai::ToolRuntime {
 public:
  explicit FakeToolRuntime(FakeToolBackend* backend) : b_(backend) {}

  bool WritesEnabled() const override;
  Status AllowConnection(std::string_view id) const override;
  std::vector<ai::OpenAITool> OpenAITools() const override;
  Result<Value> Call(Context& ctx, std::string_view name, const Value& args) override;

 private:
  Result<Value> dispatch(const std::string& tool, const Value& args);
  Result<Value> query(const Value& args, bool redis);

  FakeToolBackend* const b_;
};

}  // namespace kelvra::testing

#pragma once

// A SQL connector for driver tests whose connections answer each statement
// from a script, as the server would, and record what they were sent and on
// which connection. Header only, for tests that link the db libraries
// (kelvra_testing does not).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/sql_driver.h"

namespace kelvra::testing {

struct ScriptedCall {
  int conn = 0;  // 1 for the first connection made, 2 for the next, ...
  std::string sql;
  std::vector<std::string> params;
  bool read_only = false;  // sent through RunReadOnly
};

struct ScriptedAnswer {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;  // text cells; nullopt is NULL
  Status error;                                               // fails the statement
  bool breaks = false;                                        // the connection is unusable afterwards
};

class ScriptedSql : public std::enable_shared_from_this<ScriptedSql> {
 public:
  using Script = std::function<ScriptedAnswer(const ScriptedCall&)>;

  static std::shared_ptr<ScriptedSql> Make(Script script) {
    auto s = std::shared_ptr<ScriptedSql>(new ScriptedSql());
    s->script_ = std::move(script);
    return s;
  }

  std::unique_ptr<db::SqlConnector> Connector() { return std::make_unique<ConnectorImpl>(shared_from_this()); }

  std::vector<ScriptedCall> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  int connections() const {
    std::lock_guard<std::mutex> l(mu_);
    return made_;
  }
  int closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  ScriptedSql() = default;

  class ConnImpl : public db::SqlConnection {
   public:
    ConnImpl(std::shared_ptr<ScriptedSql> s, int id) : s_(std::move(s)), id_(id) {}
    ~ConnImpl() override {
      std::lock_guard<std::mutex> l(s_->mu_);
      ++s_->closed_;
    }
    Status Ping(Context& ctx) override { return Run(ctx, "SELECT 1", {}, nullptr).status(); }
    bool Healthy() const override { return healthy_; }
    Result<db::StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                                     db::RowSink* sink) override {
      return answer(ctx, ScriptedCall{id_, std::string(sql), std::vector<std::string>(params.begin(), params.end())},
                    sink);
    }
    // Answered as Run, the call marked read-only.
    Result<db::StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, db::RowSink* sink) override {
      return answer(ctx, ScriptedCall{id_, std::string(sql), {}, true}, sink);
    }

   private:
    Result<db::StatementOutcome> answer(Context& ctx, const ScriptedCall& call, db::RowSink* sink) {
      if (ctx.Done()) return ctx.Err();
      {
        std::lock_guard<std::mutex> l(s_->mu_);
        s_->calls_.push_back(call);
      }
      ScriptedAnswer a = s_->script_(call);
      if (a.breaks) healthy_ = false;
      if (!a.error.ok()) return a.error;
      db::StatementOutcome out;
      out.has_rows = !a.names.empty();
      if (!out.has_rows || sink == nullptr) return out;
      KELVRA_RETURN_IF_ERROR(sink->Columns(a.names));
      std::vector<db::Cell> cells;
      for (const auto& row : a.rows) {
        db::RowSink::Next next = sink->NextRow();
        if (next == db::RowSink::Next::kStop) break;
        if (next == db::RowSink::Next::kSkip) continue;
        cells.assign(row.size(), db::Cell{});
        for (size_t i = 0; i < row.size(); ++i) {
          if (!row[i]) continue;
          cells[i].kind = db::Cell::Kind::kText;
          cells[i].s = *row[i];
        }
        KELVRA_RETURN_IF_ERROR(sink->Row(cells));
      }
      return out;
    }

    std::shared_ptr<ScriptedSql> s_;
    int id_;
    bool healthy_ = true;
  };

  class ConnectorImpl : public db::SqlConnector {
   public:
    explicit ConnectorImpl(std::shared_ptr<ScriptedSql> s) : s_(std::move(s)) {}
    Result<std::unique_ptr<db::SqlConnection>> Connect(Context& ctx) override {
      if (ctx.Done()) return ctx.Err();
      int id;
      {
        std::lock_guard<std::mutex> l(s_->mu_);
        id = ++s_->made_;
      }
      return std::unique_ptr<db::SqlConnection>(std::make_unique<ConnImpl>(s_, id));
    }

   private:
    std::shared_ptr<ScriptedSql> s_;
  };

  Script script_;
  mutable std::mutex mu_;
  std::vector<ScriptedCall> calls_;
  int made_ = 0;
  int closed_ = 0;
};

}  // namespace kelvra::testing

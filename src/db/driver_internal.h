#pragma once

// Helpers shared by the SQL drivers and the operations built on them; only
// src/db includes this header.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/value.h"
#include "db/sql_driver.h"

namespace kelvra::db {

class Pool;

// The refusal of a read-only run on a connection whose own transaction is
// still open: starting another one would end it (or be ignored).
inline constexpr std::string_view kOpenTransactionText = "连接上有未结束的事务，无法只读执行";

// A read-only run on `conn`: `begin` (the read-only transaction or setting),
// then `statement`, then `end` on a context of its own, so that a failed or
// cancelled statement still ends the transaction. `end` is skipped on a
// connection already retired; when it fails, *healthy turns false so the
// pool closes the connection instead of reusing it.
Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, const std::function<Status()>& begin,
                                     const std::function<Status(Context& own)>& end,
                                     const std::function<Result<StatementOutcome>()>& statement, bool* healthy);
// The same with `end` a statement run on `conn`.
inline Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, const std::function<Status()>& begin,
                                            std::string_view end,
                                            const std::function<Result<StatementOutcome>()>& statement, bool* healthy) {
  return readOnlyRun(
      ctx, conn, begin, [&](Context& own) { return conn.Run(own, end, {}, nullptr).status(); }, statement, healthy);
}
// The same with `begin` and `end` statements run on `conn`.
inline Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, std::string_view begin,
                                            std::string_view end,
                                            const std::function<Result<StatementOutcome>()>& statement, bool* healthy) {
  return readOnlyRun(
      ctx, conn, [&] { return conn.Run(ctx, begin, {}, nullptr).status(); }, end, statement, healthy);
}

// Keeps the first cell of a result as an integer: 0 when there is no row or
// the cell holds none.
class FirstIntSink : public RowSink {
 public:
  Status Columns(std::span<const std::string>) override { return Status(); }
  Next NextRow() override { return taken_ ? Next::kSkip : Next::kTake; }
  Status Row(std::span<const Cell> cells) override {
    taken_ = true;
    if (cells.empty()) return Status();
    const Cell& c = cells[0];
    if (c.kind == Cell::Kind::kInt) value = c.i;
    if (c.kind == Cell::Kind::kUint) value = static_cast<int64_t>(c.u);
    if (c.kind == Cell::Kind::kText || c.kind == Cell::Kind::kDecimal) value = std::atoll(std::string(c.s).c_str());
    return Status();
  }
  int64_t value = 0;

 private:
  bool taken_ = false;
};

// Appends the one text column of every row (NULL as empty), each followed by
// `sep`: a plan that the server returns as lines of text.
class TextSink : public RowSink {
 public:
  TextSink(std::string* out, std::string_view sep) : out_(out), sep_(sep) {}
  Status Columns(std::span<const std::string>) override { return Status(); }
  Next NextRow() override { return Next::kTake; }
  Status Row(std::span<const Cell> cells) override;

 private:
  std::string* out_;
  std::string_view sep_;
};

// A plan result carrying only an error: `message` as it is, or errMsg of
// `st` ("已取消" for a cancelled context).
ExplainResult explainFailure(std::string message);
ExplainResult explainFailure(const Status& st);
// The grid plan: every row of `plan_sql`, run read-only (a plan request must
// not write, whatever follows EXPLAIN).
ExplainResult explainRows(Context& ctx, Pool& pool, std::string_view plan_sql);

// The object search's LIKE pattern: "%" keyword "%", the keyword as sent.
inline std::string likePattern(const std::string& keyword) { return "%" + keyword + "%"; }
// Runs the statement and makes one hit per row of three text columns
// (schema, name, type). The type is kept as returned when
// `type_as_returned`; otherwise "view" when it contains VIEW (any case), else
// "table".
Result<std::vector<ObjectHit>> scanObjectHits(Context& ctx, Pool& pool, std::string_view sql,
                                              std::span<const std::string> params, bool type_as_returned);

// Text of a catalog cell; NULL and non-text values as the empty text.
inline std::string cellText(const Value& v) { return v.is_string() ? v.as_string() : std::string(); }

// Runs `sql` (with positional text parameters) and answers the text of every
// row's first cell.
Result<std::vector<std::string>> firstColumn(Context& ctx, Pool& pool, std::string_view sql,
                                             std::span<const std::string> params = {});


// `s` with every byte written as % and two upper-case hexadecimal digits,
// except ASCII letters, digits, "-", "_", ".", "~" and the bytes of `keep`; a
// space becomes "+" when `space_as_plus`.
std::string percentEncode(std::string_view s, std::string_view keep, bool space_as_plus = false);

// A descriptor that becomes readable once the context ends: the wake-up of a
// poll() that waits on a client library's socket.
class CancelEvent {
 public:
  explicit CancelEvent(Context& ctx);
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;
  // -1 when the descriptor could not be made; ok() then false.
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // The "eventfd: <reason>" error when !ok().
  Status error() const;
  // Stops watching the context; the descriptor stays open.
  void Release() { stop_.Release(); }

 private:
  int fd_ = -1;
  int err_ = 0;
  CancelHandle stop_;
};

// Runs `fn` on a thread of a process-wide set, reused from one task to the
// next. A task never waits behind another: a thread starts when none is free
// (tasks are few and short: asking a server to stop a statement, reading off
// the rest of a statement cut short), and at most a few idle threads stay.
// The threads run at a lower priority than the requests' own.
void RunInBackground(std::function<void()> fn);

// How long a statement that is told to stop may take to return: the request
// to stop it and the server's answer both have this long, then the
// connection's socket is shut.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// Ends a statement that blocks in its client library within a bound,
// whatever the server or the network does (a stopped server, a jump host
// that no longer answers). Stop() starts a thread that asks the server to end
// the statement (`ask`, which must give up by the deadline it is handed and
// says whether the request went out) and, should the statement still not
// have returned by the deadline, or at once when asking failed, cuts the
// connection (`cut`: shuts its socket) so that the blocked call returns. The
// connection is then broken.
//
// Stop may be called from any thread (a cancel callback, the deadline timer,
// the statement's own thread) and never blocks; only the first call counts.
// The asking and the cut run on a background thread (RunInBackground).
// Finish (also run by the destructor), on the statement's thread once the
// statement returned, waits for that work (at most the grace).
// A Cut that shuts the socket `fd` refers to now (nothing when fd is
// negative). It holds a duplicate of the descriptor: a client library closes
// its socket by itself when the connection breaks, after which the number
// may belong to another file of the process (a client's HTTP connection),
// which a cut by number would shut.
std::function<void()> socketCut(int fd);

class StatementStopper {
 public:
  using Ask = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
  using Cut = std::function<void()>;
  // `cut` shuts the socket `fd` (see socketCut).
  StatementStopper(int fd, Ask ask);
  StatementStopper(Cut cut, Ask ask) : cut_(std::move(cut)), ask_(std::move(ask)) {}
  ~StatementStopper() { Finish(); }
  StatementStopper(const StatementStopper&) = delete;
  StatementStopper& operator=(const StatementStopper&) = delete;

  // `ask` false: nothing is asked of the server, the connection is only cut
  // when the statement has not returned after `grace`.
  void Stop(bool ask = true, std::chrono::milliseconds grace = kStopGrace) LOCKS_EXCLUDED(mu_);
  // The statement has returned: no cut from now on. Waits for the thread.
  void Finish() LOCKS_EXCLUDED(mu_);
  // After Finish: whether a request to stop may still reach the server later
  // (it was asked for and not confirmed in time) or the connection was cut;
  // either way the connection must not run another statement.
  bool Spoiled() const LOCKS_EXCLUDED(mu_);

 private:
  const Cut cut_;
  const Ask ask_;
  mutable Mutex mu_;
  CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool asked_ GUARDED_BY(mu_) = false;      // the server was to be asked
  bool finished_ GUARDED_BY(mu_) = false;   // the statement returned
  bool confirmed_ GUARDED_BY(mu_) = false;  // the server took the request
  bool cut_done_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;    // the background work of the first Stop
};

// The scaffolding the client-library families (MySQL, PostgreSQL, SQL
// Server, Oracle) share: a statement runs on a live connection (one the
// server has ended is replaced first); when its context ends the server is
// asked to stop it and, should it not return within kStopGrace, the
// connection is cut, so that the statement returns within the grace whatever
// the server does; and a connection whose statement was stopped part-way, or
// whose stop may still reach the server, is retired.
//
// A statement whose reader stopped early (a page that is complete) returns
// at once: the family hands what remains to deferRest, and FinishTail, which
// the pool runs off the request's path before the connection is used again
// or closed, asks the server to stop the statement and reads the rest off.
//
// A family implements the hooks and runs each statement through guarded().
class ClientConnection : public SqlConnection {
 public:
  bool Healthy() const override { return healthy_ && usable(); }
  bool HasTail() const override { return tail_ != nullptr; }
  void FinishTail() override;

 protected:
  // How the running statement is stopped: asking the server (run on the
  // stopper's thread, by the deadline it is handed; true when the request
  // went out) and cutting the connection. Taken on the connection's thread
  // just before the statement runs.
  struct Stop {
    StatementStopper::Ask ask;
    StatementStopper::Cut cut;
  };
  virtual Stop stopFor() = 0;
  // Whether the server has ended the idle connection (or it broke): it is
  // replaced before the next statement.
  virtual bool ended() = 0;
  // Replaces the connection with a new one.
  virtual Status reconnect(Context& ctx) = 0;
  // The family's own view of whether the connection can still be used.
  virtual bool usable() const { return true; }

  // Replaces an ended connection; its failure is the statement's.
  Status ensureLive(Context& ctx);
  // Runs `statement` (handed the stopper, to end an early-stopped read on
  // the server as well) on a live connection, stopped when ctx ends, and
  // returns the context's error once it has ended.
  Result<StatementOutcome> guarded(Context& ctx,
                                   const std::function<Result<StatementOutcome>(StatementStopper&)>& statement);
  // Called by a statement run through guarded() whose reader needs no more
  // rows while the server may still send some; the statement then returns
  // what it has. FinishTail later has the statement's stopper stop it
  // (asking the server unless `ask` is false) and runs `rest`, which reads
  // and drops what remains (retiring the connection when it cannot).
  void deferRest(std::function<void()> rest, bool ask = true);
  void retire() { healthy_ = false; }
  // For readOnlyRun, which clears it when ending the transaction fails.
  bool* healthyFlag() { return &healthy_; }

 private:
  struct Tail {
    std::unique_ptr<StatementStopper> stopper;
    std::function<void()> rest;
    bool ask = true;
  };
  bool healthy_ = true;
  std::function<void()> deferred_;  // set by deferRest during a statement
  bool deferred_ask_ = true;
  std::unique_ptr<Tail> tail_;      // a statement cut short, still to be read off
};

}  // namespace kelvra::db

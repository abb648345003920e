#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/strings.h"
#include "db/danger.h"
#include "db/normalize.h"
#include "db/ops.h"
#include "db/pool.h"
#include "db/service.h"
#include "db/sqlparse.h"

namespace kelvra::db {
namespace {

constexpr size_t kMaxPageReserve = size_t{64} << 20;

// Reads the rows of the page: skips `offset` rows undecoded, keeps at most
// `limit`, stops at once when the context ends. Each kept row is encoded
// straight from the driver's cells into the result's row text.
class PageSink : public RowSink {
 public:
  PageSink(Context& ctx, int64_t limit, int64_t offset, ExecResult* out)
      : ctx_(ctx), limit_(limit), offset_(offset), out_(out) {}

  Status Columns(std::span<const std::string> names) override {
    out_->Columns = std::vector<std::string>(names.begin(), names.end());
    out_->Rows->names = *out_->Columns;
    encoder_.emplace(&*out_->Rows);
    return Status();
  }
  Next NextRow() override {
    if (ctx_.Done()) {
      ended_ = true;
      return Next::kStop;
    }
    if (out_->Truncated) return Next::kStop;
    if (skipped_ < offset_) {
      ++skipped_;
      return Next::kSkip;
    }
    return Next::kTake;
  }
  Status Row(std::span<const Cell> cells) override {
    if (!encoder_) encoder_.emplace(&*out_->Rows);  // no column names: empty objects
    std::string& text = out_->Rows->encoded;
    const size_t before = text.size();
    encoder_->Append(cells);
    const int64_t taken = static_cast<int64_t>(out_->Rows->encoded_rows);
    if (taken == 1) {
      // Room for the whole page at a quarter more than the first row's size
      // (untouched room costs no memory), up to 64 MiB; beyond that the text
      // grows by doubling.
      const size_t row_bytes = text.size() - before + 1;
      const size_t want = row_bytes / 4 * 5 * static_cast<size_t>(limit_) + 64;
      text.reserve(std::min<size_t>(want, kMaxPageReserve));
    }
    if (taken >= limit_) out_->Truncated = true;
    return Status();
  }
  // The skipped rows and the page's own: once the page has its limit it is
  // marked truncated, and any row after that is answered with kStop unread.
  int64_t RowCap() const override { return offset_ > INT64_MAX - limit_ ? 0 : offset_ + limit_; }
  bool ended() const { return ended_; }

 private:
  Context& ctx_;
  const int64_t limit_;
  const int64_t offset_;
  ExecResult* out_;
  std::optional<RowEncoder> encoder_;
  int64_t skipped_ = 0;
  bool ended_ = false;
};

bool startsWithKeyword(std::string_view upper, std::string_view kw) {
  if (upper.size() < kw.size() || upper.compare(0, kw.size(), kw) != 0) return false;
  if (upper.size() == kw.size()) return true;
  char next = upper[kw.size()];
  return next == ' ' || next == '\t' || next == '\n';
}

}  // namespace

bool isQuerySQL(std::string_view sql) {
  std::string lead(stripSQLLead(sql));
  if (lead.empty()) return true;
  // Only the keyword and the byte after it matter.
  std::string upper = ToUpperASCII(std::string_view(lead).substr(0, 16));
  static constexpr std::string_view kKeywords[] = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "WITH", "PRAGMA"};
  for (std::string_view kw : kKeywords) {
    if (startsWithKeyword(upper, kw)) return true;
  }
  return false;
}

namespace {

// The page of ExecSQL over `run`, which sends req.SQL with a row sink (the
// query path) or without one (the statement path).
ExecResult execPaged(Context& ctx, SteadyTime start, const ConnReq& req,
                     const std::function<Result<StatementOutcome>(RowSink*)>& run) {
  if (isQuerySQL(req.SQL)) {
    ExecResult r;
    const int64_t limit = effectiveLimit(req.Limit);
    const int64_t offset = effectiveOffset(req.Offset);
    PageSink sink(ctx, limit, offset, &r);
    auto out = run(&sink);
    if (!out.ok()) return execFail(start, out.status());
    if (sink.ended() || ctx.Done()) {
      Status e = ctx.Err();
      return execFail(start, e.ok() ? Status::Cancelled(std::string(kCancelledText)) : e);
    }
    r.RowCount = static_cast<int64_t>(r.Rows->size());
    r.TimeMs = elapsedMs(start);
    r.Limit = limit;
    r.Offset = offset;
    return r;
  }
  auto out = run(nullptr);
  if (!out.ok()) return execFail(start, out.status());
  ExecResult r;
  r.Columns = std::vector<std::string>{"affected_rows"};
  r.Rows->names = *r.Columns;
  r.Rows->rows.push_back({Value(out->affected_rows)});
  r.RowCount = 1;
  r.TimeMs = elapsedMs(start);
  return r;
}

// What ExecSQL and ExecReadOnlySQL check before they reach a store: an ended
// context, an empty text.
std::optional<ExecResult> precheck(Context& ctx, SteadyTime start, const ConnReq& req) {
  if (ctx.Done()) return execFail(start, ctx.Err());
  if (TrimSpace(req.SQL).empty()) {
    ExecResult r;
    r.Error = "empty sql";
    return r;
  }
  return std::nullopt;
}

// The dangerous-statement guard as the store reads its statements, unless the
// request confirms or the store guards itself.
std::optional<ExecResult> guard(const Store& store, SteadyTime start, const ConnReq& req) {
  if (store.GuardsItself() || req.ConfirmDanger) return std::nullopt;
  std::vector<std::string> findings = store.DangerFindings(req);
  if (findings.empty()) return std::nullopt;
  return needConfirm(start, findings);
}

}  // namespace

ExecResult execOnDB(Context& ctx, Pool& pool, SteadyTime start, const ConnReq& req) {
  return execPaged(ctx, start, req, [&](RowSink* sink) { return pool.Run(ctx, req.SQL, {}, sink); });
}

ExecResult execOnDBReadOnly(Context& ctx, Pool& pool, SteadyTime start, const ConnReq& req) {
  return execPaged(ctx, start, req, [&](RowSink* sink) { return pool.RunReadOnly(ctx, req.SQL, sink); });
}

ExecResult ExecReadOnlySQL(Context& ctx, Service& svc, const ConnReq& req) {
  const SteadyTime start = std::chrono::steady_clock::now();
  if (auto early = precheck(ctx, start, req)) return std::move(*early);
  Store& store = svc.StoreFor(req.Driver);
  if (Status st = store.AdmitReadOnly(req); !st.ok()) return execFail(start, st);
  if (auto refused = guard(store, start, req)) return std::move(*refused);
  return store.ExecReadOnly(ctx, start, req);
}

ExecResult ExecSQL(Context& ctx, Service& svc, const ConnReq& req) {
  const SteadyTime start = std::chrono::steady_clock::now();
  if (auto early = precheck(ctx, start, req)) return std::move(*early);
  Store& store = svc.StoreFor(req.Driver);
  if (auto refused = guard(store, start, req)) return std::move(*refused);
  return store.Exec(ctx, start, req);
}

}  // namespace kelvra::db

#include "server/handlers_data.h"

#include <time.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "db/ddl.h"
#include "db/dump.h"
#include "db/export.h"
#include "db/search.h"
#include "db/service.h"
#include "server/bind.h"

namespace kelvra::server {

namespace {

// Streams export bytes into the response, one chunk per Send. A writer
// thread sends one buffer while the export fills the next, so encoding and
// the socket writes overlap; at most two buffers exist at a time. Finish
// waits for the last chunk and must be called before the response is looked
// at again.
class responseSink : public db::OutputSink {
 public:
  explicit responseSink(ResponseWriter& w) : w_(w), sender_([this](std::stop_token stop) { run(stop); }) {}
  ~responseSink() override {
    sender_.request_stop();
    MutexLock l(&mu_);
    cv_.SignalAll();
  }

  Status Send(std::string_view data) override {
    std::string copy(data);
    return SendOwned(&copy);
  }

  Status SendOwned(std::string* buf) override LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    while (busy_) cv_.Wait(&mu_);
    if (!err_.ok()) {
      buf->clear();
      return err_;
    }
    pending_.swap(*buf);
    buf->clear();
    busy_ = true;
    cv_.SignalAll();
    return Status();
  }

  // The outcome of every chunk handed over.
  Status Finish() LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    while (busy_) cv_.Wait(&mu_);
    return err_;
  }

 private:
  void run(std::stop_token stop) LOCKS_EXCLUDED(mu_) {
    for (;;) {
      {
        MutexLock l(&mu_);
        while (!busy_ && !stop.stop_requested()) cv_.Wait(&mu_);
        if (!busy_) return;
      }
      // pending_ belongs to this thread while busy_.
      Status st = w_.Write(pending_);
      if (st.ok()) st = w_.Flush();
      MutexLock l(&mu_);
      if (!st.ok() && err_.ok()) err_ = st;
      busy_ = false;
      cv_.SignalAll();
    }
  }

  ResponseWriter& w_;
  Mutex mu_;
  CondVar cv_;
  std::string pending_;  // the chunk being sent: the sender's while busy_, else the export's under mu_
  bool busy_ GUARDED_BY(mu_) = false;
  Status err_ GUARDED_BY(mu_);
  std::jthread sender_;  // last: started after the fields it uses
};

// A download that failed: a JSON error while nothing is sent yet; once the
// head is out, the connection is dropped without the final chunk, so the
// client sees a broken download rather than a short file that looks whole.
void failStream(ResponseWriter& w, const Status& st) {
  if (w.Started()) return w.Abort();
  w.DelHeader("Content-Disposition");
  WriteError(w, 400, st.message());
}

// {"ddl": text, "error": ""}
void writeDDL(ResponseWriter& w, std::string_view ddl) {
  std::string out = "{\"ddl\":";
  json::AppendString(&out, ddl);
  out += ",\"error\":\"\"}";
  WriteJSON(w, 200, out);
}

// {"error": "", "results": [hits]}
void writeSearch(ResponseWriter& w, const std::vector<db::ObjectHit>& hits) {
  WriteJSON(w, 200, "{\"error\":\"\",\"results\":" + json::Encode(hits) + "}");
}

Value emptyDDL() {
  Value v{Value::Object{}};
  v.set("ddl", "");
  return v;
}

Value noResults() {
  Value v{Value::Object{}};
  v.set("results", Value(Value::Array{}));
  return v;
}

void handleDDL(db::Service& svc, Context& ctx, db::ConnReq& cr, ResponseWriter& w) {
  if (TrimSpace(cr.Table).empty()) return WriteFailure(w, 400, "缺少表名", emptyDDL());
  auto ddl = db::GetDDL(ctx, svc, cr);
  if (!ddl.ok()) return WriteFailure(w, 200, ddl.status().message(), emptyDDL());
  writeDDL(w, ddl.value());
}

void handleSearch(db::Service& svc, Context& ctx, db::ConnReq& cr, ResponseWriter& w) {
  if (TrimSpace(cr.Keyword).empty()) return WriteFailure(w, 400, "缺少关键词", noResults());
  auto hits = db::SearchObjects(ctx, svc, cr);
  if (!hits.ok()) return WriteFailure(w, 200, hits.status().message(), noResults());
  writeSearch(w, hits.value());
}

void handleExport(db::Service& svc, Context& ctx, db::ConnReq& cr, ResponseWriter& w) {
  db::ExportPlan plan = db::PlanExport(svc, cr);
  if (!plan.refusal.ok()) {
    Value extra{Value::Object{}};
    if (plan.need_confirm) extra.set("needConfirm", true);
    return WriteFailure(w, 400, plan.refusal.message(), extra);
  }
  const db::ExportFormat format = *plan.format;
  cr.SQL = std::move(plan.sql);
  w.SetStatus(200);
  w.SetHeader("Content-Disposition",
              Fmt("attachment; filename=\"export-%s-%d.%s\"",
                  {db::exportFormatName(format), static_cast<int64_t>(time(nullptr)), db::exportFileExtension(format)}));
  w.SetHeader("Content-Type", db::exportContentType(format));
  responseSink sink(w);
  Status st = db::ExportQuery(ctx, svc, sink, cr);
  Status sent = sink.Finish();
  if (st.ok()) st = sent;
  if (!st.ok()) failStream(w, st);
}

void handleDump(db::Service& svc, Context& ctx, db::ConnReq& cr, ResponseWriter& w) {
  if (TrimSpace(cr.Table).empty()) return WriteError(w, 400, "缺少表名");
  w.SetStatus(200);
  w.SetHeader("Content-Disposition", Fmt("attachment; filename=\"dump-%s-%d.sql\"",
                                         {sanitizeFileToken(cr.Table), static_cast<int64_t>(time(nullptr))}));
  w.SetHeader("Content-Type", "application/sql; charset=utf-8");
  responseSink sink(w);
  Status st = db::DumpTable(ctx, svc, sink, cr);
  Status sent = sink.Finish();
  if (st.ok()) st = sent;
  if (!st.ok()) failStream(w, st);
}

// The data routes bind with session resolution and run under the request's
// own context.
Handler dataRoute(const Services& s, Value error_extra,
                  void (*handle)(db::Service&, Context&, db::ConnReq&, ResponseWriter&)) {
  ConnRoute route;
  route.error_extra = std::move(error_extra);
  db::Service* svc = s.db;
  return ConnHandler(s, std::move(route),
                     [svc, handle](Context& ctx, db::ConnReq& cr, ResponseWriter& w) { handle(*svc, ctx, cr, w); });
}

}  // namespace

void RegisterDataRoutes(Router& r, const Services& s) {
  if (s.db == nullptr) return;
  r.POST("/api/db/ddl", dataRoute(s, emptyDDL(), &handleDDL));
  r.POST("/api/db/search", dataRoute(s, noResults(), &handleSearch));
  r.POST("/api/db/export", dataRoute(s, Value(Value::Object{}), &handleExport));
}

void RegisterDumpRoute(Router& r, const Services& s) {
  if (s.db == nullptr) return;
  r.POST("/api/db/dump", dataRoute(s, Value(Value::Object{}), &handleDump));
}

}  // namespace kelvra::server

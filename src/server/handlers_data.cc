#include "server/handlers_data.h"

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json.h"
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
    {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    }
  }

  Status Send(std::string_view data) override {
    std::string copy(data);
    return SendOwned(&copy);
  }

  Status SendOwned(std::string* buf) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !busy_; });
    if (!err_.ok()) {
      buf->clear();
      return err_;
    }
    pending_.swap(*buf);
    buf->clear();
    busy_ = true;
    cv_.notify_all();
    return Status();
  }

  // The outcome of every chunk handed over.
  Status Finish() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !busy_; });
    return err_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      cv_.wait(l, [&] { return busy_ || stop.stop_requested(); });
      if (!busy_) return;
      l.unlock();
      Status st = w_.Write(pending_);
      if (st.ok()) st = w_.Flush();
      l.lock();
      if (!st.ok() && err_.ok()) err_ = st;
      busy_ = false;
      cv_.notify_all();
    }
  }

  ResponseWriter& w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // the chunk being sent (guarded by mu_ while not busy_)
  bool busy_ = false;
  Status err_;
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

// {"ddl": text, "error": message}
void writeDDL(ResponseWriter& w, int status, std::string_view ddl, std::string_view err) {
  std::string out = "{\"ddl\":";
  json::AppendString(&out, ddl);
  out += ",\"error\":";
  json::AppendString(&out, ClipMessage(err));
  out += '}';
  WriteJSON(w, status, out);
}

// {"error": message, "results": [hits]}
void writeSearch(ResponseWriter& w, int status, const std::vector<db::ObjectHit>& hits, std::string_view err) {
  std::string out = "{\"error\":";
  json::AppendString(&out, ClipMessage(err));
  out += ",\"results\":";
  out += json::Encode(hits);
  out += '}';
  WriteJSON(w, status, out);
}

void handleDDL(const Services& s, Request& req, ResponseWriter& w) {
  db::ConnReq cr;
  Status st = bindConn(req, true, s, &cr);
  if (!st.ok()) return writeDDL(w, 400, "", st.message());
  if (TrimSpace(cr.Table).empty()) return writeDDL(w, 400, "", "缺少表名");
  auto ddl = db::GetDDL(*req.ctx, *s.db, cr);
  if (!ddl.ok()) return writeDDL(w, 200, "", ddl.status().message());
  writeDDL(w, 200, ddl.value(), "");
}

void handleSearch(const Services& s, Request& req, ResponseWriter& w) {
  db::ConnReq cr;
  Status st = bindConn(req, true, s, &cr);
  if (!st.ok()) return writeSearch(w, 400, {}, st.message());
  if (TrimSpace(cr.Keyword).empty()) return writeSearch(w, 400, {}, "缺少关键词");
  auto hits = db::SearchObjects(*req.ctx, *s.db, cr);
  if (!hits.ok()) return writeSearch(w, 200, {}, hits.status().message());
  writeSearch(w, 200, hits.value(), "");
}

void handleExport(const Services& s, Request& req, ResponseWriter& w) {
  db::ConnReq cr;
  Status st = bindConn(req, true, s, &cr);
  if (!st.ok()) return WriteError(w, 400, st.message());
  db::ExportPlan plan = db::PlanExport(*s.db, cr);
  if (!plan.refusal.ok()) {
    if (!plan.need_confirm) return WriteError(w, 400, plan.refusal.message());
    std::string out = "{\"error\":";
    json::AppendString(&out, ClipMessage(plan.refusal.message()));
    out += ",\"needConfirm\":true}";
    return WriteJSON(w, 400, out);
  }
  const db::ExportFormat format = *plan.format;
  cr.SQL = std::move(plan.sql);
  w.SetStatus(200);
  w.SetHeader("Content-Disposition",
              Fmt("attachment; filename=\"export-%s-%d.%s\"",
                         {db::exportFormatName(format), static_cast<int64_t>(time(nullptr)),
                          db::exportFileExtension(format)}));
  w.SetHeader("Content-Type", db::exportContentType(format));
  responseSink sink(w);
  st = db::ExportQuery(*req.ctx, *s.db, sink, cr);
  Status sent = sink.Finish();
  if (st.ok()) st = sent;
  if (!st.ok()) failStream(w, st);
}

void handleDump(const Services& s, Request& req, ResponseWriter& w) {
  db::ConnReq cr;
  Status st = bindConn(req, true, s, &cr);
  if (!st.ok()) return WriteError(w, 400, st.message());
  if (TrimSpace(cr.Table).empty()) return WriteError(w, 400, "缺少表名");
  w.SetStatus(200);
  w.SetHeader("Content-Disposition", Fmt("attachment; filename=\"dump-%s-%d.sql\"",
                                                {sanitizeFileToken(cr.Table), static_cast<int64_t>(time(nullptr))}));
  w.SetHeader("Content-Type", "application/sql; charset=utf-8");
  responseSink sink(w);
  st = db::DumpTable(*req.ctx, *s.db, sink, cr);
  Status sent = sink.Finish();
  if (st.ok()) st = sent;
  if (!st.ok()) failStream(w, st);
}

}  // namespace

void RegisterDataRoutes(Router& r, const Services& s) {
  r.POST("/api/db/ddl", [&s](Request& req, ResponseWriter& w) { handleDDL(s, req, w); });
  r.POST("/api/db/search", [&s](Request& req, ResponseWriter& w) { handleSearch(s, req, w); });
  r.POST("/api/db/export", [&s](Request& req, ResponseWriter& w) { handleExport(s, req, w); });
}

void RegisterDumpRoute(Router& r, const Services& s) {
  r.POST("/api/db/dump", [&s](Request& req, ResponseWriter& w) { handleDump(s, req, w); });
}

}  // namespace kelvra::server

#include "db/dump.h"

#include <time.h>

#include "core/format.h"
#include "core/strings.h"
#include "db/ddl.h"
#include "db/export.h"
#include "db/ident.h"

namespace kelvra::db {

namespace {

std::string localTimeText() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string dumpHeader(std::string_view mode, std::string_view table, std::string_view local_time) {
  std::string_view label = mode == "structure" ? "· 仅结构" : "· 结构和数据";
  return Fmt("-- Kelvra 表转储 %s\n-- 表: %s\n-- 时间: %s\n\n", {label, table, local_time});
}

Status DumpTable(Context& ctx, Service& svc, OutputSink& out, const ConnReq& req) {
  std::string mode = ToLowerASCII(TrimSpace(req.Format));
  if (mode.empty()) mode = "structure_data";
  if (mode != "structure" && mode != "data" && mode != "structure_data") {
    return Status::InvalidArgument("mode 仅支持 structure/data/structure_data");
  }
  std::string table(TrimSpace(req.Table));
  if (table.empty()) return Status::InvalidArgument("缺少表名");

  // A qualified name dumps the table it names. For the MySQL family the
  // prefix is a database, which replaces the session's own; for the
  // PostgreSQL family it is a schema, kept as part of the table name (the
  // form the table list shows). Elsewhere the prefix only fills a blank
  // database.
  ConnReq r = req;
  size_t dot = table.find('.');
  if (dot != std::string::npos && dot > 0) {
    const Family family = FamilyOf(driverKey(r.Driver));
    if (family == Family::kMySQL) {
      r.Database = table.substr(0, dot);
      table = table.substr(dot + 1);
    } else if (family != Family::kPostgres) {
      if (TrimSpace(r.Database).empty()) r.Database = table.substr(0, dot);
      table = table.substr(dot + 1);
    }
  }
  r.Table = table;

  ConnReq data = r;
  data.Format = "insert";
  data.SQL = "SELECT * FROM " + quoteTableNameFor(r.Driver, table);
  if (mode == "data") return ExportQuery(ctx, svc, out, data);

  std::string head = dumpHeader(mode, table, localTimeText());
  KELVRA_ASSIGN_OR_RETURN(std::string ddl, GetDDL(ctx, svc, r));
  while (!ddl.empty() && (ddl.back() == ';' || ddl.back() == '\n')) ddl.pop_back();
  head.append(ddl);
  head.append(";\n");
  if (mode == "structure_data") head.push_back('\n');
  KELVRA_RETURN_IF_ERROR(out.Send(head));
  if (mode == "structure") return Status();
  return ExportQuery(ctx, svc, out, data);
}

}  // namespace kelvra::db

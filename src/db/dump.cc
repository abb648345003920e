/*
 * Builds the script in order: the mode and table name are checked, the name is split into database
 * and table, then a head of comments and DDL goes out before ExportQuery streams the rows. Mode
 * "data" skips the head. Two request copies carry the work, r for GetDDL and data for the export,
 * and both are filled after the split so that they name the same table.
 */
#include "db/dump.h"

#include <time.h>

#include "core/format.h"
#include "core/strings.h"
#include "db/ddl.h"
#include "db/export.h"
#include "db/ident.h"
#include "db/service.h"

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

  // A qualified name dumps the table it names, read as the family reads it
  // (FamilySettings::dotted_table).
  const FamilySettings& fs = svc.StoreFor(req.Driver).Settings(req);
  ConnReq r = req;
  size_t dot = table.find('.');
  // Only the first dot splits, and a leading dot is no prefix: ".t" stays whole.
  if (dot != std::string::npos && dot > 0) {
    switch (fs.dotted_table) {
      case DottedTable::kDatabaseAndTable:
        r.Database = table.substr(0, dot);
        table = table.substr(dot + 1);
        break;
      case DottedTable::kSchemaInName:
        break;
      case DottedTable::kDatabaseWhenBlank:
        // A Database given in the request wins: "a.t" with Database "b" dumps t of b.
        if (TrimSpace(r.Database).empty()) r.Database = table.substr(0, dot);
        table = table.substr(dot + 1);
        break;
    }
  }
  r.Table = table;

  ConnReq data = r;
  data.Format = "insert";
  data.SQL = "SELECT * FROM " + quoteTableNameFor(fs.quoting, table);
  if (mode == "data") return ExportQuery(ctx, svc, out, data);

  std::string head = dumpHeader(mode, table, localTimeText());
  // Fetched before the first Send, so a failing GetDDL returns with the sink untouched.
  KELVRA_ASSIGN_OR_RETURN(std::string ddl, GetDDL(ctx, svc, r));
  while (!ddl.empty() && (ddl.back() == ';' || ddl.back() == '\n')) ddl.pop_back();
  head.append(ddl);
  // Trailing semicolons and newlines are gone by now, so DDL ending in ");\n" gets one semicolon,
  // not two.
  head.append(";\n");
  if (mode == "structure_data") head.push_back('\n');
  KELVRA_RETURN_IF_ERROR(out.Send(head));
  if (mode == "structure") return Status();
  return ExportQuery(ctx, svc, out, data);
}

}  // namespace kelvra::db

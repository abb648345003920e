/*
 * Gives the answers for operations a store does not override, and keeps the ordered list in which
 * a request's store is found. The settings, tunnel and danger defaults let a request go on; the
 * read-only, DDL, search and export defaults end it with an InvalidArgument built from the
 * request's driver.
 */
#include "db/store.h"

#include "core/strings.h"
#include "db/danger.h"
#include "db/family.h"
#include "db/open.h"

namespace kelvra::db {

const FamilySettings& StandardSettings() {
  static const FamilySettings kStandard{};
  return kStandard;
}

const FamilySettings& Store::Settings(const ConnReq&) const { return StandardSettings(); }

Status Store::AdmitTunnel(const ConnReq&) const { return Status(); }

std::vector<std::string> Store::DangerFindings(const ConnReq& req) const {
  return CheckDangerousSQL(req.Driver, req.SQL);
}

Status Store::AdmitReadOnly(const ConnReq& req) const {
  return Status::InvalidArgument("read-only execution is not available for driver " +
                                 std::string(TrimSpace(req.Driver)));
}

ExecResult Store::ExecReadOnly(Context&, SteadyTime start, const ConnReq& req) {
  // The qualified call skips virtual dispatch: a store that overrides only AdmitReadOnly,
  // answering OK, still gets this refusal here and not a failure made from an OK status.
  return execFail(start, Store::AdmitReadOnly(req));
}

// Outside the SQL families there is no SQL connection to open: the answer is
// the one opening it would give.
Result<std::string> Store::TableDDL(Context&, const ConnReq& req) {
  return Status::InvalidArgument(unknownDriverMessage(req.Driver));
}

Result<std::vector<ObjectHit>> Store::SearchObjects(Context&, const ConnReq& req) {
  return Status::InvalidArgument(unknownDriverMessage(req.Driver));
}

Status Store::Export(Context&, OutputSink&, const ConnReq& req) {
  return Status::InvalidArgument(unknownDriverMessage(req.Driver));
}

void Stores::Add(std::unique_ptr<Store> store) {
  if (store) stores_.push_back(std::move(store));
}

Store* Stores::Find(std::string_view key) const {
  for (const auto& s : stores_) {
    // The list keeps ownership, so the returned pointer is good only while this object lives.
    if (s->Serves(key)) return s.get();
  }
  return nullptr;
}

}  // namespace kelvra::db

/*
 * Loads and saves the MCP policy in mcp.json and answers questions about it. Loading a file and
 * saving one both bring the mode and the limits into a regular form, so ClampLimit can then rely
 * on a default between 1 and the maximum. Permission questions lean towards refusal: no list of
 * connections means no connection, and dangerous DDL needs writes enabled as well.
 */
#include "aitools/policy.h"

#include <algorithm>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"

namespace kelvra::aitools {
namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

// Missing values are filled before the two are compared. A default of 800 with a maximum of 200
// becomes 200 and 200; a maximum of 10000 stays, since 500 is a fallback and not a ceiling.
void normaliseLimits(Policy* p) {
  if (p->DefaultLimit < 1) p->DefaultLimit = kDefaultLimit;
  if (p->MaxLimit < 1) p->MaxLimit = kMaxLimit;
  if (p->MaxLimit < p->DefaultLimit) p->DefaultLimit = p->MaxLimit;
}

}  // namespace

bool Policy::IsReadOnly() const { return Mode != kModeReadWrite; }

bool Policy::WritesEnabled() const { return EqualFoldASCII(TrimSpace(Mode), kModeReadWrite); }

bool Policy::AllowsDangerousDDL() const { return AllowDangerous && WritesEnabled(); }

Status Policy::AllowConnection(std::string_view id) const {
  std::string_view want = TrimSpace(id);
  if (want.empty()) return Status::InvalidArgument("connection_id required");
  if (!AllowedConnectionIDs || AllowedConnectionIDs->empty()) {
    return Status::PermissionDenied(
        "connection not allowed: whitelist empty (configure allowed_connection_ids in ~/.kelvra/mcp.json)");
  }
  for (const std::string& allowed : *AllowedConnectionIDs) {
    if (allowed == want) return Status();
  }
  return Status::PermissionDenied(Fmt("connection not allowed: %s not in allowed_connection_ids", {want}));
}

int64_t Policy::ClampLimit(int64_t requested) const {
  int64_t n = requested <= 0 ? DefaultLimit : requested;
  return std::min(n, MaxLimit);
}

Result<std::string> PolicyPath(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  return dir + "/mcp.json";
}

Result<Policy> LoadPolicy(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string path, PolicyPath(home));
  auto text = ReadFile(path);
  if (!text.ok()) {
    // Only a missing file gives Policy's own defaults; a present one starts from the cautious
    // values below.
    if (text.status().code() == Code::kNotFound) return Policy{};
    return text.status();
  }
  Policy p;
  // Keys the file leaves out mean the cautious choice.
  p.Mode = std::string(kModeReadOnly);
  p.AllowDangerous = false;
  auto parsed = json::ParseWhole(text.value());
  Status st = parsed.ok() ? json::BindRecord(parsed.value(), std::string(), &p) : parsed.status();
  if (!st.ok()) return Wrapf(st, "mcp.json: %w", {st});
  p.Mode = ToLowerASCII(TrimSpace(p.Mode));
  if (p.Mode.empty()) p.Mode = std::string(kModeReadOnly);
  normaliseLimits(&p);
  return p;
}

Status SavePolicy(std::string_view home, const Policy& in) {
  Policy p = in;
  p.Mode = ToLowerASCII(TrimSpace(p.Mode)) == kModeReadWrite ? std::string(kModeReadWrite) : std::string(kModeReadOnly);
  normaliseLimits(&p);
  std::vector<std::string> ids;
  // Keeps the first of equal ids in the given order: " a", "b", "a" is saved as "a", "b".
  // AllowConnection compares stored ids untrimmed, so blanks have to go here.
  for (const std::string& raw : p.AllowedConnectionIDs.value_or(std::vector<std::string>{})) {
    std::string id(TrimSpace(raw));
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  p.AllowedConnectionIDs = std::move(ids);
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir));
  return WritePrivateFile(dir + "/mcp.json", json::Encode(p, 2) + "\n", "mcp.json.tmp-*");
}

}  // namespace kelvra::aitools

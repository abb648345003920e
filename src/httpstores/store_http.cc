// What the HTTP-backed stores share: the base address and the exchange with
// its error rule.

#include "core/format.h"
#include "core/strings.h"
#include "httpstores/internal.h"

namespace kelvra::httpstores {

std::string storeBase(const db::ConnReq& req, int64_t default_port) {
  std::string_view host = TrimSpace(req.Host);
  if (host.empty()) host = "127.0.0.1";
  return "http://" + JoinHostPort(host, req.Port == 0 ? default_port : req.Port);
}

// Form-style escaping, for query values and not for paths, because a space becomes '+': "a b/c"
// turns into "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xC3 becomes %C3, where a
  // negative char would index before kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

db::ExecResult refusedExec(db::SteadyTime start, std::string_view message) {
  db::ExecResult r;
  r.TimeMs = db::elapsedMs(start);
  r.Error = std::string(message);
  return r;
}

db::ExplainResult refusedExplain(db::SteadyTime start, std::string_view message) {
  db::ExplainResult r;
  r.TimeMs = db::elapsedMs(start);
  r.Error = std::string(message);
  return r;
}

Status storeExchange(Context& ctx, HttpClient& http, const HttpRequest& req, std::string_view store,
                     const Decode& decode) {
  auto res = http.Do(ctx, req);
  if (!res.ok()) return res.status();
  // A transport failure has already returned unchanged.
  if (res->status >= 400) {
    return Status::Unavailable(Fmt("%s HTTP %d: %s", {store, res->status, TrimSpace(res->body)}));
  }
  // An empty decode means that success alone matters.
  if (decode) return decode(res->body);
  return Status();
}

}  // namespace kelvra::httpstores

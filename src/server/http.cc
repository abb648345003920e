/*
 * Looks up headers without regard to case and parameters exactly, and builds the JSON answers,
 * with WriteValue and WriteError both ending in WriteJSON.
 */
#include "server/http.h"

#include <string>

#include "core/json.h"
#include "core/strings.h"

namespace kelvra::server {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into this request's headers and is valid only while they stay unchanged. A
    // header sent empty looks absent here; HasHeader tells the two apart.
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void WriteJSON(ResponseWriter& w, int status, std::string_view encoded_json) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.body().assign(encoded_json);
}

void WriteValue(ResponseWriter& w, int status, const Value& v) {
  std::string out;
  json::Writer jw(&out);
  jw.Write(v);
  WriteJSON(w, status, out);
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  std::string out = "{\"error\":";
  // Clipped before it is escaped, so the cut can't split an escape sequence.
  json::AppendString(&out, ClipMessage(message));
  out += '}';
  WriteJSON(w, status, out);
}

}  // namespace kelvra::server

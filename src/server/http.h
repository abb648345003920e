#pragma once

// What a handler sees of an HTTP exchange. The HTTP library stays inside the
// server's own translation units; handlers use only these types.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "core/value.h"

namespace kelvra::server {

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // without query
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // peer address "ip:port"
  std::vector<std::pair<std::string, std::string>> params;  // ":id" and "*path" captures
  // Ends when the client goes away (or the server shuts the connection).
  std::shared_ptr<Context> ctx;

  // First header of that name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view Param(std::string_view name) const;
};

// The answer under construction. Either the handler sets a status, headers and
// a body and returns (the server sends it with a Content-Length), or it starts
// a stream: after the first Write the head is sent with chunked transfer
// encoding and every Flush sends what was written so far.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual void SetStatus(int status) = 0;
  virtual int status() const = 0;
  // Replaces any header of that name.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  virtual std::string_view GetHeader(std::string_view name) const = 0;

  // Buffered body of a plain answer (sent when the handler returns).
  virtual std::string& body() = 0;

  // Streaming: appends to the stream; the head goes out with the first Flush.
  // Fails once the client has gone away.
  virtual Status Write(std::string_view data) = 0;
  virtual Status Flush() = 0;
  // Whether any byte of the answer (head included) has been sent.
  virtual bool Started() const = 0;
  // Drops the connection once the handler returns, without the rest of the
  // answer: a started stream gets no final chunk, so the client sees it cut
  // instead of taking it for complete.
  virtual void Abort() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Helpers every handler uses.
// 200/4xx JSON answer with "application/json; charset=utf-8".
void WriteJSON(ResponseWriter& w, int status, std::string_view encoded_json);
void WriteValue(ResponseWriter& w, int status, const Value& v);
// {"error": message} with the given status; the message is clipped
// (ClipMessage), so that it never echoes an unbounded piece of the request.
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace kelvra::server

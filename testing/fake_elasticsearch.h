#pragma once

// A loopback stand-in for an Elasticsearch node, speaking the documented REST
// answers that the SQL workbench reads: the root document (GET /), the SQL
// endpoint (POST /_sql, optionally ?format=json) with "columns", "rows" and a
// "cursor" when more rows remain than the fetch size, and the server's error
// objects ({"error": {"root_cause": [...], "type", "reason"}, "status"}).
//
// Its SQL understands what the workbench sends: SHOW TABLES, DESCRIBE with a
// quoted or bare index name, and SELECT * FROM an index; anything else is a
// parsing error, an unknown index a verification error. With RequireUser,
// every request needs that Basic authentication (401 security_exception
// otherwise).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_http_server.h"

namespace kelvra::testing {

class FakeElasticsearch {
 public:
  struct Index {
    std::vector<std::pair<std::string, std::string>> columns;  // field name, type ("text", "long", ...)
    std::vector<std::string> rows;                             // each row as a JSON array text
  };

  FakeElasticsearch();

  int port() const { return server_.port(); }
  void AddIndex(const std::string& name, Index index);
  void RequireUser(std::string user, std::string password);
  // The server itself: its recorded requests, and an override to script faults.
  FakeHttpServer& http() { return server_; }

 private:
  FakeHttpResponse handle(const FakeHttpRequest& r);
  FakeHttpResponse sql(const FakeHttpRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, Index> indices_;
  std::string auth_;  // the expected Authorization header; empty: none needed
  std::string user_;
  FakeHttpServer server_;  // last: stops serving before the members above go
};

// An Elasticsearch error object answer of that status, type and reason.
FakeHttpResponse EsError(int status, const std::string& type, const std::string& reason);

}  // namespace kelvra::testing

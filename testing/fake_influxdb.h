#pragma once

// A loopback stand-in for an InfluxDB 2.x server, speaking the documented v2
// answers the workbench reads: GET /api/v2/buckets?org= (the org's buckets,
// the system buckets _monitoring and _tasks among them), POST
// /api/v2/query?org= with a Flux query answered as annotated CSV (CR LF line
// ends, #datatype/#group/#default annotations, a blank line after each
// result), and the server's error objects ({"code": ..., "message": ...}).
//
// Its Flux understands the schema calls the workbench sends
// (schema.measurements, and the union of schema.fieldKeys and
// schema.tagKeys for one measurement, answered as two result tables);
// any other query is answered from the texts given to AddQuery, else it is a
// compilation error. With a token, every request needs
// "Authorization: Token <token>" (401 otherwise).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"

namespace kelvra::testing {

class FakeInfluxDB {
 public:
  struct Measurement {
    std::vector<std::string> fields;
    std::vector<std::string> tags;
  };

  explicit FakeInfluxDB(std::string org = "kelv", std::string token = "");

  int port() const { return server_.port(); }
  void AddBucket(const std::string& name, std::map<std::string, Measurement> measurements = {});
  // The CSV answer of exactly this Flux text.
  void AddQuery(const std::string& flux, std::string csv);
  // The server itself: its recorded requests, and an override to script faults.
  FakeHttpServer& http() { return server_; }

 private:
  FakeHttpResponse handle(const FakeHttpRequest& r);
  FakeHttpResponse query(const FakeHttpRequest& r);

  const std::string org_;
  const std::string token_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Measurement>> buckets_;
  std::map<std::string, std::string> queries_;
  FakeHttpServer server_;  // last: stops serving before the members above go
};

// An InfluxDB error answer: {"code": code, "message": message}.
FakeHttpResponse InfluxError(int status, const std::string& code, const std::string& message);

// One annotated CSV result table as the server writes it: the annotations,
// the header (its leading empty column, then result and table), the rows
// (each a list of the cells after result and table), CR LF line ends and a
// closing blank line. `types` gives the #datatype of each of `columns`.
std::string AnnotatedTable(const std::vector<std::string>& columns, const std::vector<std::string>& types,
                           const std::vector<std::vector<std::string>>& rows, int table = 0);

}  // namespace kelvra::testing

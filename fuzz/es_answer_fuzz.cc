// Elasticsearch's answer to an SQL query, as the store reads it into result
// rows. The first byte sets the fetch size (0: none), the rest is the body of
// a successful answer. Checks, against the same answer read as a JSON value
// by the general reader: the streaming reader, whenever it takes the answer,
// gives the same columns and the same row objects (numbers as doubles,
// values beyond the columns dropped, the last of repeated names winning); and
// whatever it gives writes as JSON that reads back.

#include <string>
#include <vector>

#include "check.h"
#include "core/context.h"
#include "core/json.h"
#include "httpstores/internal.h"

namespace {

using namespace kelvra;

// Answers every request with the fuzz input.
class OneAnswer : public httpstores::HttpClient {
 public:
  explicit OneAnswer(std::string_view body) : body_(body) {}
  Result<httpstores::HttpResponse> Send(Context&, const httpstores::HttpRequest&, httpstores::BodySink* sink) override {
    httpstores::HttpResponse res;
    res.status = 200;
    if (sink == nullptr) {
      res.body.assign(body_);
      return res;
    }
    KELVRA_RETURN_IF_ERROR(sink->Begin(200, res.headers));
    KELVRA_RETURN_IF_ERROR(sink->Write(body_));
    return res;
  }

 private:
  std::string_view body_;
};

void toDoubles(Value& v) {
  if (v.kind() == Value::Kind::kInt) v = Value(static_cast<double>(v.as_int()));
  else if (v.kind() == Value::Kind::kUint) v = Value(static_cast<double>(v.as_uint()));
  else if (v.is_array()) for (Value& e : v.as_array()) toDoubles(e);
  else if (v.is_object()) for (auto& m : v.as_object()) toDoubles(m.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t fetch = data[0] % 8;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  OneAnswer http(body);
  auto ctx_ptr = Context::Background();
  Context& ctx = *ctx_ptr;
  db::ConnReq req;
  req.Host = "127.0.0.1";
  auto got = httpstores::esRunSQL(ctx, http, "SELECT 1", fetch, req);
  auto general = httpstores::esQuery(ctx, http, "SELECT 1", fetch, req);
  if (!got.ok()) {
    FUZZ_CHECK(!general.ok(), "the general reader takes an answer the store refuses: %s",
               got.status().message().c_str());
    return 0;
  }
  const std::string rows = json::Encode(got->Rows);
  auto back = json::ParseWhole(rows);
  FUZZ_CHECK(back.ok(), "the rows are not JSON: %s", rows.c_str());
  if (!general.ok()) return 0;

  std::vector<std::string> names;
  for (const auto& c : general->columns) names.push_back(c.name);
  FUZZ_CHECK(got->Columns.has_value() && fuzz::Canonical(json::Encode(*got->Columns)) == fuzz::Canonical(json::Encode(names)),
             "columns differ from the general reading");
  Value want(Value::Array{});
  for (const Value& row : general->rows) {
    Value obj(Value::Object{});
    if (row.is_array()) {
      for (size_t i = 0; i < row.as_array().size() && i < names.size(); ++i) {
        Value cell = row.as_array()[i];
        toDoubles(cell);
        obj.set(names[i], std::move(cell));
      }
    }
    want.as_array().push_back(std::move(obj));
  }
  const std::string want_rows = json::Encode(want);
  FUZZ_CHECK(fuzz::Canonical(rows) == fuzz::Canonical(want_rows), "rows\n%s\nthe general reading gives\n%s", rows.c_str(),
             want_rows.c_str());
  return 0;
}

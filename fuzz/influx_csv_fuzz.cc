// InfluxDB's annotated CSV answer read into a result. The first byte sets the
// row limit (0: none), the rest is the answer. Checks: the limit holds and
// "truncated" means it was reached; the result writes as JSON that reads back
// with as many row objects as the row count, none with more members than
// there are columns.

#include <string>

#include "check.h"
#include "core/json.h"
#include "httpstores/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  if (size == 0) return 0;
  const int64_t limit = data[0] % 16;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  db::ExecResult r = httpstores::parseAnnotatedCSV(text, limit);
  if (limit > 0) {
    FUZZ_CHECK(r.RowCount <= limit, "%lld rows past the limit %lld", static_cast<long long>(r.RowCount),
               static_cast<long long>(limit));
  }
  if (r.Truncated) FUZZ_CHECK(r.RowCount == limit, "truncated at %lld rows", static_cast<long long>(r.RowCount));
  const std::string encoded = json::Encode(r);
  auto back = json::ParseWhole(encoded);
  FUZZ_CHECK(back.ok(), "the result is not JSON: %s\n%s", back.status().message().c_str(), encoded.c_str());
  const Value* rows = back.value().find("rows");
  const Value* cols = back.value().find("columns");
  FUZZ_CHECK(rows != nullptr && rows->is_array() && cols != nullptr && cols->is_array(), "no grid: %s",
             encoded.c_str());
  FUZZ_CHECK(static_cast<int64_t>(rows->as_array().size()) == r.RowCount, "%zu row objects, row count %lld",
             rows->as_array().size(), static_cast<long long>(r.RowCount));
  for (const Value& row : rows->as_array()) {
    FUZZ_CHECK(row.is_object() && row.as_object().size() <= cols->as_array().size(), "a row of another shape: %s",
               encoded.c_str());
  }
  return 0;
}

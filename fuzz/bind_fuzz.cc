// Request bodies and ~/.kelvra files bound into their records. The first
// byte picks the record, the rest is the JSON text. Checks: reading the whole
// text binds as reading its first value does, and a bound record, written and
// bound again over itself, writes the same text (what the writer makes of a
// field reads back as that field).

#include <chrono>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "ai/config.h"
#include "ai/provider.h"
#include "ai/session.h"
#include "aitools/audit.h"
#include "aitools/connections.h"
#include "aitools/pending.h"
#include "aitools/policy.h"
#include "check.h"
#include "core/json.h"
#include "db/types.h"
#include "redis/keys.h"

namespace {

using namespace kelvra;

// As json::Bind and json::BindWhole, for lists as well as records.
template <typename R>
Status bind(Result<Value> parsed, R* out) {
  if (!parsed.ok()) return parsed.status();
  return json::BindField(parsed.value(), std::string(), out);
}

template <typename R>
void roundTrip(std::string_view body) {
  R first;
  Status st = bind(json::ParseFirst(body), &first);
  R whole;
  Status whole_st = bind(json::ParseWhole(body), &whole);
  if (whole_st.ok()) {
    FUZZ_CHECK(st.ok(), "Bind failed where BindWhole bound: %s", st.message().c_str());
    FUZZ_CHECK(json::Encode(whole) == json::Encode(first), "the two bindings differ");
  }
  if (!st.ok()) {
    FUZZ_CHECK(!st.message().empty(), "a failure without a message");
    return;
  }
  const std::string once = json::Encode(first);
  R again = first;
  Status again_st = bind(json::ParseWhole(once), &again);
  FUZZ_CHECK(again_st.ok(), "written record does not bind: %s\n%s", again_st.message().c_str(), once.c_str());
  const std::string twice = json::Encode(again);
  FUZZ_CHECK(twice == once, "record written twice differs:\n%s\n%s", once.c_str(), twice.c_str());
  if constexpr (std::is_same_v<R, aitools::AuditEntry>) {
    std::chrono::system_clock::time_point t;
    (void)aitools::ParseRFC3339(first.Time, &t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0: roundTrip<db::ConnReq>(body); break;
    case 1: roundTrip<ai::ChatReq>(body); break;
    case 2: roundTrip<ai::AgentReq>(body); break;
    case 3: roundTrip<ai::Config>(body); break;
    case 4: roundTrip<ai::Session>(body); break;
    case 5: roundTrip<aitools::Policy>(body); break;
    case 6: roundTrip<std::vector<aitools::SavedConnection>>(body); break;
    case 7: roundTrip<aitools::AuditEntry>(body); break;
    case 8: roundTrip<redis::keyScanPosition>(body); break;
    case 9: roundTrip<std::vector<ai::Message>>(body); break;
    case 10: roundTrip<std::vector<aitools::PendingWrite>>(body); break;
  }
  return 0;
}

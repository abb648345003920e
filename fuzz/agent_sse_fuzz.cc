// The agent's event stream: the model's final text cut into delta events,
// and step events carrying tool results, as the stream writes them. The
// input is NUL-separated: the final text, then texts for a step's fields and
// a JSON value for a result row. Checks: the deltas put together are the
// text, each at most 36 characters and never a broken character; every event
// is exactly "event: <type>", one "data:" line and a blank line, and its data
// reads back as JSON holding what was sent.

#include <algorithm>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "ai/agent_stream.h"
#include "check.h"
#include "core/json.h"
#include "core/strings.h"

namespace {

using namespace kelvra;

// The data of one encoded event, read back.
Value eventData(const std::string& sse, const std::string& type) {
  const std::string head = "event: " + type + "\ndata: ";
  FUZZ_CHECK(StartsWith(sse, head) && EndsWith(sse, "\n\n"), "event framing: %s", sse.c_str());
  std::string_view data = std::string_view(sse).substr(head.size(), sse.size() - head.size() - 2);
  FUZZ_CHECK(data.find_first_of("\r\n") == std::string_view::npos, "a line break inside the data: %s", sse.c_str());
  auto v = json::ParseWhole(data);
  FUZZ_CHECK(v.ok() && v.value().is_object(), "event data is not a JSON object: %s", sse.c_str());
  const Value* t = v.value().find("type");
  FUZZ_CHECK(t != nullptr && t->is_string() && t->as_string() == type, "event type lost: %s", sse.c_str());
  return std::move(v).value();
}

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = Split(fuzz::Text(data, size), std::string_view("\0", 1));
  parts.resize(std::max<size_t>(parts.size(), 5));
  const std::string& text = parts[0];

  std::vector<std::string> deltas = ai::splitDeltas(text);
  std::string joined;
  for (const std::string& d : deltas) {
    FUZZ_CHECK(!d.empty(), "an empty delta");
    if (ValidUTF8(text)) {
      FUZZ_CHECK(ValidUTF8(d) && chars(d) <= ai::kDeltaChars, "delta of %zu characters or broken: %s", chars(d),
                 d.c_str());
    }
    joined += d;
    ai::AgentEvent ev;
    ev.Type = "delta";
    ev.Delta = d;
    Value back = eventData(ai::EncodeAgentSSE(ev), ev.Type);
    const Value* got = back.find("delta");
    FUZZ_CHECK(got != nullptr && got->is_string() && got->as_string() == fuzz::AsRead(d), "delta changed in the event");
  }
  FUZZ_CHECK(joined == text, "the deltas do not make up the text");

  ai::AgentEvent step;
  step.Type = "step";
  step.Step.emplace();
  step.Step->Tool = parts[1];
  step.Step->Args = parts[2];
  step.Step->Summary = parts[3];
  step.Step->Error = text;
  step.Step->Result.emplace();
  step.Step->Result->Columns = {parts[1], parts[2]};
  if (auto row = json::ParseFirst(parts[4]); row.ok()) step.Step->Result->Rows.push_back(row.value());
  step.Step->Result->SQL = text;
  Value back = eventData(ai::EncodeAgentSSE(step), step.Type);
  const Value* s = back.find("step");
  FUZZ_CHECK(s != nullptr && s->find("summary") != nullptr && s->find("summary")->is_string() &&
                 s->find("summary")->as_string() == fuzz::AsRead(parts[3]),
             "step summary changed in the event");
  return 0;
}

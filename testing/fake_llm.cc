/*
 * Plays back a scripted list of model turns over HTTP, in the JSON shape of the one API the
 * instance was built for. For each request handle takes the next turn, checks the route and the
 * key, and sends either the turn's raw response or the body that ReplyBody builds from its text
 * and tool calls. The turn index selects the turn, forms the generated ids and is passed to the
 * OnReply callback. Script, RequireKey and OnReply change the shared state under mu_, and handle
 * copies what it needs under the same lock.
 */
#include "testing/fake_llm.h"

#include <string>
#include <utility>

#include "core/json.h"

namespace kelvra::testing {

namespace {

// An id given by the test wins. Otherwise turn and position form it, so the second call of the
// first turn is call_0_1 and a test can predict it.
std::string callID(const FakeToolCall& c, size_t turn, size_t i) {
  if (!c.id.empty()) return c.id;
  return "call_" + std::to_string(turn) + "_" + std::to_string(i);
}

std::string pathOf(FakeLLM::Protocol p) {
  switch (p) {
    case FakeLLM::Protocol::kChat:
      return "/v1/chat/completions";
    case FakeLLM::Protocol::kResponses:
      return "/v1/responses";
    case FakeLLM::Protocol::kAnthropic:
      return "/v1/messages";
  }
  return "";
}

}  // namespace

FakeHttpResponse FakeLLMError(FakeLLM::Protocol p, int status, const std::string& message) {
  FakeHttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  // Anthropic puts a type beside the error object, the OpenAI shapes have the error object alone.
  // The inner type differs too, but just for 401: authentication_error against
  // invalid_request_error.
  if (p == FakeLLM::Protocol::kAnthropic) {
    w.Key("type");
    w.String("error");
  }
  w.Key("error");
  w.BeginObject();
  w.Key("type");
  w.String(status == 401 ? (p == FakeLLM::Protocol::kAnthropic ? "authentication_error" : "invalid_request_error")
                         : "invalid_request_error");
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  r.body = std::move(out);
  return r;
}

// http_ is the last member, so the turns, the key and the callback exist before a request can
// reach handle.
FakeLLM::FakeLLM(Protocol p)
    : protocol_(p), http_([this](const FakeHttpRequest& r) { return handle(r); }) {}

FakeLLM::~FakeLLM() = default;

void FakeLLM::Script(std::vector<FakeTurn> turns) {
  std::lock_guard<std::mutex> l(mu_);
  turns_ = std::move(turns);
  // Numbering restarts at 0 with each script, but the requests recorded by http_ are not cleared
  // here. After a second Script, body(i) and turn i no longer belong together.
  next_ = 0;
}

void FakeLLM::RequireKey(std::string key) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty key turns the check in handle off.
  key_ = std::move(key);
}

void FakeLLM::OnReply(std::function<void(size_t)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_reply_ = std::move(fn);
}

std::string FakeLLM::base_url() const { return http_.url("/v1"); }

Value FakeLLM::body(size_t i) const {
  auto reqs = http_.requests();
  // An index past the end and a body that does not parse both give null; request_count tells them
  // apart.
  if (i >= reqs.size()) return Value();
  auto v = json::ParseWhole(reqs[i].body);
  return v.ok() ? v.value() : Value();
}

// Reads no state but the constant protocol_, so it needs no lock. Each case adds keys to the one
// outer object and must close whatever it opens, since the closing EndObject is shared.
std::string FakeLLM::ReplyBody(const FakeTurn& turn, size_t index) const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  switch (protocol_) {
    case Protocol::kChat: {
      w.Key("id");
      w.String("chatcmpl-" + std::to_string(index));
      w.Key("object");
      w.String("chat.completion");
      w.Key("choices");
      w.BeginArray();
      w.BeginObject();
      w.Key("index");
      w.Int(0);
      w.Key("finish_reason");
      w.String(turn.calls.empty() ? "stop" : "tool_calls");
      w.Key("message");
      w.BeginObject();
      w.Key("role");
      w.String("assistant");
      w.Key("content");
      // The content key is present either way; a turn without text carries null, not an empty
      // string.
      if (turn.text.empty()) w.Null(); else w.String(turn.text);
      if (!turn.calls.empty()) {
        w.Key("tool_calls");
        w.BeginArray();
        for (size_t i = 0; i < turn.calls.size(); ++i) {
          w.BeginObject();
          w.Key("id");
          w.String(callID(turn.calls[i], index, i));
          w.Key("type");
          w.String("function");
          w.Key("function");
          w.BeginObject();
          w.Key("name");
          w.String(turn.calls[i].name);
          w.Key("arguments");
          // Arguments travel as a string that contains JSON, so a test can also send text that
          // does not parse.
          w.String(turn.calls[i].arguments);
          w.EndObject();
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
      w.EndObject();
      w.EndArray();
      break;
    }
    case Protocol::kResponses: {
      w.Key("id");
      w.String("resp_" + std::to_string(index));
      w.Key("object");
      w.String("response");
      w.Key("status");
      w.String("completed");
      w.Key("output");
      w.BeginArray();
      // Text and calls are separate output items here: a text with two calls gives three items, an
      // empty turn an empty array.
      if (!turn.text.empty()) {
        w.BeginObject();
        w.Key("type");
        w.String("message");
        w.Key("id");
        w.String("msg_" + std::to_string(index));
        w.Key("role");
        w.String("assistant");
        w.Key("content");
        w.BeginArray();
        w.BeginObject();
        w.Key("type");
        w.String("output_text");
        w.Key("text");
        w.String(turn.text);
        w.EndObject();
        w.EndArray();
        w.EndObject();
      }
      for (size_t i = 0; i < turn.calls.size(); ++i) {
        w.BeginObject();
        w.Key("type");
        w.String("function_call");
        w.Key("id");
        // The item's own id is always generated, as fc_0_1 for the second call of turn 0, while
        // call_id follows an id set by the test.
        w.String("fc_" + std::to_string(index) + "_" + std::to_string(i));
        w.Key("call_id");
        w.String(callID(turn.calls[i], index, i));
        w.Key("name");
        w.String(turn.calls[i].name);
        w.Key("arguments");
        w.String(turn.calls[i].arguments);
        w.EndObject();
      }
      w.EndArray();
      break;
    }
    case Protocol::kAnthropic: {
      w.Key("id");
      w.String("msg_" + std::to_string(index));
      w.Key("type");
      w.String("message");
      w.Key("role");
      w.String("assistant");
      w.Key("content");
      w.BeginArray();
      if (!turn.text.empty()) {
        w.BeginObject();
        w.Key("type");
        w.String("text");
        w.Key("text");
        w.String(turn.text);
        w.EndObject();
      }
      for (size_t i = 0; i < turn.calls.size(); ++i) {
        w.BeginObject();
        w.Key("type");
        w.String("tool_use");
        w.Key("id");
        w.String(callID(turn.calls[i], index, i));
        w.Key("name");
        w.String(turn.calls[i].name);
        // This API carries the input as a JSON value instead of a string, so the text has to be
        // parsed first. If that fails the input key is left out, since a key without a value would
        // break the object.
        auto input = json::ParseWhole(turn.calls[i].arguments);
        if (input.ok()) {
          w.Key("input");
          w.Write(input.value());
        }
        w.EndObject();
      }
      w.EndArray();
      w.Key("stop_reason");
      w.String(turn.calls.empty() ? "end_turn" : "tool_use");
      break;
    }
  }
  w.EndObject();
  return out;
}

FakeHttpResponse FakeLLM::handle(const FakeHttpRequest& r) {
  FakeTurn turn;
  size_t index;
  std::function<void(size_t)> on_reply;
  std::string key;
  {
    std::lock_guard<std::mutex> l(mu_);
    key = key_;
    on_reply = on_reply_;
    // Each request uses up a turn, even one answered below with 404 or 401, so a script needs an
    // entry for those too. The count runs on past the end of the script.
    index = next_++;
    if (index < turns_.size()) {
      turn = turns_[index];
    } else {
      turn = FakeTurn::Text("script exhausted");
    }
  }
  // Route before key: a wrong path gives 404 whatever the credentials.
  if (r.method != "POST" || r.path != pathOf(protocol_)) {
    return FakeLLMError(protocol_, 404, "Invalid URL (" + r.method + " " + r.path + ")");
  }
  if (!key.empty()) {
    // For Anthropic the version header must be present as well, though any non-empty value will
    // do.
    bool ok = protocol_ == Protocol::kAnthropic
                  ? r.Header("x-api-key") == key && !r.Header("anthropic-version").empty()
                  : r.Header("Authorization") == "Bearer " + key;
    if (!ok) return FakeLLMError(protocol_, 401, "Incorrect API key provided");
  }
  FakeHttpResponse a;
  // A raw turn replaces just the built reply; the route and key checks above still apply to it.
  if (turn.raw) {
    a = *turn.raw;
  } else {
    a.headers = {{"Content-Type", "application/json"}};
    a.body = ReplyBody(turn, index);
  }
  // Runs on the copy, without mu_, so the callback may call Script or OnReply without deadlock,
  // and blocking in it holds back this reply. Requests refused above do not reach it.
  if (on_reply) on_reply(index);
  return a;
}

}  // namespace kelvra::testing

#include "ai/remote.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ai/config.h"
#include "ai/prompt.h"
#include "ai/remote_internal.h"
#include "ai/stub.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "httpstores/http_client.h"

#ifndef KELVRA_AI_DEFAULT_BASE_URL
#define KELVRA_AI_DEFAULT_BASE_URL "https://api.openai.com/v1"
#endif

namespace kelvra::ai {

namespace {

constexpr size_t kMaxReply = 4u << 20;  // bytes of a provider answer kept
constexpr std::chrono::seconds kRequestTimeout{120};

std::string trimTrailingSlashes(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Collects the answer, remembering that one came (so that a later failure is a
// read failure, not a transport one).
class replySink : public httpstores::BodySink {
 public:
  Status Begin(int status, const httpstores::HttpHeaders&) override {
    status_ = status;
    return Status();
  }
  Status Write(std::string_view data) override {
    if (body_.size() < kMaxReply) body_.append(data.substr(0, kMaxReply - body_.size()));
    return Status();
  }
  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

// The error shape every protocol shares: {"error": {"message"}, "message"}.
struct errorObject {
  std::string Message;
  template <typename V>
  static void describe(V& v) {
    v.field("message", &errorObject::Message);
  }
};

std::string messageOfErrorShape(std::string_view body) {
  auto parsed = json::ParseFirst(body);
  if (!parsed.ok()) return "";
  const Value& v = parsed.value();
  if (const Value* e = v.find("error"); e != nullptr && e->is_object()) {
    if (const Value* m = e->find("message"); m != nullptr && m->is_string() && !m->as_string().empty()) {
      return m->as_string();
    }
  }
  if (const Value* m = v.find("message"); m != nullptr && m->is_string()) return m->as_string();
  return "";
}

// Anthropic's answer: content blocks.
struct textBlock {
  std::string Type;
  std::string Text;
  template <typename V>
  static void describe(V& v) {
    v.field("type", &textBlock::Type);
    v.field("text", &textBlock::Text);
  }
};
struct anthropicText {
  std::vector<textBlock> Content;
  template <typename V>
  static void describe(V& v) {
    v.field("content", &anthropicText::Content);
  }
};

struct responsesPart {
  std::string Text;
  template <typename V>
  static void describe(V& v) {
    v.field("text", &responsesPart::Text);
  }
};
struct responsesItem {
  std::vector<responsesPart> Content;
  template <typename V>
  static void describe(V& v) {
    v.field("content", &responsesItem::Content);
  }
};
struct responsesText {
  std::string OutputText;
  std::vector<responsesItem> Output;
  template <typename V>
  static void describe(V& v) {
    v.field("output_text", &responsesText::OutputText);
    v.field("output", &responsesText::Output);
  }
};

struct chatChoice {
  Message Msg;
  template <typename V>
  static void describe(V& v) {
    v.field("message", &chatChoice::Msg);
  }
};
struct chatText {
  std::vector<chatChoice> Choices;
  std::optional<errorObject> Error;
  template <typename V>
  static void describe(V& v) {
    v.field("choices", &chatText::Choices);
    v.field("error", &chatText::Error);
  }
};

Status decodeFailure(int status) { return Status::Unavailable(Fmt("解析 AI 响应失败(HTTP %d)", {status})); }

}  // namespace

std::string_view defaultBaseURL() { return KELVRA_AI_DEFAULT_BASE_URL; }

Status validateEndpoint(std::string_view base_url, bool allow_http) {
  std::string url(TrimSpace(base_url));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  const Status invalid = Status::InvalidArgument("Base URL 格式无效");
  if (!h || url.empty() || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return invalid;
  }
  char* host = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || host[0] == '\0') {
    if (host != nullptr) curl_free(host);
    return invalid;
  }
  curl_free(host);
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return invalid;
  std::string s = ToLowerASCII(scheme);
  curl_free(scheme);
  if (s == "https") return Status();
  if (s == "http") {
    if (allow_http) return Status();
    return Status::InvalidArgument("非 HTTPS Base URL 已拒绝;本地/内网服务请在设置中开启「允许 HTTP」");
  }
  return Status::InvalidArgument("Base URL 仅支持 HTTP/HTTPS");
}

std::string endpoint(std::string_view base, std::string_view path) {
  std::string b = trimTrailingSlashes(base);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (EndsWith(b, "/" + std::string(path))) return b;
  return b + "/" + std::string(path);
}

std::string anthropicEndpoint(std::string_view base) {
  std::string b = trimTrailingSlashes(base);
  if (EndsWith(b, "/v1")) return endpoint(b, "messages");
  return endpoint(b, "v1/messages");
}

Status httpErrMessage(std::string_view body, int status) {
  if (status >= 200 && status <= 299) return Status();
  std::string msg = messageOfErrorShape(body);
  if (msg.empty()) msg = "未知错误";
  return Status::Unavailable(Fmt("AI 服务 HTTP %d: %s", {status, msg}));
}

Result<std::string> parseContent(std::string_view protocol, std::string_view body, int status) {
  KELVRA_RETURN_IF_ERROR(httpErrMessage(body, status));
  const Status noText = Status::Unavailable("AI 服务未返回文本内容");
  if (protocol == "anthropic") {
    anthropicText r;
    if (!json::Bind(body, &r).ok()) return decodeFailure(status);
    std::string text;
    for (const auto& b : r.Content) {
      if (b.Type == "text") text += b.Text;
    }
    if (text.empty()) return noText;
    return text;
  }
  if (protocol == "openai-responses") {
    responsesText r;
    if (!json::Bind(body, &r).ok()) return decodeFailure(status);
    if (!r.OutputText.empty()) return r.OutputText;
    std::string text;
    for (const auto& item : r.Output) {
      for (const auto& part : item.Content) text += part.Text;
    }
    if (text.empty()) return noText;
    return text;
  }
  chatText r;
  if (!json::Bind(body, &r).ok()) return decodeFailure(status);
  if (r.Error) return Status::Unavailable(Fmt("AI 服务返回错误: %s", {r.Error->Message}));
  if (r.Choices.empty()) return Status::Unavailable("AI 服务未返回候选结果");
  return std::string(TrimSpace(r.Choices[0].Msg.Content));
}

std::string completionBody(std::string_view protocol, const std::string& model, const std::vector<Message>& two) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("model");
  w.String(model);
  if (protocol == "anthropic") {
    w.Key("system");
    w.String(two[0].Content);
    w.Key("messages");
    w.BeginArray();
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.String(two[1].Content);
    w.EndObject();
    w.EndArray();
    w.Key("max_tokens");
    w.Int(2048);
    w.Key("temperature");
    w.Double(0.2);
  } else if (protocol == "openai-responses") {
    w.Key("instructions");
    w.String(two[0].Content);
    w.Key("input");
    w.String(two[1].Content);
    w.Key("max_output_tokens");
    w.Int(2048);
  } else {
    w.Key("messages");
    json::WriteField(w, two);
    w.Key("max_tokens");
    w.Int(2048);
    w.Key("temperature");
    w.Double(0.2);
  }
  w.EndObject();
  return out;
}

RemoteProvider::RemoteProvider(httpstores::HttpClient* http, std::string_view provider, std::string_view base_url,
                               std::string api_key, std::string_view model, std::string_view protocol,
                               std::string_view auth_style, bool allow_http)
    : protocol_([&] {
        std::string p(TrimSpace(protocol));
        if (!p.empty()) return p;
        return EqualFoldASCII(provider, "anthropic") ? std::string("anthropic") : std::string("openai-chat");
      }()),
      authStyle_([&] {
        std::string a(TrimSpace(auth_style));
        if (!a.empty()) return a;
        return protocol_ == "anthropic" ? std::string("x-api-key") : std::string("bearer");
      }()),
      baseURL_([&] {
        std::string b = trimTrailingSlashes(base_url);
        return b.empty() ? std::string(defaultBaseURL()) : b;
      }()),
      apiKey_(std::move(api_key)),
      model_([&] {
        std::string m(TrimSpace(model));
        return m.empty() ? std::string("gpt-4o-mini") : m;
      }()),
      allowHTTP_(allow_http),
      hc_(http) {}

std::string RemoteProvider::Name() const { return protocol_; }

Result<std::string> RemoteProvider::doJSON(Context& ctx, const std::string& url, std::string body,
                                           int* status) const {
  *status = 0;
  httpstores::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (authStyle_ == "none") {
    // no authentication header
  } else if (authStyle_ == "x-api-key") {
    req.headers.emplace_back("x-api-key", apiKey_);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    req.headers.emplace_back("Authorization", "Bearer " + apiKey_);
  }
  req.timeout = kRequestTimeout;
  req.connect_timeout = kRequestTimeout;
  req.max_body = kMaxReply;
  req.truncate_body = true;
  req.max_error_body = kMaxReply;
  if (hc_ == nullptr) return Status::Internal("AI 请求失败: no HTTP client");
  replySink sink;
  auto res = hc_->Send(ctx, req, &sink);
  if (!res.ok()) {
    if (sink.status() != 0) {
      *status = sink.status();
      return Wrapf(res.status(), "读取 AI 响应失败: %w", {res.status()});
    }
    return Wrapf(res.status(), "AI 请求失败: %w", {res.status()});
  }
  *status = res.value().status;
  return std::move(sink.body());
}

Result<ChatRes> RemoteProvider::Complete(Context& ctx, const ChatReq& req) {
  KELVRA_RETURN_IF_ERROR(validateEndpoint(baseURL_, allowHTTP_));
  std::string model(TrimSpace(req.Model));
  if (model.empty()) model = model_;
  std::vector<Message> two = BuildMessages(req);
  std::string url;
  if (protocol_ == "anthropic") {
    url = anthropicEndpoint(baseURL_);
  } else if (protocol_ == "openai-responses") {
    url = endpoint(baseURL_, "responses");
  } else {
    url = endpoint(baseURL_, "chat/completions");
  }
  int status = 0;
  KELVRA_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, url, completionBody(protocol_, model, two), &status));
  KELVRA_ASSIGN_OR_RETURN(std::string text, parseContent(protocol_, body, status));
  ChatRes out;
  out.SQL = extractSQL(text);
  out.Content = std::move(text);
  return out;
}

std::unique_ptr<RemoteProvider> NewRemoteProvider(httpstores::HttpClient* http, const Config& cfg) {
  return std::make_unique<RemoteProvider>(http, cfg.Provider, cfg.BaseURL, cfg.APIKey, cfg.Model, cfg.Protocol,
                                          cfg.AuthStyle, cfg.AllowInsecureHTTP);
}

std::unique_ptr<Provider> Default(const Environment& env) {
  Config cfg = LoadConfig(env);
  if (cfg.Provider.empty() || cfg.Provider == "stub") return NewStubProvider();
  if (cfg.APIKey.empty() && cfg.AuthStyle != "none") return NewStubProvider();
  return NewRemoteProvider(env.http, cfg);
}

Result<std::unique_ptr<ToolChat>> DefaultToolChat(const Environment& env) {
  Config cfg = LoadConfig(env);
  if (cfg.Provider.empty() || cfg.Provider == "stub") {
    return Status::InvalidArgument(
        "Agent 需要真实 LLM：请在设置中配置 DeepSeek / OpenAI / Anthropic 等（stub 仅支持 Ask 生成）");
  }
  if (cfg.APIKey.empty() && cfg.AuthStyle != "none") {
    return Status::InvalidArgument("Agent 需要 API Key：请在设置中填写后重试");
  }
  return std::unique_ptr<ToolChat>(NewRemoteProvider(env.http, cfg));
}

}  // namespace kelvra::ai

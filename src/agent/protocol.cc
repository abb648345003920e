#include "agent/protocol.h"

#include <chrono>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::agent {

std::vector<AgentSpec> DefaultRegistry() {
  std::vector<AgentSpec> r(3);
  r[0].DriverKey = "dameng";
  r[0].DriverClass = "dm.jdbc.driver.DmDriver";
  r[0].URLTemplate = "jdbc:dm://{{.Host}}:{{.Port}}";
  r[0].JarsDirEnv = "KELVRA_DAMENG_JARS";
  r[1].DriverKey = "mongodb";
  r[1].DriverClass = "com.mongodb.client.MongoClients";
  r[1].URLTemplate = "mongodb://{{.Host}}:{{.Port}}";
  r[1].JarsDirEnv = "KELVRA_MONGO_JARS";
  r[1].MainClass = "KelvMongoAgent";
  r[2].DriverKey = "zookeeper";
  r[2].DriverClass = "org.apache.zookeeper.ZooKeeper";
  r[2].URLTemplate = "{{.Host}}:{{.Port}}";
  r[2].JarsDirEnv = "KELVRA_ZK_JARS";
  r[2].MainClass = "KelvZkAgent";
  r[2].JVMArgs = {"-Dzookeeper.clientCnxnSocket=org.apache.zookeeper.ClientCnxnSocketNIO"};
  return r;
}

std::string mainClassOf(const AgentSpec& spec) {
  return spec.MainClass.empty() ? std::string(kJdbcAgentClass) : spec.MainClass;
}

size_t cappedBuffer::Write(std::string_view data) {
  MutexLock lock(&mu_);
  if (data.size() >= cap_) {
    buf_.assign(data.substr(data.size() - cap_));
  } else {
    buf_.append(data);
    if (buf_.size() > cap_) buf_.erase(0, buf_.size() - cap_);
  }
  return data.size();
}

std::string cappedBuffer::String() const {
  MutexLock lock(&mu_);
  return buf_;
}

std::string encodeRequest(uint64_t id, std::string_view op, const Value* args) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Key("op");
  w.String(op);
  w.Key("args");
  if (args == nullptr) {
    w.Null();
  } else {
    w.Write(*args);
  }
  w.EndObject();
  return out;
}

std::optional<Response> parseResponse(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  auto parsed = json::ParseFirst(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Response r;
  bool has_id = false;
  for (auto& [key, v] : parsed->as_object()) {
    // Keys match without regard to letter case, as the agent's JSON decoder
    // on the other side would; the last occurrence wins.
    if (json::KeyMatches(key, "id")) {
      if (v.kind() == Value::Kind::kUint) {
        r.id = v.as_uint();
      } else if (v.kind() == Value::Kind::kInt && v.as_int() >= 0) {
        r.id = static_cast<uint64_t>(v.as_int());
      } else if (!v.is_null()) {
        return std::nullopt;
      }
      has_id = true;
    } else if (json::KeyMatches(key, "ok")) {
      if (v.kind() == Value::Kind::kBool) {
        r.ok = v.as_bool();
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    } else if (json::KeyMatches(key, "result")) {
      r.result = std::move(v);
    } else if (json::KeyMatches(key, "error")) {
      if (v.is_string()) {
        r.error = std::move(v.as_string());
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    }
  }
  if (!has_id) return std::nullopt;
  return r;
}

Result<std::string> renderAgentURL(const AgentSpec& spec, const db::ConnReq& req) {
  std::string url = ReplaceAll(spec.URLTemplate, "{{.Host}}", req.Host);
  url = ReplaceAll(url, "{{.Port}}", std::to_string(req.Port));
  url = ReplaceAll(url, "{{.Database}}", req.Database);
  if (req.Host.empty()) return Status::InvalidArgument(Fmt("%s 需要主机地址", {spec.DriverKey}));
  if (req.Port == 0) return Status::InvalidArgument(Fmt("%s 需要端口", {spec.DriverKey}));
  return url;
}

int64_t agentTimeoutSec(const Context& ctx, int64_t dflt) {
  if (!ctx.HasDeadline()) return dflt;
  auto left = ctx.deadline() - Context::Clock::now();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();  // truncates toward zero
  if (left.count() <= 0) return dflt;
  if (secs >= 0 && secs <= 3598) return secs + 1;
  return dflt;
}

Status decodeFailure(const Status& why) { return Wrapf(why, "解析 agent 响应失败: %w", {why}); }

}  // namespace kelvra::agent

/*
 * Turns a connection request into a Redis client and decides who closes it. The mode is settled
 * first and selects which request fields give the addresses; options are then filled in and passed
 * to NewClient. redisClientFor adds ownership: without a session the handle owns a new client and
 * perhaps a tunnel, with one it borrows the client the session holds for that database index. The
 * remaining functions check the connection with PING, create time-limited contexts and turn
 * failures into text for the user.
 */
#include "redis/open.h"

#include <charconv>
#include <unordered_set>

#include "core/format.h"
#include "core/strings.h"
#include "db/service.h"
#include "db/ssh_tunnel.h"
#include "db/tls.h"

namespace kelvra::redis {
namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::string_view kTunnelStandaloneOnly =
    "SSH 隧道只支持单机模式的 Redis：Sentinel 和 Cluster 模式会直接连接各节点，请关闭 SSH 隧道或改用单机模式";
constexpr std::string_view kClusterNoNodes = "Cluster 模式请填写至少一个种子节点（host:port）";
constexpr std::string_view kSentinelNoNodes = "Sentinel 模式请填写至少一个 Sentinel 节点（host:port）";
constexpr std::string_view kSentinelNoMaster = "Sentinel 模式请填写主节点名 masterName";
constexpr std::string_view kClusterRefused =
    "Redis 集群节点拒绝连接：%w；请确认节点已启动，种子地址及 cluster-announce-ip/port "
    "均能从当前电脑访问；远程集群返回 127.0.0.1 时需修正节点公布地址";

// The session's resource for one database index.
class SessionClient : public db::SessionResource {
 public:
  explicit SessionClient(std::shared_ptr<Client> c) : client(std::move(c)) {}
  void Close() override { client->Close(); }
  const std::shared_ptr<Client> client;
};

void applyCommon(ClientOptions* o, const db::ConnReq& req) {
  o->user = req.User;
  o->password = req.Password;
  // These limits apply to single network steps; the time limit of a whole operation comes from its
  // context.
  o->dial_timeout = std::chrono::milliseconds(5000);
  o->read_timeout = std::chrono::milliseconds(10000);
  o->write_timeout = std::chrono::milliseconds(10000);
}

Status applyTLS(ClientOptions* o, const db::ConnReq& req) {
  // Leaves the options without a TLS configuration, which is how a plain connection is expressed.
  if (db::EffectiveSSLMode(req) == "disable") return Status();
  // An empty host is 127.0.0.1, and so the name to verify.
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<db::TlsConfig> tls, db::tlsConfigFrom(db::withDefaultHost(req, kDefaultHost)));
  o->tls = std::move(tls);
  return Status();
}

}  // namespace

std::vector<std::string> parseRedisAddrs(std::string_view text) {
  std::vector<std::string> out;
  std::string s(TrimSpace(text));
  if (s.empty()) return out;
  s = ReplaceAll(s, "\r\n", "\n");
  s = ReplaceAll(s, "\r", "\n");
  // With separators turned into spaces, one white-space split does the rest: "a:1, b:2;a:1" gives
  // a:1 and b:2.
  for (char& c : s) {
    if (c == ',' || c == ';' || c == '\n') c = ' ';
  }
  std::unordered_set<std::string> seen;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    // White space is measured by length because one such character may take several bytes.
    if (IsSpaceAt(std::string_view(s).substr(i), &len)) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !IsSpaceAt(std::string_view(s).substr(i), &len)) ++i;
    std::string piece(TrimSpace(std::string_view(s).substr(start, i - start)));
    if (!piece.empty() && seen.insert(piece).second) out.push_back(piece);
  }
  return out;
}

std::string normalizeRedisMode(const db::ConnReq& req) {
  std::string mode = ToLowerASCII(TrimSpace(req.RedisMode));
  if (!mode.empty()) return mode;
  // Duplicates are already dropped, so the same address written twice still means standalone. An
  // explicit mode is returned above without checking its value.
  return parseRedisAddrs(req.RedisNodes).size() >= 2 ? "cluster" : "standalone";
}

int redisDBIndex(const db::ConnReq& req) {
  const std::string& s = req.Database;
  int v = 0;
  std::string_view digits = s;
  // from_chars accepts no plus sign, so "+3" is stripped to "3" first. Trailing text, as in "3x",
  // and a number too large for int both give 0.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

int64_t ttlSeconds(const Result<Reply>& r) {
  // A failed query shares -2 with the server's own answer for a missing key, so callers cannot
  // tell the two apart.
  if (!r.ok() || r.value().kind != Reply::Kind::kInt) return -2;
  return r.value().integer;
}

Result<ClientOptions> redisStandaloneOpts(const db::ConnReq& req) {
  ClientOptions o;
  o.mode = Mode::kStandalone;
  // Only Host and Port count here; an address in RedisNodes is not used in standalone mode.
  std::string host = req.Host.empty() ? std::string(kDefaultHost) : req.Host;
  int64_t port = req.Port == 0 ? kDefaultPort : req.Port;
  o.addrs = {Fmt("%s:%d", {host, port})};
  applyCommon(&o, req);
  o.db = redisDBIndex(req);
  KELVRA_RETURN_IF_ERROR(applyTLS(&o, req));
  return o;
}

Result<std::shared_ptr<Client>> openRedis(const db::ConnReq& req) {
  std::string mode = normalizeRedisMode(req);
  ClientOptions o;
  if (mode == "cluster") {
    o.addrs = parseRedisAddrs(req.RedisNodes);
    if (o.addrs.empty()) return Status::InvalidArgument(std::string(kClusterNoNodes));
    o.mode = Mode::kCluster;
    // The database index is not passed on for a cluster, unlike the other two modes.
    applyCommon(&o, req);
  } else if (mode == "sentinel") {
    o.addrs = parseRedisAddrs(req.RedisNodes);
    if (o.addrs.empty()) return Status::InvalidArgument(std::string(kSentinelNoNodes));
    o.master_name = std::string(TrimSpace(req.MasterName));
    if (o.master_name.empty()) return Status::InvalidArgument(std::string(kSentinelNoMaster));
    o.mode = Mode::kSentinel;
    o.sentinel_password = req.SentinelPassword;
    o.db = redisDBIndex(req);
    applyCommon(&o, req);
  } else {
    // Any other mode text lands here and is treated as standalone. These options already include
    // TLS, hence the early return past the shared step below.
    KELVRA_ASSIGN_OR_RETURN(o, redisStandaloneOpts(req));
    return NewClient(std::move(o));
  }
  KELVRA_RETURN_IF_ERROR(applyTLS(&o, req));
  return NewClient(std::move(o));
}

ClientHandle::~ClientHandle() {
  // The client goes first because its connections run through the tunnel. A handle that was moved
  // from holds neither and does nothing here.
  if (owned_ && client_) client_->Close();
  if (tunnel_) tunnel_->Close();
}

Status admitRedisTunnel(const db::ConnReq& req) {
  if (!req.SSHEnabled) return Status();
  const std::string mode = normalizeRedisMode(req);
  // Unknown mode texts pass, in line with openRedis, which opens them as standalone.
  if (mode != "cluster" && mode != "sentinel") return Status();
  return Status::InvalidArgument(std::string(kTunnelStandaloneOnly));
}

Result<ClientHandle> redisClientFor(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  if (req.SessionID.empty()) {
    if (!req.SSHEnabled) {
      KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, openRedis(req));
      return ClientHandle(std::move(c), true);
    }
    // Checked before the tunnel is built, so a refused mode costs no SSH connection.
    KELVRA_RETURN_IF_ERROR(admitRedisTunnel(req));
    KELVRA_ASSIGN_OR_RETURN(db::TunnelAndReq t, db::ApplySSHTunnel(ctx, db::withTunnelPort(req, kDefaultPort), svc.ssh));
    std::shared_ptr<db::SSHTunnel> tunnel = std::move(t.tunnel);
    // A client that does not open leaves the tunnel to close with `tunnel`.
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, openRedis(t.req));
    return ClientHandle(std::move(c), true, std::move(tunnel));
  }
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<db::Session> s, svc.sessions.GetSession(req.SessionID));
  // Normalising the index lets "", "0" and "+0" share one client in the session.
  int index = redisDBIndex(req);
  // Opened under the session's lock: one client per index, never two.
  db::ResourceRules rules;
  rules.open_under_lock = true;
  auto opener = [index](const db::ConnReq& stored) -> Result<std::shared_ptr<db::SessionResource>> {
    db::ConnReq r = db::connectionOf(stored);
    // The stored settings name the database the session was opened with; this request's index
    // replaces it, so the client matches the key it is filed under.
    r.Database = std::to_string(index);
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, openRedis(r));
    return std::shared_ptr<db::SessionResource>(std::make_shared<SessionClient>(std::move(c)));
  };
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<SessionClient> sc,
                          s->ResourceAs<SessionClient>({"redis", std::to_string(index)}, rules, opener));
  // Not owned, so the handle's destructor leaves the client open for the session's later requests.
  return ClientHandle(sc->client, false);
}

std::shared_ptr<Context> reqCtxRedis(Context& parent, std::chrono::milliseconds limit) {
  return Context::Child(parent.shared_from_this(), limit);
}

Status testRedis(const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, openRedis(req));
  // The context has no caller as parent, so only the time limit ends the test.
  auto ctx = Context::Child(Context::Background(), kTestLimit);
  auto r = c->Do(*ctx, Command{"PING"});
  // An error reply, such as a demand for a password, arrives as a successful call and has to be
  // turned into a failure here.
  Status st = r.ok() ? (r.value().is_error() ? Status::Unavailable(r.value().str) : Status()) : r.status();
  st = redisConnectionError(st, req);
  c->Close();
  ctx->Cancel();
  return st;
}

Status redisConnectionError(const Status& err, const db::ConnReq& req) {
  if (err.ok()) return err;
  // The refusal is recognised by its message text. The mode is the normalised one, so a request
  // with two addresses and no mode also gets the hint.
  if (normalizeRedisMode(req) == "cluster" && Contains(err.message(), "connection refused")) {
    return Wrapf(err, kClusterRefused, {err});
  }
  return err;
}

std::string redisErrMsg(const Status& err) {
  if (err.ok()) return "";
  if (err.code() == Code::kCancelled) return "已取消";
  // Tested before the text search, so a deadline whose message mentions a cancelled context is not
  // reported as cancelled.
  if (err.code() == Code::kDeadlineExceeded) return err.message();
  // Catches a cancellation that arrives under another code and shows only in its text.
  if (Contains(err.message(), "context canceled")) return "已取消";
  return err.message();
}

}  // namespace kelvra::redis

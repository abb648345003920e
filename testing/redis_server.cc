#include "testing/redis_server.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/certs.h"

namespace kelvra::testing {
namespace {

std::string trimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string cli(int port, const std::string& password, const std::string& args, bool cluster = false) {
  std::string out;
  RunShell("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + (cluster ? " -c" : "") + " -a " + password +
               " --no-auth-warning " + args + " 2>&1",
           &out);
  return trimNewline(out);
}

bool ready(int port, const std::string& password) {
  return PortOpen(port) && cli(port, password, "ping") == "PONG";
}

// Starts redis-server on `conf_path`, written by `conf_for` with `n` ports
// picked free, until the started process answers PING on the first and holds
// every one of them itself: another test's server may take a port between
// its pick and the bind (and would answer with the same password). Fills
// `ports`; false after a few tries.
bool startOwn(Subprocess* proc, const std::string& conf_path, size_t n,
              const std::function<std::string(const std::vector<int>&)>& conf_for, const std::string& password,
              std::vector<int>* ports) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ports->clear();
    while (ports->size() < n) {
      int p = FreePort();
      if (std::find(ports->begin(), ports->end(), p) == ports->end()) ports->push_back(p);
    }
    WriteTextFile(conf_path, conf_for(*ports));
    Subprocess started;
    if (!started.Start({"redis-server", conf_path})) return false;
    const pid_t pid = started.pid();
    auto own = [&] {
      for (int p : *ports) {
        if (!ListensOn(pid, p)) return false;
      }
      return true;
    };
    bool up = WaitUntil([&] { return !started.Running() || (ready(ports->front(), password) && own()); });
    if (up && started.Running()) {
      *proc = std::move(started);
      return true;
    }
    started.Stop();
  }
  return false;
}

}  // namespace

RedisServer::~RedisServer() {
  proc_.Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::unique_ptr<RedisServer> RedisServer::Start(Unavailable* why, bool tls) {
  if (!HaveProgram("redis-server") || !HaveProgram("redis-cli")) {
    *why = {"redis-server or redis-cli is not installed", true};
    return nullptr;
  }
  std::unique_ptr<RedisServer> s(new RedisServer());
  if (tls) {
    s->certs_ = GetTestCerts(why);
    if (s->certs_ == nullptr) return nullptr;
  }
  s->dir_ = MakeTempDir("kelvra-redis");
  auto conf_for = [&](const std::vector<int>& ports) {
    std::string conf = "bind 127.0.0.1\nport " + std::to_string(ports[0]) + "\n";
    if (tls) {
      conf += "tls-port " + std::to_string(ports[1]) + "\ntls-cert-file " + s->certs_->server_crt +
              "\ntls-key-file " + s->certs_->server_key + "\ntls-ca-cert-file " + s->certs_->ca_crt +
              "\ntls-auth-clients no\n";
    }
    conf += "dir " + s->dir_ +
            "\ndaemonize no\nsave \"\"\nappendonly no\nrequirepass rootpw\n"
            "user kuser on >kpass ~* &* +@all -flushall -flushdb\n"
            "user kro on >ropass ~app:* resetchannels +@read +ping +info\n"
            "logfile " + s->dir_ + "/log\n";
    return conf;
  };
  std::vector<int> ports;
  if (!startOwn(&s->proc_, s->dir_ + "/redis.conf", tls ? 2 : 1, conf_for, "rootpw", &ports)) {
    *why = {"redis-server did not answer PING on ports of its own: " + ReadTextFile(s->dir_ + "/log")};
    return nullptr;
  }
  s->port_ = ports[0];
  if (tls) s->tls_port_ = ports[1];
  return s;
}

std::string RedisServer::Cli(const std::string& args) const { return cli(port_, "rootpw", args); }

RedisCluster::~RedisCluster() {
  for (auto& p : procs_) p.Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::unique_ptr<RedisCluster> RedisCluster::Start(Unavailable* why) {
  if (!HaveProgram("redis-server") || !HaveProgram("redis-cli")) {
    *why = {"redis-server or redis-cli is not installed", true};
    return nullptr;
  }
  std::unique_ptr<RedisCluster> c(new RedisCluster());
  c->dir_ = MakeTempDir("kelvra-redis-cluster");
  std::string create = "redis-cli -a clpw --no-auth-warning --cluster create";
  for (int n = 0; n < 3; ++n) {
    std::string d = c->dir_ + "/n" + std::to_string(n);
    RunShell("mkdir -p " + d);
    auto conf_for = [&d](const std::vector<int>& ports) {
      return "bind 127.0.0.1\nport " + std::to_string(ports[0]) + "\ncluster-enabled yes\ncluster-port " +
             std::to_string(ports[1]) + "\ncluster-config-file " + d + "/nodes.conf\n" +
             "cluster-node-timeout 3000\ncluster-announce-ip 127.0.0.1\n" + "requirepass clpw\nmasterauth clpw\ndir " +
             d + "\nsave \"\"\nappendonly no\nlogfile " + d + "/log\n";
    };
    Subprocess p;
    std::vector<int> ports;
    if (!startOwn(&p, d + "/redis.conf", 2, conf_for, "clpw", &ports)) {
      *why = {"a cluster node did not answer PING on ports of its own"};
      return nullptr;
    }
    c->procs_.push_back(std::move(p));
    c->ports_.push_back(ports[0]);
    create += " 127.0.0.1:" + std::to_string(ports[0]);
  }
  std::string out;
  if (RunShell(create + " --cluster-replicas 0 --cluster-yes 2>&1", &out) != 0) {
    *why = {"redis-cli --cluster create failed: " + out};
    return nullptr;
  }
  for (int port : c->ports_) {
    bool ok = WaitUntil([port] {
      return cli(port, "clpw", "cluster info").find("cluster_state:ok") != std::string::npos;
    });
    if (!ok) {
      *why = {"the cluster did not reach cluster_state:ok"};
      return nullptr;
    }
  }
  return c;
}

std::string RedisCluster::Seeds() const {
  std::string s;
  for (int p : ports_) s += (s.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
  return s;
}

std::string RedisCluster::Cli(const std::string& args) const { return cli(ports_[0], "clpw", args, true); }

bool RedisCluster::KillNodeUntilFailed(size_t i, std::chrono::milliseconds timeout) {
  if (i >= procs_.size()) return false;
  ::kill(procs_[i].pid(), SIGKILL);
  procs_[i].Stop();  // reaps it
  const int witness = ports_[(i + 1) % ports_.size()];
  const std::string self = "127.0.0.1:" + std::to_string(ports_[i]) + "@";
  return WaitUntil(
      [&] {
        // CLUSTER NODES: "<id> <ip:port@bus> <flags> ..."; "fail" (not the
        // suspicion "fail?") once a majority of masters agreed.
        std::string nodes = cli(witness, "clpw", "cluster nodes");
        size_t at = nodes.find(self);
        if (at == std::string::npos) return false;
        size_t flags = nodes.find(' ', at);
        size_t end = flags == std::string::npos ? flags : nodes.find(' ', flags + 1);
        if (end == std::string::npos) return false;
        std::string f = nodes.substr(flags + 1, end - flags - 1);
        return ("," + f + ",").find(",fail,") != std::string::npos;
      },
      timeout);
}

RedisSentinel::~RedisSentinel() {
  proc_.Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::unique_ptr<RedisSentinel> RedisSentinel::Start(Unavailable* why) {
  if (!HaveProgram("redis-sentinel")) {
    *why = {"redis-sentinel is not installed", true};
    return nullptr;
  }
  std::unique_ptr<RedisSentinel> s(new RedisSentinel());
  s->master_ = RedisServer::Start(why);
  if (!s->master_) return nullptr;
  s->dir_ = MakeTempDir("kelvra-redis-sentinel");
  s->port_ = FreePort();
  WriteTextFile(s->dir_ + "/sentinel.conf",
                "bind 127.0.0.1\nport " + std::to_string(s->port_) + "\ndir " + s->dir_ + "\nlogfile " + s->dir_ +
                    "/log\nrequirepass sentpw\nsentinel monitor mymaster 127.0.0.1 " +
                    std::to_string(s->master_->port()) +
                    " 1\nsentinel auth-pass mymaster rootpw\nsentinel down-after-milliseconds mymaster 5000\n");
  if (!s->proc_.Start({"redis-sentinel", s->dir_ + "/sentinel.conf"})) {
    *why = {"redis-sentinel did not start"};
    return nullptr;
  }
  int port = s->port_;
  bool ok = WaitUntil([port] {
    return PortOpen(port) &&
           cli(port, "sentpw", "sentinel get-master-addr-by-name mymaster").find("127.0.0.1") != std::string::npos;
  });
  if (!ok) {
    *why = {"redis-sentinel did not report its master"};
    return nullptr;
  }
  return s;
}

}  // namespace kelvra::testing

#pragma once

// Redis servers for tests, each in its own directory under /tmp on random
// loopback ports, stopped by their destructors:
//   RedisServer    standalone; password "rootpw" for the default user, ACL
//                  users kuser/kpass (everything but FLUSHALL/FLUSHDB) and
//                  kro/ropass (read-only on app:*); optionally a TLS port with
//                  the test certificates (client certificates not required).
//   RedisCluster   three masters (password "clpw"), slots spread by
//                  redis-cli --cluster create, explicit bus ports.
//   RedisSentinel  a master (as RedisServer) watched by one sentinel with
//                  password "sentpw" under the master name "mymaster".
// Start returns nullptr and a reason when the programs are missing (the tests
// skip) or the server does not come up (the tests fail).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace kelvra::testing {

struct TestCerts;

class RedisServer {
 public:
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  static std::unique_ptr<RedisServer> Start(Unavailable* why, bool tls = false);

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }  // 0 without TLS
  const TestCerts* certs() const { return certs_; }
  // redis-cli as the default user; returns its output with the last line
  // break removed.
  std::string Cli(const std::string& args) const;
  // Kills the server (SIGKILL: its clients' connections drop at once) and
  // starts it again on the same ports, empty; false when it does not answer.
  bool KillAndRestart();

 private:
  RedisServer() = default;
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  const TestCerts* certs_ = nullptr;
  Subprocess proc_;
};

class RedisCluster {
 public:
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  static std::unique_ptr<RedisCluster> Start(Unavailable* why);

  const std::vector<int>& ports() const { return ports_; }
  // "127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3"
  std::string Seeds() const;
  // redis-cli -c (following redirects) against the first node.
  std::string Cli(const std::string& args) const;
  // Kills node i (SIGKILL, so it answers nothing from then on) and waits until
  // another node's view marks it failed (after cluster-node-timeout, 3 s).
  // False when the cluster does not mark it within `timeout`.
  bool KillNodeUntilFailed(size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Kills node i (SIGKILL; also when it is frozen) without waiting for the
  // cluster to notice.
  void KillNode(size_t i);
  // Stops node i until the guard goes: connections stay open, nothing answers.
  Frozen FreezeNode(size_t i) { return Frozen({procs_.at(i).pid()}); }

 private:
  RedisCluster() = default;
  std::string dir_;
  std::vector<int> ports_;
  std::vector<Subprocess> procs_;
};

class RedisSentinel {
 public:
  ~RedisSentinel();
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  static std::unique_ptr<RedisSentinel> Start(Unavailable* why);

  const RedisServer& master() const { return *master_; }
  int sentinel_port() const { return port_; }

 private:
  RedisSentinel() = default;
  std::unique_ptr<RedisServer> master_;
  std::string dir_;
  int port_ = 0;
  Subprocess proc_;
};

}  // namespace kelvra::testing

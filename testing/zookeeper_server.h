#pragma once

// A ZooKeeper server for tests (Debian's zookeeper package on the JDK): its
// own data directory under /tmp, a random loopback port, the AdminServer off,
// and the four-letter words ruok/srvr/stat/mntr. Ready once it answers "imok".
// Tests skip when java or the ZooKeeper jars are missing.

#include <memory>
#include <string>

#include "testing/process.h"

namespace kelvra::testing {

class ZooKeeperServer {
 public:
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  static std::unique_ptr<ZooKeeperServer> Start(Unavailable* why);
  // One server shared by the whole test binary.
  static ZooKeeperServer* Shared(Unavailable* why);

  int port() const { return port_; }
  // Stops the server until the guard goes: connections stay open, nothing answers.
  Frozen Freeze() const { return Frozen::Tree(proc_.pid()); }

 private:
  ZooKeeperServer() = default;
  std::string dir_;
  int port_ = 0;
  Subprocess proc_;
};

}  // namespace kelvra::testing

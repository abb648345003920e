/*
 * Runs a real ZooKeeper process for tests. Start writes a config into a fresh temporary directory,
 * launches the JVM on it and polls the port with ruok until the server answers, handing out the
 * object only then; on failure it fills why and returns null. The destructor stops the process and
 * removes the directory.
 */
#include "testing/zookeeper_server.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace kelvra::testing {
namespace {

constexpr const char* kZkJar = "/usr/share/java/zookeeper.jar";
constexpr const char* kNopLogger = "/usr/share/java/slf4j-nop.jar";

// The server's answer to the four-letter word "ruok".
std::string ruok(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // A server still starting may take the connection and say nothing: give up
  // on this try after a while, the caller asks again.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string out;
  if (::write(fd, "ruok", 4) == 4) {
    char buf[16];
    // Reading goes on until the peer closes, an error or the time limit; what came by then is
    // returned, and Start compares it whole with imok.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& p) { return ::access(p.c_str(), R_OK) == 0; }

}  // namespace

ZooKeeperServer::~ZooKeeperServer() {
  // The process has its data and log under dir_, so it is stopped before the tree is removed.
  proc_.Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}


std::unique_ptr<ZooKeeperServer> ZooKeeperServer::Start(Unavailable* why) {
  if (!HaveProgram("java") || !fileExists(kZkJar)) {
    *why = {"java or the ZooKeeper jars (zookeeper) are not installed", true};
    return nullptr;
  }
  std::unique_ptr<ZooKeeperServer> s(new ZooKeeperServer());
  s->dir_ = MakeTempDir("kelvra-zk");
  s->port_ = FreePort();
  // ruok has to be on the whitelist, since the readiness check below depends on its answer.
  WriteTextFile(s->dir_ + "/zoo.cfg", "tickTime=2000\ndataDir=" + s->dir_ + "/data\nclientPort=" +
                                          std::to_string(s->port_) +
                                          "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
                                          "4lw.commands.whitelist=ruok,srvr,stat,mntr\n");
  std::string cp = std::string(kZkJar) + (fileExists(kNopLogger) ? std::string(":") + kNopLogger : "");
  if (!s->proc_.Start({"java", "-Xmx256m", "-cp", cp, "org.apache.zookeeper.server.ZooKeeperServerMain",
                       s->dir_ + "/zoo.cfg"},
                      s->dir_ + "/log")) {
    *why = {"the ZooKeeper server did not start"};
    return nullptr;
  }
  int port = s->port_;
  // On a timeout the log goes into the message before the return destroys s, whose destructor
  // removes the directory holding it.
  if (!WaitUntil([port] { return ruok(port) == "imok"; }, std::chrono::seconds(30))) {
    *why = {"ZooKeeper did not answer ruok: " + ReadTextFile(s->dir_ + "/log")};
    return nullptr;
  }
  return s;
}

ZooKeeperServer* ZooKeeperServer::Shared(Unavailable* why) { return SharedInstance<ZooKeeperServer>(why); }

}  // namespace kelvra::testing

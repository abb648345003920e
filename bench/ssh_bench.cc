// SSH tunnel throughput and latency against the OpenSSH client's own local
// forward (ssh -L), both through the same sshd on loopback in the same run:
//   - 100 MB streamed from a loopback server through each forward;
//   - 1-byte round trips, and SELECT 1 round trips on PostgreSQL when it is
//     installed, directly and through each forward.
// Prints MB/s and microseconds per round trip, and the ratios against ssh -L.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <postgresql/libpq-fe.h>

#include "core/context.h"
#include "db/ssh_tunnel.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/sshd_server.h"
#include "testing/tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kStreamBytes = 100u << 20;

// A loopback connection without Nagle's delay (round trips are measured).
int connectLoopback(int port) {
  int fd = kelvra::testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The source server's side of one connection: one that sends 'S' gets
// kStreamBytes; one that sends 'P' gets every following byte echoed (round
// trips).
void serveSource(int c) {
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char mode = 0;
  if (::recv(c, &mode, 1, MSG_WAITALL) != 1) return;
  if (mode == 'S') {
    std::string chunk(1 << 20, 'k');
    size_t left = kStreamBytes;
    while (left > 0) {
      ssize_t w = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (w <= 0) break;
      left -= static_cast<size_t>(w);
    }
  } else {
    char b;
    while (::recv(c, &b, 1, 0) == 1 && ::send(c, &b, 1, MSG_NOSIGNAL) == 1) {
    }
  }
  ::shutdown(c, SHUT_RDWR);
}

// MB/s of one 100 MB stream through the port.
double streamOnce(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  auto t0 = Clock::now();
  char m = 'S';
  ::send(fd, &m, 1, 0);
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  while (got < kStreamBytes) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (got != kStreamBytes) return 0;
  return static_cast<double>(kStreamBytes) / (1 << 20) / s;
}

// Microseconds per 1-byte round trip (median of 5 runs of 1000).
double pingPong(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  char m = 'P';
  ::send(fd, &m, 1, 0);
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      char b = 'x';
      if (::send(fd, &b, 1, 0) != 1 || ::recv(fd, &b, 1, MSG_WAITALL) != 1) {
        ::close(fd);
        return 0;
      }
    }
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 1000);
  }
  ::close(fd);
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

// Microseconds per SELECT 1 on one connection (median of 5 runs of 300).
double selectOne(const std::string& host, int port, const kelvra::testing::PostgresServer& pg) {
  std::string conninfo = "host=" + host + " hostaddr=127.0.0.1 port=" + std::to_string(port) +
                         " user=kscram password=scrampw dbname=kdb sslmode=verify-full sslrootcert=" +
                         pg.certs().ca_crt + " connect_timeout=10";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "postgres: %s", PQerrorMessage(c));
    PQfinish(c);
    return 0;
  }
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 300; ++i) PQclear(PQexec(c, "SELECT 1"));
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 300);
  }
  PQfinish(c);
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

// `ssh -N -L` from the OpenSSH client to target_port; nullptr when it did not come up.
std::unique_ptr<kelvra::testing::Subprocess> sshL(const kelvra::testing::SshdServer& sshd, int target_port,
                                                   int* local_port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *local_port = kelvra::testing::FreePort();
    auto p = std::make_unique<kelvra::testing::Subprocess>();
    std::vector<std::string> argv = {"ssh", "-v", "-F", "/dev/null", "-N", "-p", std::to_string(sshd.port()),
                                     "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                                     "-o", "UserKnownHostsFile=" + sshd.known_hosts(),
                                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                                     "-o", "IdentitiesOnly=yes", "-i", sshd.KeyPath("ed25519"),
                                     "-L", "127.0.0.1:" + std::to_string(*local_port) + ":127.0.0.1:" +
                                               std::to_string(target_port),
                                     std::string(kelvra::testing::SshdServer::kUser) + "@127.0.0.1"};
    const std::string log = sshd.dir() + "/ssh-client-" + std::to_string(*local_port) + ".log";
    if (!p->Start(argv, log)) continue;
    // The port may answer for another process that took it first: wait for
    // the client to say that it listens there itself.
    const std::string listening = "Local connections to 127.0.0.1:" + std::to_string(*local_port) + " forwarded";
    if (kelvra::testing::WaitUntil(
            [&] { return kelvra::testing::ReadTextFile(log).find(listening) != std::string::npos || !p->Running(); },
            std::chrono::seconds(15)) &&
        p->Running() && kelvra::testing::PortOpen(*local_port)) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

int main() {
  kelvra::testing::Unavailable why;
  auto sshd = kelvra::testing::SshdServer::Start(&why);
  if (!sshd) {
    std::printf("ssh_bench: skipped: %s\n", why.why.c_str());
    return 0;
  }
  kelvra::testing::TcpServer src(serveSource);
  kelvra::db::ConnReq req;
  req.Driver = "postgres";
  req.Host = "127.0.0.1";
  req.Port = src.port();
  req.SSHEnabled = true;
  req.SSHHost = "127.0.0.1";
  req.SSHPort = sshd->port();
  req.SSHUser = kelvra::testing::SshdServer::kUser;
  req.SSHAuth = "key";
  req.SSHPrivateKey = sshd->KeyPath("ed25519");
  kelvra::db::SSHSettings settings{sshd->dir(), sshd->known_hosts()};
  auto ctx = kelvra::Context::Background();
  auto tunnel = kelvra::db::StartLocalForward(*ctx, req, settings);
  if (!tunnel.ok()) {
    std::printf("ssh_bench: tunnel failed: %s\n", tunnel.status().message().c_str());
    return 1;
  }
  int ssh_port = 0;
  auto ssh = sshL(*sshd, src.port(), &ssh_port);
  if (!ssh) {
    std::printf("ssh_bench: ssh -L did not start\n");
    return 1;
  }
  const int ours = (*tunnel)->LocalPort();

  // Alternate the two forwards so that machine noise hits both alike; keep the best run of each.
  double best_ours = 0, best_ssh = 0, best_direct = 0;
  for (int i = 0; i < 5; ++i) {
    best_direct = std::max(best_direct, streamOnce(src.port()));
    best_ours = std::max(best_ours, streamOnce(ours));
    best_ssh = std::max(best_ssh, streamOnce(ssh_port));
  }
  std::printf("ssh_bench: stream 100 MB   direct %8.1f MB/s | kelvra tunnel %8.1f MB/s | ssh -L %8.1f MB/s | "
              "ratio tunnel/ssh-L %.2f (target >= 0.80)\n",
              best_direct, best_ours, best_ssh, best_ssh > 0 ? best_ours / best_ssh : 0);

  double rt_direct = pingPong(src.port()), rt_ours = pingPong(ours), rt_ssh = pingPong(ssh_port);
  std::printf("ssh_bench: 1-byte round trip direct %7.1f us | kelvra tunnel %7.1f us (+%.1f) | ssh -L %7.1f us (+%.1f) | "
              "ratio %.2f\n",
              rt_direct, rt_ours, rt_ours - rt_direct, rt_ssh, rt_ssh - rt_direct, rt_ssh > 0 ? rt_ours / rt_ssh : 0);

  kelvra::testing::PostgresServer* pg = kelvra::testing::PostgresServer::Shared(&why);
  if (!pg) {
    std::printf("ssh_bench: SELECT 1 skipped: %s\n", why.why.c_str());
  } else {
    kelvra::db::ConnReq pr = req;
    pr.Host = "127.0.0.1";
    pr.Port = pg->port();
    auto pt = kelvra::db::StartLocalForward(*ctx, pr, settings);
    int pssh_port = 0;
    auto pssh = sshL(*sshd, pg->port(), &pssh_port);
    if (!pt.ok() || !pssh) {
      std::printf("ssh_bench: SELECT 1 forwards did not start\n");
    } else {
      double d = selectOne("localhost", pg->port(), *pg);
      double o = selectOne("localhost", (*pt)->LocalPort(), *pg);
      double s = selectOne("localhost", pssh_port, *pg);
      std::printf("ssh_bench: SELECT 1 (TLS)  direct %7.1f us | kelvra tunnel %7.1f us (+%.1f) | ssh -L %7.1f us "
                  "(+%.1f) | ratio %.2f\n",
                  d, o, o - d, s, s - d, s > 0 ? o / s : 0);
      (*pt)->Close();
    }
  }
  (*tunnel)->Close();
  return 0;
}

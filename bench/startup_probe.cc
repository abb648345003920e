// Start-up and idle-memory probe: starts a server binary many times and
// measures the time from fork to the first 200 answer on GET /health (polling
// a connect every 200 µs), then its idle resident memory.
// Usage: bench_startup_probe RUNS PORT BINARY [ARGS...]
// The binary gets KELVRA_ADDR=127.0.0.1:PORT and a fresh HOME; "{port}" in
// ARGS is replaced by PORT. Prints "startup_ms_median=X rss_kb=Y".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each call opens its own connection and sends one request. A refused connect gives false, which
// the polling loop in main takes as "not up yet".
bool healthOK(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf - 1);
      // A status line such as "HTTP/1.1 200 OK" has its code at offset 9, after the nine
      // characters "HTTP/1.1 ". The length test makes sure those three digits were read before
      // they are compared.
      ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
  }
  close(fd);
  return ok;
}

// Resident memory of a live process, from the kernel's status text. Gives -1 when the file cannot
// be read or has no VmRSS line.
long rssKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // strtol starts after the six characters of the label, skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS PORT BINARY [ARGS...]\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  int port = std::atoi(argv[2]);
  std::vector<std::string> args;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    size_t p = a.find("{port}");
    if (p != std::string::npos) a.replace(p, 6, std::to_string(port));
    args.push_back(a);
  }
  char home_tmpl[] = "/tmp/kelvra-bench-XXXXXX";
  std::string home = mkdtemp(home_tmpl);
  std::string addr = "KELVRA_ADDR=127.0.0.1:" + std::to_string(port);
  std::string home_env = "HOME=" + home;

  std::vector<double> times;
  long rss = -1;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      // putenv keeps the pointer itself, so both strings must last until execv. Setting them after
      // the fork leaves the parent's environment unchanged.
      putenv(addr.data());
      putenv(home_env.data());
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execv(av[0], av.data());
      // Reached only when execv fails. The parent does not look for this exit, so it polls until
      // its 10 seconds run out.
      _exit(127);
    }
    bool up = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      if (healthOK(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!up) {
      std::fprintf(stderr, "server did not answer\n");
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Memory is read in the last run only, after 20 more requests and a half-second rest, and
    // before the kill.
    if (r == runs - 1) {
      for (int i = 0; i < 20; ++i) healthOK(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss = rssKB(pid);
    }
    kill(pid, SIGKILL);
    // Waiting here reaps the server, so it has ended before the next run starts one on the same
    // port.
    waitpid(pid, nullptr, 0);
  }
  std::sort(times.begin(), times.end());
  // With an even count this takes the upper middle value: index 2 of 4 runs.
  std::printf("startup_ms_median=%.2f rss_kb=%ld\n", times[times.size() / 2], rss);
  std::string rm = "rm -rf '" + home + "'";
  (void)std::system(rm.c_str());
  return 0;
}

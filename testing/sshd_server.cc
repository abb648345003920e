/*
 * Sets up a private sshd under a temp directory and looks after it for a test. Start checks for
 * root and the needed programs, readies the login user under a machine-wide lock, generates the
 * keys, then tries ports until a listener answers. The user and its password file outlive the
 * server, while keys, configuration and log live in dir_ and go with it. Kill, Freeze and
 * Connections start from the listener's pid and follow parent links, so proc_ has to be the
 * listener itself.
 */
#include "testing/sshd_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace kelvra::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

constexpr const char* kPasswordFile = "/tmp/kelvra-sshd-user.pw";

// Creates the login user once and gives it the machine's test password
// (random, made on first use, readable by root only). Several test binaries
// may race here, so all of it runs under a file lock.
bool ensureUser(std::string* password, std::string* why) {
  // The lock file is left in place after use: unlinking it would let two processes hold locks on
  // different files of the same name.
  int lock = ::open("/tmp/kelvra-sshd-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::string out;
  bool ok = true;
  if (RunShell(std::string("id -u ") + SshdServer::kUser + " >/dev/null 2>&1") != 0) {
    if (RunShell(std::string("useradd -M -d /nonexistent -s /usr/sbin/nologin ") + SshdServer::kUser, &out) != 0) {
      *why = "useradd failed: " + out;
      ok = false;
    }
  } else {
    // An account that already exists may carry another shell, so it is set back to nologin on each
    // run.
    RunShell(std::string("usermod -s /usr/sbin/nologin ") + SshdServer::kUser + " >/dev/null 2>&1");
  }
  if (ok) {
    struct stat st {};
    // lstat judges a symlink itself rather than its target, so a link is replaced and not
    // followed. Mode bits such as 0640 also fail the test (0640 & 077 is 040) and lead to a new
    // password.
    if (::lstat(kPasswordFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
      ::unlink(kPasswordFile);
      std::string pw;
      // 18 bytes make 24 base64 characters without padding; dropping '+' and '/' may shorten that,
      // and fewer than 16 counts as failure. The letters and digits left need no quoting in the
      // chpasswd command below.
      if (RunShell("head -c 18 /dev/urandom | base64 | tr -d '+/=\\n'", &pw) != 0 || pw.size() < 16) {
        *why = "no random password: " + pw;
        ok = false;
      } else {
        ok = WriteTextFile(kPasswordFile, pw.substr(0, 24), 0600);
        if (!ok) *why = std::string("cannot write ") + kPasswordFile;
      }
    }
  }
  if (ok) {
    *password = ReadTextFile(kPasswordFile);
    // With UsePAM off a locked account refuses every login: give it the password.
    if (RunShell(std::string("echo '") + SshdServer::kUser + ":" + *password + "' | chpasswd", &out) != 0) {
      *why = "chpasswd failed: " + out;
      ok = false;
    }
  }
  // Closing drops the flock; O_CLOEXEC above keeps the shell commands from inheriting a descriptor
  // that would hold it longer.
  if (lock >= 0) ::close(lock);
  return ok;
}

}  // namespace

std::unique_ptr<SshdServer> SshdServer::Start(Unavailable* u) {
  Unavailable ignored;
  if (u == nullptr) u = &ignored;
  if (::geteuid() != 0) {
    *u = {"sshd tests need root (to switch to the test user)", true};
    return nullptr;
  }
  if (::access(kSshd, X_OK) != 0 || !HaveProgram("ssh-keygen")) {
    *u = {"openssh-server is not installed", true};
    return nullptr;
  }
  // Failures from here on write just the text. The flag set to true above is kept for machines
  // that cannot run these tests at all.
  std::string* why = &u->why;
  std::string password;
  if (!ensureUser(&password, why)) return nullptr;
  ::mkdir("/run/sshd", 0755);  // privilege separation directory

  std::unique_ptr<SshdServer> s(new SshdServer());
  s->password_ = password;
  s->dir_ = MakeTempDir("kssh");
  const std::string& d = s->dir_;
  ::chmod(d.c_str(), 0755);
  std::string out;
  // With set -e one failing command fails the whole setup. The key file is named after the user
  // because AuthorizedKeysFile below ends in %u, and sshd reads it as that user, hence the open
  // modes on the directory and on auth. The unauthorised key is left out of the list on purpose.
  std::string cmd = "set -e; cd " + d +
                    "; mkdir -m 700 host keys; mkdir -m 755 auth;"
                    " ssh-keygen -q -t ed25519 -N '' -C '' -f host/host_ed25519;"
                    " ssh-keygen -q -t ed25519 -N '' -C '' -f host/other_ed25519;"
                    " ssh-keygen -q -t ed25519 -N '' -C '' -f keys/ed25519;"
                    " ssh-keygen -q -t ed25519 -N keypw -C '' -f keys/ed25519_pass;"
                    " ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f keys/rsa_pem;"
                    " ssh-keygen -q -t rsa -b 2048 -m PEM -N keypw -C '' -f keys/rsa_pem_pass;"
                    " ssh-keygen -q -t ecdsa -b 256 -N '' -C '' -f keys/ecdsa;"
                    " ssh-keygen -q -t ed25519 -N '' -C '' -f keys/unauthorised;"
                    " cat keys/ed25519.pub keys/ed25519_pass.pub keys/rsa_pem.pub keys/rsa_pem_pass.pub"
                    " keys/ecdsa.pub > auth/" +
                    std::string(kUser) + "; chmod 644 auth/*";
  if (RunShell(cmd, &out) != 0) {
    *why = "ssh-keygen failed: " + out;
    RemoveTree(d);
    return nullptr;
  }
  // Keeps the key type and the base64 key, the two fields a known_hosts line needs after the host,
  // and drops any comment.
  auto pubOf = [&](const std::string& file) {
    std::istringstream in(ReadTextFile(d + "/" + file));
    std::string type, key;
    in >> type >> key;
    return type + " " + key;
  };

  // Another process can take the free port before sshd binds it, so each attempt picks a new one
  // and rewrites the files that name it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = FreePort();
    const std::string p = std::to_string(s->port_);
    std::string conf = "Port " + p +
                       "\nListenAddress 127.0.0.1\nHostKey " + d + "/host/host_ed25519\nPidFile " + d +
                       "/sshd.pid\nAuthorizedKeysFile " + d +
                       "/auth/%u\nStrictModes no\nUsePAM no\nPermitRootLogin no\nPubkeyAuthentication yes\n"
                       "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                       "PermitOpen any\nAllowUsers " +
                       std::string(kUser) + "\nMaxStartups 100\nMaxSessions 100\nLogLevel VERBOSE\n";
    WriteTextFile(d + "/sshd_config", conf, 0600);
    s->known_hosts_ = d + "/known_hosts";
    s->wrong_known_hosts_ = d + "/wrong_known_hosts";
    s->empty_known_hosts_ = d + "/empty_known_hosts";
    WriteTextFile(s->known_hosts_, "[127.0.0.1]:" + p + " " + pubOf("host/host_ed25519.pub") + "\n");
    WriteTextFile(s->wrong_known_hosts_, "[127.0.0.1]:" + p + " " + pubOf("host/other_ed25519.pub") + "\n");
    WriteTextFile(s->empty_known_hosts_, "");
    // -D keeps sshd in the foreground. Without it the started process would fork and exit, and
    // proc_.pid() would no longer be the listener.
    if (!s->proc_.Start({kSshd, "-D", "-e", "-f", d + "/sshd_config"}, d + "/sshd.log")) continue;
    int port = s->port_;
    // The wait also ends when sshd exits, so a failed bind does not cost ten seconds. That is why
    // Running is asked again below: an open port alone could belong to another process.
    bool up = WaitUntil([&] { return !s->proc_.Running() ? true : PortOpen(port); }, std::chrono::seconds(10));
    if (up && s->proc_.Running()) return s;
    s->proc_.Stop();
  }
  *why = "sshd did not start: " + ReadTextFile(d + "/sshd.log");
  RemoveTree(d);
  return nullptr;
}

SshdServer::~SshdServer() {
  Kill();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::string SshdServer::KeyText(const std::string& name) const { return ReadTextFile(KeyPath(name)); }

bool SshdServer::Running() { return proc_.Running() && PortOpen(port_); }

int SshdServer::Connections() {
  int n = 0;
  // Counts direct children of the listener, including connections that have not logged in yet.
  // Processes that a session forks in turn are grandchildren and are not counted.
  for (auto [pid, pp] : ProcessParents()) {
    if (pp == proc_.pid()) ++n;
  }
  return n;
}

Frozen SshdServer::Freeze() { return Frozen::Tree(proc_.pid()); }

void SshdServer::Kill() {
  // A pid of 0 or below would make kill signal a whole process group or more.
  if (proc_.pid() <= 0) return;
  // Session processes run in sessions of their own, so the process group of
  // the listener does not reach them: kill the whole tree by parent links.
  for (int round = 0; round < 3; ++round) {
    // A process forked after the snapshot is missed by it, so the search is repeated after a short
    // pause. The listener dies last because its death would give its children a new parent and
    // break the links followed here.
    std::vector<pid_t> kids = Descendants(proc_.pid());
    if (kids.empty()) break;
    for (pid_t k : kids) ::kill(k, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(proc_.pid(), SIGKILL);
  proc_.Stop(std::chrono::milliseconds(1000));
}

}  // namespace kelvra::testing

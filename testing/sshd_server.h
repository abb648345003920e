#pragma once

// An OpenSSH server for tests: its own host key and configuration in a temp
// directory, a random loopback port, TCP forwarding allowed, and one login
// user (created with useradd when missing and kept for later runs, with no
// shell) that takes a password or any of the client keys below. The password
// is random, made once per machine and kept in a root-only file, so no
// well-known password ever opens the account. As root only (sshd needs it to
// switch users): the tests skip when not root or when sshd is not installed,
// and fail when it is but cannot be set up or started.

#include <memory>
#include <string>

#include "testing/process.h"

namespace kelvra::testing {

class SshdServer {
 public:
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // Starts a new server (about 1 s with the key generation); nullptr with
  // *why when it cannot.
  static std::unique_ptr<SshdServer> Start(Unavailable* why);

  static constexpr const char* kUser = "kssh";
  static constexpr const char* kPassphrase = "keypw";

  int port() const { return port_; }
  // The login user's password.
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }
  // A known_hosts file naming this server's host key for [127.0.0.1]:port.
  const std::string& known_hosts() const { return known_hosts_; }
  // A known_hosts file naming another ed25519 key for the same address.
  const std::string& wrong_known_hosts() const { return wrong_known_hosts_; }
  // An empty known_hosts file.
  const std::string& empty_known_hosts() const { return empty_known_hosts_; }

  // Client private keys, all authorised for kUser: "ed25519", "ed25519_pass"
  // (passphrase kPassphrase, OpenSSH format), "rsa_pem" (BEGIN RSA PRIVATE
  // KEY), "rsa_pem_pass" (encrypted PEM), "ecdsa", and "unauthorised" (a valid
  // key the server does not accept).
  std::string KeyPath(const std::string& name) const { return dir_ + "/keys/" + name; }
  std::string KeyText(const std::string& name) const;

  // Whether sshd still accepts connections.
  bool Running();
  // The SSH connections the server holds now (one session process each).
  int Connections();
  // Kills the listener and every session process it started, as when the
  // jump host goes away: open forwarded connections drop at once.
  void Kill();
  // Stops the listener and every session process until the guard goes, as
  // when the jump host sleeps or the network to it stops delivering.
  Frozen Freeze();

 private:
  SshdServer() = default;
  std::string dir_;
  std::string known_hosts_;
  std::string wrong_known_hosts_;
  std::string empty_known_hosts_;
  std::string password_;
  int port_ = 0;
  Subprocess proc_;
};

}  // namespace kelvra::testing

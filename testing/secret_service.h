#pragma once

// A Secret Service on a private D-Bus session bus for tests: dbus-daemon on a
// socket in a temp dir and gnome-keyring-daemon with an unlocked login
// keyring in its own HOME. Point a process at it with
// DBUS_SESSION_BUS_ADDRESS=address(). Missing programs skip the tests.

#include <memory>
#include <string>

#include "testing/process.h"

namespace kelvra::testing {

class SecretService {
 public:
  static std::unique_ptr<SecretService> Start(Unavailable* why);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // "unix:path=<dir>/bus"
  const std::string& address() const { return address_; }
  // What secret-tool finds for the attribute (empty when nothing).
  std::string Lookup(const std::string& attribute, const std::string& value) const;

 private:
  SecretService() = default;
  std::string dir_;
  std::string address_;
  Subprocess bus_;
  Subprocess keyring_;
};

}  // namespace kelvra::testing

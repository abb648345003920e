#include "testing/secret_service.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

namespace kelvra::testing {

std::unique_ptr<SecretService> SecretService::Start(Unavailable* why) {
  for (const char* p : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
    if (!HaveProgram(p)) {
      *why = {std::string(p) + " is not installed (packages dbus, gnome-keyring, libsecret-tools)", true};
      return nullptr;
    }
  }
  std::unique_ptr<SecretService> s(new SecretService());
  s->dir_ = MakeTempDir("kelvra-keyring");
  std::string home = s->dir_ + "/home", xdg = s->dir_ + "/xdg", sock = s->dir_ + "/bus";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(xdg.c_str(), 0700);
  s->address_ = "unix:path=" + sock;
  if (!s->bus_.Start({"dbus-daemon", "--session", "--nofork", "--address=" + s->address_}, s->dir_ + "/dbus.log")) {
    *why = {"dbus-daemon did not start"};
    return nullptr;
  }
  struct stat st;
  if (!WaitUntil([&] { return ::stat(sock.c_str(), &st) == 0; }, std::chrono::seconds(10))) {
    *why = {"dbus-daemon did not open its socket: " + ReadTextFile(s->dir_ + "/dbus.log")};
    return nullptr;
  }
  std::map<std::string, std::string> env = {
      {"DBUS_SESSION_BUS_ADDRESS", s->address_}, {"HOME", home}, {"XDG_RUNTIME_DIR", xdg}};
  if (!s->keyring_.Start({"sh", "-c", "printf testpw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                         s->dir_ + "/keyring.log", env)) {
    *why = {"gnome-keyring-daemon did not start"};
    return nullptr;
  }
  std::string probe = "DBUS_SESSION_BUS_ADDRESS=" + ShellQuote(s->address_) +
                      " dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets";
  bool ready = WaitUntil(
      [&] {
        std::string out;
        return RunShell(probe, &out) == 0 && out.find("boolean true") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!ready) {
    *why = {"the Secret Service did not come up: " + ReadTextFile(s->dir_ + "/keyring.log")};
    return nullptr;
  }
  return s;
}

SecretService::~SecretService() {
  keyring_.Stop();
  bus_.Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::string SecretService::Lookup(const std::string& attribute, const std::string& value) const {
  std::string out;
  RunShell("DBUS_SESSION_BUS_ADDRESS=" + ShellQuote(address_) + " HOME=" + ShellQuote(dir_ + "/home") +
               " secret-tool lookup " + ShellQuote(attribute) + " " + ShellQuote(value) + " 2>/dev/null",
           &out);
  return out;
}

}  // namespace kelvra::testing

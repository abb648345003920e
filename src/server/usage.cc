/*
 * Answers --version and --help with ready text, so that the caller can print it and stop instead
 * of starting the service.
 */
#include "server/usage.h"

#include "server/startup.h"

namespace kelvra::server {

namespace {

// Addresses, variable names, accepted values and paths are spelled out here rather than taken from
// startup.cc, so a change to ListenAddress, ReadsAsTrue or TokenFilePath must be repeated in this
// text.
constexpr std::string_view kHelp =
    "Usage: kelvra [--help | --version]\n"
    "\n"
    "The local service of the Kelvra desktop database workbench: HTTP with JSON\n"
    "bodies, by default on 127.0.0.1:8788. It takes no other arguments; its\n"
    "settings are the environment variables and files below.\n"
    "\n"
    "Environment variables:\n"
    "  KELVRA_ADDR         listen address, host:port (default 127.0.0.1:8788)\n"
    "  KELVRA_BIND_PUBLIC  1, true or yes: listen on all interfaces (:8788) and\n"
    "                      require a token (default off)\n"
    "  KELVRA_TOKEN        access token that API clients must send as\n"
    "                      \"Authorization: Bearer <token>\" (default none)\n"
    "\n"
    "A token is required whenever the listen address can be reached from other\n"
    "machines. Without KELVRA_TOKEN the token is read from ~/.kelvra/token, or\n"
    "generated (64 hex digits) and written there. While the service listens on\n"
    "loopback without a token, the API is open to local clients only.\n"
    "\n"
    "Files:\n"
    "  ~/.kelvra/          mode 0700, the service's directory\n"
    "  ~/.kelvra/token     mode 0600, the access token followed by a line feed\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

}  // namespace

bool CommandLineAnswer(std::span<const std::string_view> args, std::string* out) {
  // Arguments are compared whole and in order: for x --help --version the first is skipped, --help
  // returns, and --version is not reached. -h matches neither option.
  for (std::string_view a : args) {
    if (a == "--version") {
      *out = "kelvra " + std::string(kServiceVersion) + "\n";
      return true;
    }
    if (a == "--help") {
      *out = std::string(kHelp);
      return true;
    }
  }
  return false;
}

}  // namespace kelvra::server

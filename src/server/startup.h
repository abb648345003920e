#pragma once

// Start-up: the environment read once, the listen address, whether a token is
// required, the token itself, and the log lines on standard error.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/result.h"
#include "core/status.h"
#include "core/version.h"

namespace kelvra::server {

// The service version string once start-up has run.
inline constexpr std::string_view kServiceVersion = kVersion;

// "1", "true" or "yes" in any letter case.
bool ReadsAsTrue(std::string_view v);

// KELVRA_ADDR when set, else ":8788" with KELVRA_BIND_PUBLIC true, else
// "127.0.0.1:8788".
std::string ListenAddress(const Config& cfg);

// host:port split ("[::1]:80" gives "::1" and "80"; ":80" an empty
// host). Fails with the listener's message for "missing port in address" and
// the like.
Status SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// Whether other machines can reach the address: empty host, a non-loopback IP
// literal, or any host name other than exactly "localhost". An address that
// cannot be split is not public.
bool IsPublicBind(std::string_view addr);

// Whether clients must present a token.
bool TokenRequired(const Config& cfg, std::string_view addr);

// The path of the token file, empty when the home directory is unknown.
std::string TokenFilePath(const Config& cfg);

// Resolves the access token (possibly empty). `random_token` produces a new
// token; `log` receives the lines to write on standard error. Sets ~/.kelvra
// to 0700 when it is the user's own. Fails (fatal) when a token is required
// and generating one fails, and when the token file exists but is not a
// regular file of the user's with mode 0600 (it is then neither read nor
// replaced).
Result<std::string> ResolveToken(const Config& cfg, bool required,
                                 const std::function<Result<std::string>()>& random_token,
                                 const std::function<void(std::string_view)>& log);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string LogPrefix();
// Writes LogPrefix() + line + "\n" to standard error in one write.
void LogLine(std::string_view line);
// LogLine, then exit status 1.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace kelvra::server

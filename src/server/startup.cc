/*
 * Settles what must be known before the service listens, and writes its log lines. LoadConfig
 * copies the process environment into a Config, and the functions after it read settings from that
 * copy. ListenAddress picks the address, TokenRequired judges it together with the public-bind
 * flag, and ResolveToken takes such a judgement as `required` and finds, refuses or creates the
 * token. Failures come back as a Status or Result, so ending the process is left to the caller,
 * with Fatal as the means.
 */
#include "server/startup.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"

extern char** environ;

namespace kelvra::server {

namespace {

// A false result covers both a non-loopback address and a host name; *is_ip, set on each path,
// tells them apart. The copy gives inet_pton the terminating NUL that a string_view may lack.
bool isLoopbackIP(std::string_view host, bool* is_ip) {
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    *is_ip = true;
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    *is_ip = true;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  *is_ip = false;
  return false;
}

Status addrError(std::string_view addr, std::string_view why) {
  return Status::InvalidArgument(Fmt("listen tcp: address %s: %s", {addr, why}));
}

}  // namespace

std::string Config::Get(std::string_view name) const {
  auto it = env.find(name);
  if (it == env.end()) return {};
  return std::string(TrimSpace(it->second));
}

std::string Config::Raw(std::string_view name) const {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

Config LoadConfig() {
  Config cfg;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so A=b=c stores b=c under A. emplace keeps an entry already
    // there: of duplicate names the first wins.
    cfg.env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  cfg.home = UserHome(cfg.Raw("HOME"));
  return cfg;
}

bool ReadsAsTrue(std::string_view v) {
  std::string l = ToLowerASCII(v);
  return l == "1" || l == "true" || l == "yes";
}

std::string ListenAddress(const Config& cfg) {
  std::string addr = cfg.Get("KELVRA_ADDR");
  if (!addr.empty()) return addr;
  if (ReadsAsTrue(cfg.Get("KELVRA_BIND_PUBLIC"))) return ":8788";
  return "127.0.0.1:8788";
}

// *host and *port are written at the very end, so a failed split leaves them as they were.
Status SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, "missing port in address");
  std::string_view h;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    // In [::1] the last colon is at index 2, inside the brackets. Testing for the end of the
    // string first reports the missing port; the next test would blame the colons.
    if (end + 1 == addr.size()) return addrError(addr, "missing port in address");
    if (end + 1 != colon) return addrError(addr, "too many colons in address");
    h = addr.substr(1, end - 1);
    if (addr.find('[', 1) != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
    if (addr.find(']', end + 1) != std::string_view::npos) return addrError(addr, "unexpected ']' in address");
  } else {
    h = addr.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return addrError(addr, "too many colons in address");
    if (h.find('[') != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return addrError(addr, "unexpected ']' in address");
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return Status();
}

bool IsPublicBind(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port).ok()) return false;
  if (host.empty()) return true;
  bool is_ip = false;
  bool loopback = isLoopbackIP(host, &is_ip);
  if (is_ip) return !loopback;
  return host != "localhost";
}

bool TokenRequired(const Config& cfg, std::string_view addr) {
  return IsPublicBind(addr) || ReadsAsTrue(cfg.Get("KELVRA_BIND_PUBLIC"));
}

std::string TokenFilePath(const Config& cfg) {
  if (cfg.home.empty()) return {};
  return cfg.home + "/.kelvra/token";
}

Result<std::string> ResolveToken(const Config& cfg, bool required,
                                 const std::function<Result<std::string>()>& random_token,
                                 const std::function<void(std::string_view)>& log) {
  // The service's directory holds secrets: owner only, also when it was made
  // (or planted) with a wider mode.
  if (!cfg.home.empty()) {
    Status dir = RestrictOwnDir(cfg.home + "/.kelvra");
    if (!dir.ok()) log(Fmt("无法将 ~/.kelvra 的权限设为 0700: %v", {dir}));
  }
  std::string token = cfg.Get("KELVRA_TOKEN");
  // Returning before the file is opened means a refused token file does not stop a start that has
  // KELVRA_TOKEN.
  if (!token.empty()) return token;
  std::string path = TokenFilePath(cfg);
  if (!path.empty()) {
    auto text = ReadPrivateFile(path);
    if (text.ok()) {
      std::string_view t = TrimSpace(text.value());
      if (!t.empty()) return std::string(t);
    } else if (text.status().code() == Code::kPermissionDenied) {
      // A token others can read or replace (a symbolic link, a wider mode,
      // another owner) is neither used nor silently replaced.
      return Status::PermissionDenied(
          Fmt("拒绝使用 token 文件 %s: %s(须为当前用户所有、权限为 0600 的普通文件)", {path, text.status().message()}));
    }
  }
  // Reached when the file is absent, blank or failed to read for a reason other than permission.
  if (!required) return std::string();
  auto generated = random_token();
  if (!generated.ok()) {
    return Status::Internal(
        Fmt("公网监听必须配置访问令牌,且自动生成失败: %v(请设置 KELVRA_TOKEN)", {generated.status()}));
  }
  token = std::move(generated).value();
  bool written = false;
  if (!path.empty() && EnsurePrivateDir(cfg.home + "/.kelvra").ok()) {
    Status st = WritePrivateFile(path, token + "\n");
    if (st.ok()) {
      written = true;
    } else {
      log(Fmt("写入 token 文件失败(仅本次进程有效): %v", {st}));
    }
  }
  if (written) {
    log(Fmt("已生成访问令牌并写入 %s(令牌内容不在日志中显示)", {path}));
  } else {
    log("已生成访问令牌,未写入 ~/.kelvra/token,仅本次进程有效(令牌内容不在日志中显示)");
  }
  return token;
}

std::string LogPrefix() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view line) {
  std::string out = LogPrefix();
  out.append(line);
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  // write may take part of the buffer, so the rest is sent in further rounds. On an error the line
  // is dropped, as standard error is itself the place for reports.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Fatal(std::string_view line) {
  LogLine(line);
  // _exit runs no atexit handlers or static destructors; the line is already out, since LogLine
  // bypasses the stdio buffers.
  _exit(1);
}

}  // namespace kelvra::server

/*
 * Finds out which parts of the MCP server setup exist on this machine and condenses them into one
 * status with a hint. ProbeMCPInstall drives it: it looks for node and npm, then for a native
 * executable, asks npm for the global package and the registry for the newest version, and passes
 * three booleans to installVerdict. Probes report failure as empty strings, not errors, so one
 * missing tool does not stop the rest. All surroundings, such as PATH, home, time limits and the
 * HTTP client, come in through InstallEnv.
 */
#include "aitools/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "aitools/install_internal.h"
#include "aitools/policy.h"
#include "core/process.h"
#include "core/strings.h"
#include "httpstores/http_client.h"

namespace kelvra::aitools {
namespace {

constexpr std::string_view kNativeName = "kelvra-mcp";
// 1,048,576 bytes, the most that is accepted of a registry answer.
constexpr size_t kMaxRegistryBody = 1 << 20;

// stat follows symbolic links, so a link to a program counts. Any one of the three execute bits is
// enough; whether the current user may run the file is not tested.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool isNonDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The executable search of PATH. Relative entries (the empty one included)
// would find programs by the current directory and are skipped.
std::string lookPath(const std::string& path_var, std::string_view name) {
  for (const std::string& dir : Split(path_var, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    // Avoids a double slash: "/usr/bin/" and "/usr/bin" give the same candidate.
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

// `base` joined with the relative `rel`, with "." and ".." resolved lexically.
std::string joinClean(const std::string& base, std::string_view rel) {
  // Works on the text alone, without touching the disk. For example, "/opt/app/bin" with
  // "../../bin/x" drops "bin" and "app" and gives "/opt/bin/x". A ".." at the root is ignored, and
  // the result is always absolute.
  std::vector<std::string> parts;
  for (const std::string& p : Split(base + "/" + std::string(rel), "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return "/" + Join(parts, "/");
}

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as a signed
// int would reach the sign bit.
uint32_t readBE32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint32_t readLE32(const unsigned char* b) {
  return (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
}

// The pointers refer to string literals, so a Verdict can be copied and kept freely.
struct Verdict {
  const char* status;
  bool installed;
  const char* hint;
};

// Status and advice by what was found: the native executable, the npm
// package, npm itself.
Verdict installVerdict(bool native, bool package, bool npm) {
  // The order matters, since each test relies on the earlier ones having failed. The native
  // executable alone decides `installed`: with it the answer is true even without npm, while the
  // package without it is only "partial" and false.
  if (native && package) return {"ready", true, ""};
  if (native && npm) return {"ready", true, "已找到 Go 二进制；建议再 npm i -g，或用 npx + KELVRA_MCP_BIN。"};
  if (native) return {"partial", true, "已找到 Go 二进制，但未检测到 Node/npm。客户端可用绝对路径启动二进制。"};
  if (package) return {"partial", false, "npm 包已装，但未找到 Go 二进制。请 go build 后设置 KELVRA_MCP_BIN。"};
  if (npm) return {"not_installed", false, "检测到 Node/npm，尚未安装 MCP 包或 Go 二进制。"};
  return {"not_installed", false, "未检测到 Node.js。请安装 Node 18+，或直接用 Go 二进制绝对路径配置客户端。"};
}

}  // namespace

std::string_view DefaultNpmRegistry() { return KELVRA_NPM_REGISTRY_DEFAULT; }

// PATH wins; only when it has no match, and the home is known, are the usual install directories
// tried. This helps when the program was started with a shorter PATH than a login shell has.
std::string lookPathAugmented(const InstallEnv& env, std::string_view name) {
  std::string found = lookPath(env.path, name);
  if (!found.empty() || env.home.empty()) return found;
  std::vector<std::string> dirs;
  std::error_code ec;
  std::vector<std::string> versions;
  for (const auto& entry : std::filesystem::directory_iterator(env.home + "/.nvm/versions/node", ec)) {
    // A separate error code per entry, so one that cannot be examined is just skipped. A missing
    // nvm directory sets `ec` and the loop runs zero times.
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) versions.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order; sorting, by text and not by version number, makes the
  // choice repeatable.
  std::sort(versions.begin(), versions.end());
  for (const std::string& v : versions) dirs.push_back(v + "/bin");
  dirs.push_back(env.home + "/.local/bin");
  dirs.push_back(env.home + "/bin");
  dirs.push_back("/opt/homebrew/bin");
  dirs.push_back("/usr/local/bin");
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + std::string(name);
    if (isNonDirectory(candidate)) return candidate;
  }
  return {};
}

// Two empty strings mean not found; a path with an empty version means the program exists but
// failed to run, exited non-zero or printed nothing.
std::pair<std::string, std::string> findToolVersion(Context& ctx, const InstallEnv& env, std::string_view name,
                                                    std::string_view arg) {
  std::string path = lookPathAugmented(env, name);
  if (path.empty()) return {};
  auto run = RunProgram(ctx, env.program_limit, {path, std::string(arg)}, Capture::kStdoutAndStderr);
  if (!run.ok() || run->exit_code != 0) return {path, ""};
  return {path, std::string(TrimSpace(run->output))};
}

std::string npmGlobalPackageVersion(Context& ctx, const InstallEnv& env, const std::string& npm,
                                    std::string_view package) {
  // Only standard output is captured, so warnings on standard error cannot mix with the JSON.
  auto run = RunProgram(ctx, env.program_limit, {npm, "list", "-g", std::string(package), "--depth=0", "--json"},
                        Capture::kStdout);
  // npm exits non-zero when the package is missing, yet still prints JSON.
  if (!run.ok() || (run->exit_code != 0 && run->output.empty())) return {};
  auto parsed = json::ParseFirst(run->output);
  if (!parsed.ok() || !parsed->is_object()) return {};
  const Value* deps = parsed->find("dependencies");
  if (deps == nullptr || !deps->is_object()) return {};
  const Value* entry = deps->find(package);
  if (entry == nullptr || !entry->is_object()) return {};
  const Value* version = entry->find("version");
  return version != nullptr && version->is_string() ? version->as_string() : std::string();
}

// Returns an empty string for every failure, from a missing client to a body without a string
// version, so callers treat it as "unknown".
std::string fetchLatestNpmVersion(Context& ctx, const InstallEnv& env, std::string_view package) {
  if (env.http == nullptr || env.npm_registry.empty()) return {};
  std::string base = env.npm_registry;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpstores::HttpRequest req;
  req.url = base + "/" + std::string(package) + "/latest";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = env.registry_limit;
  req.connect_timeout = env.registry_limit;
  req.max_body = kMaxRegistryBody;
  req.max_error_body = 0;
  // Redirects are not followed; only a direct 200 answer supplies a version.
  req.max_redirects = 0;
  auto resp = env.http->Do(ctx, req);
  if (!resp.ok() || resp->status != 200) return {};
  auto parsed = json::ParseWhole(resp->body);
  if (!parsed.ok()) return {};
  const Value* version = parsed->find("version");
  return version != nullptr && version->is_string() ? version->as_string() : std::string();
}

// Judges a file by its first bytes, accepting ELF, MZ and Mach-O headers. This tells a real
// executable from a script of the same name, such as a launcher that starts with "#!".
bool isLikelyNativeBinary(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[8];
  ssize_t n = 0;
  // read may return fewer bytes than asked or be interrupted, so it repeats until 8 bytes, end of
  // file or an error. The checks below look only at bytes that `n` says were filled.
  while (n < static_cast<ssize_t>(sizeof b)) {
    ssize_t r = ::read(fd, b + n, sizeof b - static_cast<size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += r;
  }
  ::close(fd);
  if (n < 2) return false;
  if (b[0] == '#' && b[1] == '!') return false;
  if (n >= 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') return true;
  if (b[0] == 'M' && b[1] == 'Z') return true;
  if (n < 4) return false;
  static constexpr std::array<uint32_t, 8> kMachO = {0xFEEDFACF, 0xCFFAEDFE, 0xFEEDFACE, 0xCEFAEDFE,
                                                     0xCAFEBABE, 0xBEBAFECA, 0xCAFEBABF, 0xBFBAFECA};
  // Reading the bytes both ways covers either byte order: CF FA ED FE is 0xCFFAEDFE big-endian and
  // 0xFEEDFACF little-endian.
  const uint32_t be = readBE32(b), le = readLE32(b);
  return std::find(kMachO.begin(), kMachO.end(), be) != kMachO.end() ||
         std::find(kMachO.begin(), kMachO.end(), le) != kMachO.end();
}

// The order of the list is the priority. A pinned path comes first but has to pass the same header
// check; if it fails, the search moves on to the next candidate.
std::string findNativeMCPBinary(const InstallEnv& env) {
  std::vector<std::string> candidates;
  std::string_view pinned = TrimSpace(env.mcp_bin);
  if (!pinned.empty()) candidates.emplace_back(pinned);
  if (std::string on_path = lookPath(env.path, kNativeName); !on_path.empty()) candidates.push_back(on_path);
  if (!env.home.empty()) {
    for (const char* rel : {"/devops/kelvra/bin/", "/.kelvra/bin/", "/.local/bin/"}) {
      candidates.push_back(env.home + rel + std::string(kNativeName));
    }
  }
  if (!env.exe_path.empty()) {
    const std::string dir = parentDir(env.exe_path);
    // Tried relative to the directory of the running program: for "/opt/k/bin/app" the second
    // entry gives "/opt/k/kelvra-mcp".
    for (const char* rel : {"kelvra-mcp", "../kelvra-mcp", "../../bin/kelvra-mcp", "../../../bin/kelvra-mcp"}) {
      candidates.push_back(joinClean(dir, rel));
    }
  }
  candidates.push_back("/usr/local/bin/kelvra-mcp");
  candidates.push_back("/opt/homebrew/bin/kelvra-mcp");
  for (const std::string& c : candidates) {
    if (isLikelyNativeBinary(c)) return c;
  }
  return {};
}

MCPInstallInfo ProbeMCPInstall(Context& ctx, const InstallEnv& env) {
  MCPInstallInfo info;
  if (auto path = PolicyPath(env.home); path.ok()) info.PolicyPath = path.value();

  auto [node, node_out] = findToolVersion(ctx, env, "node", "--version");
  std::string node_version = node_out;
  // Strips the leading "v" that node prints, so that adding it back below gives "v20.1.0" for both
  // "v20.1.0" and "20.1.0".
  if (node_version.size() >= 2 && node_version[0] == 'v') node_version.erase(0, 1);
  if (!node.empty() && !node_version.empty()) info.NodeVersion = "v" + node_version;

  auto [npm, npm_out] = findToolVersion(ctx, env, "npm", "--version");
  info.NpmAvailable = !npm.empty();
  info.NpmVersion = npm_out;

  info.GoBinaryPath = findNativeMCPBinary(env);
  info.GoBinaryFound = !info.GoBinaryPath.empty();

  if (!npm.empty()) {
    // An empty version is taken as "not installed", so the flag and the version are set together.
    std::string version = npmGlobalPackageVersion(ctx, env, npm, kMCPPackage);
    if (!version.empty()) {
      info.NpmPackageInstalled = true;
      info.NpmPackageVersion = version;
      info.CurrentVersion = version;
    }
  }
  // The executable is not asked for its version; "native" stands in when no package version is
  // known.
  if (info.CurrentVersion.empty() && info.GoBinaryFound) info.CurrentVersion = "native";
  info.LatestVersion = fetchLatestNpmVersion(ctx, env, kMCPPackage);

  Verdict v = installVerdict(info.GoBinaryFound, info.NpmPackageInstalled, info.NpmAvailable);
  info.Status = v.status;
  info.Installed = v.installed;
  info.Hint = v.hint;
  return info;
}

}  // namespace kelvra::aitools

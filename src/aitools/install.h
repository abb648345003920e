#pragma once

// Whether and how the external MCP server is installed: Node.js, npm, the npm
// package, the native executable kelvra-mcp, and the latest published
// version. Every probe is bounded in time and only ever leaves its fields
// empty when it cannot answer.

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"

namespace kelvra::httpstores {
class HttpClient;
}  // namespace kelvra::httpstores

namespace kelvra::aitools {

inline constexpr std::string_view kMCPPackage = "@hovanite/kelvra-mcp";

// The npm registry's base address built into the program.
std::string_view DefaultNpmRegistry();

// What the probe may look at, read once at start-up.
struct InstallEnv {
  std::string home;          // the user's home directory; empty when unknown
  std::string path;          // the PATH variable
  std::string mcp_bin;       // the KELVRA_MCP_BIN variable, as set
  std::string exe_path;      // this program's executable, absolute; empty when unknown
  std::string npm_registry;  // the npm registry's base address (http or https)
  httpstores::HttpClient* http = nullptr;  // for the registry; null: no version lookup
  std::chrono::milliseconds program_limit{2000};   // each program run
  std::chrono::milliseconds registry_limit{4000};  // the registry request
};

struct MCPInstallInfo {
  std::string Status{"not_installed"};  // "ready", "partial" or "not_installed"
  bool Installed = false;
  std::string CurrentVersion;  // the package version, or "native"
  std::string LatestVersion;
  std::string NodeVersion;  // "v" and the version
  bool NpmAvailable = false;
  std::string NpmVersion;
  bool NpmPackageInstalled = false;
  std::string NpmPackageVersion;
  bool GoBinaryFound = false;  // the native executable
  std::string GoBinaryPath;
  std::string InstallCommand{"npm install -g @hovanite/kelvra-mcp@latest"};
  std::string NpxCommand{"npx -y @hovanite/kelvra-mcp"};
  std::string PolicyPath;
  std::string Hint;

  template <typename V>
  static void describe(V& v) {
    using json::Omit;
    v.field("status", &MCPInstallInfo::Status);
    v.field("installed", &MCPInstallInfo::Installed);
    v.field("currentVersion", &MCPInstallInfo::CurrentVersion, Omit::kEmpty);
    v.field("latestVersion", &MCPInstallInfo::LatestVersion, Omit::kEmpty);
    v.field("nodeVersion", &MCPInstallInfo::NodeVersion, Omit::kEmpty);
    v.field("npmAvailable", &MCPInstallInfo::NpmAvailable);
    v.field("npmVersion", &MCPInstallInfo::NpmVersion, Omit::kEmpty);
    v.field("npmPackageInstalled", &MCPInstallInfo::NpmPackageInstalled);
    v.field("npmPackageVersion", &MCPInstallInfo::NpmPackageVersion, Omit::kEmpty);
    v.field("goBinaryFound", &MCPInstallInfo::GoBinaryFound);
    v.field("goBinaryPath", &MCPInstallInfo::GoBinaryPath, Omit::kEmpty);
    v.field("installCommand", &MCPInstallInfo::InstallCommand);
    v.field("npxCommand", &MCPInstallInfo::NpxCommand);
    v.field("policyPath", &MCPInstallInfo::PolicyPath, Omit::kEmpty);
    v.field("hint", &MCPInstallInfo::Hint, Omit::kEmpty);
  }
};

// Runs the probes one after the other on the caller's thread: node and npm
// (each at most program_limit), the global npm package, the native
// executable, the registry (at most registry_limit). Never fails.
MCPInstallInfo ProbeMCPInstall(Context& ctx, const InstallEnv& env);

}  // namespace kelvra::aitools

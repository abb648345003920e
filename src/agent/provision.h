#pragma once

// Driver provisioning: the Java runtime, the agent jar, Gson and the
// drivers' jars on disk under the agent home. Missing jars are downloaded
// over HTTP(S) and verified against pinned digests (a download lands in a
// ".tmp" file renamed only after its digest matched), with the offline pack
// as the fallback; whole offline packs can be imported. Nothing is cached in
// memory: every call looks at the file system again.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol.h"
#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "core/json.h"

namespace kelvra::httpstores {
class HttpClient;
}  // namespace kelvra::httpstores

namespace kelvra::agent {

// A jar a driver needs: file name, Maven coordinates group:artifact:version,
// SHA-256 of the published file.
struct agentArtifact {
  std::string_view File;
  std::string_view Coordinates;
  std::string_view SHA256;
};
// The driver's artifacts in install order; none for proprietary drivers.
std::vector<agentArtifact> agentArtifacts(std::string_view driver_key);

inline constexpr std::string_view kGsonVersion = "2.12.1";
inline constexpr std::string_view kGsonSHA1 = "4e773a317740b83b43cfc3d652962856041697cb";
inline constexpr std::string_view kAgentJarName = "kelv-agent-jdbc.jar";
inline constexpr int64_t kPackEntryCap = 67108864;

// Where things are and come from: the environment as read once at start-up
// plus the download locations.
struct ProvisionSettings {
  // The environment variables (KELVRA_HOME, KELVRA_AGENT_JAR, KELVRA_JAVA_BIN,
  // KELVRA_OFFLINE_ZIP, the drivers' jar directory variables, MAVEN_MIRROR,
  // TMPDIR, PATH); a variable set to "" counts as unset.
  std::map<std::string, std::string, std::less<>> env;
  std::string user_home;  // the user's home directory, empty when unknown

  std::string maven_central = "https://repo1.maven.org/maven2";
  std::string maven_central_mirror = "https://maven.aliyun.com/repository/public";
  // The agent jar's two release locations (base addresses) and the pinned
  // SHA-256 of the release.
  std::string agent_jar_base1 = "https://gitee.com";
  std::string agent_jar_base2 = "https://raw.githubusercontent.com";
  std::string agent_jar_sha256;

  std::string Env(std::string_view name) const;
};

// The settings with the build's defaults and the given environment.
ProvisionSettings DefaultProvisionSettings(std::map<std::string, std::string, std::less<>> env,
                                           std::string user_home);

// The digest of the agent jar built with this back end (its release).
std::string_view BuiltAgentJarSHA256();

struct JarStatus {
  std::string File;
  int64_t Size = 0;
  bool Installed = false;

  template <typename V>
  static void describe(V& v) {
    v.field("file", &JarStatus::File);
    v.field("size", &JarStatus::Size);
    v.field("installed", &JarStatus::Installed);
  }
};

struct DriverStatus {
  std::string ID;
  std::string Label;
  std::string Runtime;
  std::string License;
  bool AutoFetch = false;
  std::vector<JarStatus> Jars;
  bool AllInstalled = false;
  bool JDKRequired = true;
  bool JDKOK = false;
  std::string JavaVersion;
  bool AgentInstalled = false;
  bool OfflinePack = false;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &DriverStatus::ID);
    v.field("label", &DriverStatus::Label);
    v.field("runtime", &DriverStatus::Runtime);
    v.field("license", &DriverStatus::License);
    v.field("autoFetch", &DriverStatus::AutoFetch);
    v.field("jars", &DriverStatus::Jars);
    v.field("allInstalled", &DriverStatus::AllInstalled);
    v.field("jdkRequired", &DriverStatus::JDKRequired);
    v.field("jdkOk", &DriverStatus::JDKOK);
    v.field("javaVersion", &DriverStatus::JavaVersion);
    v.field("agentInstalled", &DriverStatus::AgentInstalled);
    v.field("offlinePack", &DriverStatus::OfflinePack);
  }
};

// The Java executable, its version text and the check's outcome.
struct JavaRuntime {
  std::string path;
  std::string version;
  Status status;
};

// The version text of `java -version` output: on the first line holding
// `version "`, the non-empty text up to the next double quote.
std::string parseJavaVersion(std::string_view output);
// The major version of a version text ("1.8.0_392" gives 8, "17.0.2" 17); 0
// when unreadable.
int javaMajor(std::string_view version);
// group:artifact:version as a repository path; empty unless three parts.
std::string mavenPath(std::string_view coordinates);

// The agent's command line: java, the AgentSpec's JVM arguments, "-cp" with the
// agent jar, Gson and (for agents other than the generic JDBC one) every
// *.jar of the jar directory in name order, the main class, "--jars" DIR.
std::vector<std::string> buildAgentCommand(const std::string& java, const AgentSpec& spec,
                                           const std::string& agent_jar, const std::string& gson_jar,
                                           const std::string& jars_dir);

class Provisioner {
 public:
  // `registry` lists the agent drivers; `http` performs the downloads. Both
  // outlive this object.
  Provisioner(ProvisionSettings settings, const std::vector<AgentSpec>* registry, httpstores::HttpClient* http);

  const ProvisionSettings& settings() const { return settings_; }

  // Locations.
  std::string agentHome() const;
  std::string agentDir() const;
  std::string libDir() const;
  std::string defaultAgentJar() const;
  std::string agentJarPath() const;  // KELVRA_AGENT_JAR, else the default
  std::string agentJarsDir(const AgentSpec& spec) const;
  std::string offlinePackPath() const;
  std::string gsonPath() const;

  // Finds and checks the Java runtime (17 or later).
  JavaRuntime agentJavaRuntime(Context& ctx) const;

  Status downloadPinned(Context& ctx, const std::string& url, const std::string& dest,
                        std::string_view expected) const;
  Status downloadMavenAllMirrors(Context& ctx, std::string_view file, std::string_view coordinates,
                                 std::string_view digest, const std::string& dest) const;
  Status ensureAgentJar(Context& ctx) const;
  Result<std::string> ensureGson(Context& ctx) const;
  Status ensureAgentRuntime(Context& ctx, const AgentSpec& spec) const;

  // One verified file of the offline pack (`entry` relative to "pack/")
  // written to dest.
  Status importFromOfflinePack(std::string_view entry, const std::string& dest) const;
  // Every listed file of an uploaded pack under agent/, libs/ or drivers/,
  // written under the agent home; the number written.
  Result<int> ImportOfflinePack(const std::string& pack_path) const;

  std::vector<DriverStatus> DriversStatus(Context& ctx) const;
  // "未知 agent 驱动: %s" for a key outside the registry (matched exactly).
  Status InstallDriver(Context& ctx, const std::string& driver_key) const;

  // The command line for an agent start, provisioning first.
  Result<std::vector<std::string>> AgentCommand(Context& ctx, const AgentSpec& spec) const;

 private:
  const AgentSpec* find(std::string_view key) const;

  const ProvisionSettings settings_;
  const std::vector<AgentSpec>* const registry_;
  httpstores::HttpClient* const http_;
};

}  // namespace kelvra::agent

#pragma once

// The saved connection profiles: connections.json in ~/.kelvra, mirrored by
// the front end and shared with the external MCP server. The AI tools reach a
// database only through a profile's id. Nothing is kept in memory: every call
// reads the file again, so a save is seen by the next call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/status.h"
#include "db/types.h"

namespace kelvra::aitools {

using json::Omit;

// A profile without user, password or SSH data.
struct ConnectionSummary {
  std::string ID;
  std::string Name;
  std::string Driver;
  std::string Host;
  int64_t Port = 0;
  std::string Database;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &ConnectionSummary::ID);
    v.field("name", &ConnectionSummary::Name);
    v.field("driver", &ConnectionSummary::Driver);
    v.field("host", &ConnectionSummary::Host);
    v.field("port", &ConnectionSummary::Port);
    v.field("database", &ConnectionSummary::Database);
  }
};

// One profile; the file holds a JSON array of them. Password,
// SentinelPassword, SSHPassword and SSHPassphrase are plain or in the stored
// form that DecodeSecret reads.
struct SavedConnection {
  std::string ID;  // chosen by the front end; matched exactly
  std::string Name;
  std::string Driver;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Service;  // Oracle service name
  bool SSL = false;
  std::string SSLMode;
  std::string SSLCA;    // file paths
  std::string SSLCert;
  std::string SSLKey;
  std::string RedisMode;
  std::string RedisNodes;
  std::string MasterName;  // sentinel master
  std::string SentinelPassword;
  bool SSHEnabled = false;
  std::string SSHHost;
  int64_t SSHPort = 0;
  std::string SSHUser;
  std::string SSHAuth;
  std::string SSHPassword;
  std::string SSHPrivateKey;  // kept and passed on as it is
  std::string SSHPassphrase;
  std::optional<bool> SavePassword;  // the front end's choice, kept, not interpreted

  // The connection request of this profile, secrets decoded; every
  // per-request field is empty. SSL is on when SSL is set or SSLMode names a
  // mode other than "disable"; the mode is then SSLMode, or "require" for an
  // empty or "disable" one, and "disable" when SSL is off. A blank RedisMode
  // becomes "standalone".
  db::ConnReq ToConnReq() const;
  ConnectionSummary Summary() const;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &SavedConnection::ID);
    v.field("name", &SavedConnection::Name);
    v.field("driver", &SavedConnection::Driver);
    v.field("host", &SavedConnection::Host);
    v.field("port", &SavedConnection::Port);
    v.field("user", &SavedConnection::User);
    v.field("password", &SavedConnection::Password);
    v.field("database", &SavedConnection::Database);
    v.field("service", &SavedConnection::Service, Omit::kEmpty);
    v.field("ssl", &SavedConnection::SSL, Omit::kEmpty);
    v.field("sslMode", &SavedConnection::SSLMode, Omit::kEmpty);
    v.field("sslCA", &SavedConnection::SSLCA, Omit::kEmpty);
    v.field("sslCert", &SavedConnection::SSLCert, Omit::kEmpty);
    v.field("sslKey", &SavedConnection::SSLKey, Omit::kEmpty);
    v.field("redisMode", &SavedConnection::RedisMode, Omit::kEmpty);
    v.field("redisNodes", &SavedConnection::RedisNodes, Omit::kEmpty);
    v.field("masterName", &SavedConnection::MasterName, Omit::kEmpty);
    v.field("sentinelPassword", &SavedConnection::SentinelPassword, Omit::kEmpty);
    v.field("sshEnabled", &SavedConnection::SSHEnabled, Omit::kEmpty);
    v.field("sshHost", &SavedConnection::SSHHost, Omit::kEmpty);
    v.field("sshPort", &SavedConnection::SSHPort, Omit::kEmpty);
    v.field("sshUser", &SavedConnection::SSHUser, Omit::kEmpty);
    v.field("sshAuth", &SavedConnection::SSHAuth, Omit::kEmpty);
    v.field("sshPassword", &SavedConnection::SSHPassword, Omit::kEmpty);
    v.field("sshPrivateKey", &SavedConnection::SSHPrivateKey, Omit::kEmpty);
    v.field("sshPassphrase", &SavedConnection::SSHPassphrase, Omit::kEmpty);
    v.field("savePassword", &SavedConnection::SavePassword, Omit::kEmpty);
  }
};

// `home` is the user's home directory as main read it (empty when unknown);
// every path below lives in its ".kelvra" directory.

// The path of connections.json, or "$HOME is not defined".
Result<std::string> ConnectionsPath(std::string_view home);

// Every profile in file order. A missing file is an empty list; a file that
// does not decode fails with "connections.json: " and the decoder's message.
Result<std::vector<SavedConnection>> LoadConnections(std::string_view home);

// Replaces the file with `list` as indented JSON (mode 0600, the directory
// created with mode 0700): written to a temporary file in the same directory
// and renamed over it, so readers see the old or the new file, never a part.
// On failure the old file is untouched and the temporary file removed.
Status SaveConnections(std::string_view home, const std::vector<SavedConnection>& list);

// A copy of the first profile whose ID is exactly `id` (no trimming, case
// counts); "connection not found: <id>" when there is none.
Result<SavedConnection> FindConnection(std::string_view home, std::string_view id);

}  // namespace kelvra::aitools

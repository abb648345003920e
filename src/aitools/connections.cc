/*
 * Reads and writes the saved profiles as one JSON list and turns a profile into a connection
 * request. FindConnection goes through LoadConnections, and ToConnReq is the step that decodes the
 * stored secrets.
 */
#include "aitools/connections.h"

#include "aitools/json_file.h"
#include "aitools/secrets.h"
#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"

namespace kelvra::aitools {

db::ConnReq SavedConnection::ToConnReq() const {
  db::ConnReq r;
  r.Driver = Driver;
  r.Host = Host;
  r.Port = Port;
  r.User = User;
  r.Password = DecodeSecret(Password);
  r.Database = Database;
  r.Service = Service;
  r.SSL = SSL || (!SSLMode.empty() && SSLMode != "disable");
  if (r.SSL) {
    r.SSLMode = SSLMode.empty() || SSLMode == "disable" ? "require" : SSLMode;
  } else {
    r.SSLMode = "disable";
  }
  r.SSLCA = SSLCA;
  r.SSLCert = SSLCert;
  r.SSLKey = SSLKey;
  // Trimming serves only the blank test; a mode such as " cluster " is passed on with its blanks.
  r.RedisMode = TrimSpace(RedisMode).empty() ? "standalone" : RedisMode;
  r.RedisNodes = RedisNodes;
  r.MasterName = MasterName;
  r.SentinelPassword = DecodeSecret(SentinelPassword);
  r.SSHEnabled = SSHEnabled;
  r.SSHHost = SSHHost;
  r.SSHPort = SSHPort;
  r.SSHUser = SSHUser;
  r.SSHAuth = SSHAuth;
  r.SSHPassword = DecodeSecret(SSHPassword);
  r.SSHPrivateKey = SSHPrivateKey;
  r.SSHPassphrase = DecodeSecret(SSHPassphrase);
  return r;
}

// Values are matched to ConnectionSummary by position, so reordering its string members would
// silently swap them.
ConnectionSummary SavedConnection::Summary() const { return {ID, Name, Driver, Host, Port, Database}; }

Result<std::string> ConnectionsPath(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  return dir + "/connections.json";
}

Result<std::vector<SavedConnection>> LoadConnections(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string path, ConnectionsPath(home));
  return LoadJSONList<SavedConnection>(path, "connections.json");
}

Status SaveConnections(std::string_view home, const std::vector<SavedConnection>& list) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  // The directory has to exist before the temporary file can be created in it. The file name below
  // must stay equal to the one in ConnectionsPath, or loads would miss the save.
  KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir));
  return WritePrivateFile(dir + "/connections.json", json::Encode(list, 2), ".connections-*.json");
}

Result<SavedConnection> FindConnection(std::string_view home, std::string_view id) {
  // A file that fails to decode returns its own error here, not "connection not found".
  KELVRA_ASSIGN_OR_RETURN(std::vector<SavedConnection> list, LoadConnections(home));
  for (const SavedConnection& c : list) {
    if (c.ID == id) return c;
  }
  return Status::NotFound(Fmt("connection not found: %s", {id}));
}

}  // namespace kelvra::aitools

/*
 * Builds a small set of keys and certificates by running one openssl shell script, and keeps the
 * outcome for the rest of the process. The first GetTestCerts call runs make() under a once flag;
 * later calls read the same Made, whether it holds paths or the reason for a failure. An exit
 * handler removes the directory after a success.
 */
#include "testing/certs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "testing/process.h"

namespace kelvra::testing {

namespace {

struct Made {
  TestCerts certs;
  bool ok = false;
  Unavailable why;
};

Made* make() {
  auto* m = new Made();
  if (!HaveProgram("openssl")) {
    m->why = {"openssl command line not installed", true};
    return m;
  }
  std::string dir = MakeTempDir("kcerts");
  if (dir.empty()) {
    m->why = {"cannot create a temp dir"};
    return m;
  }
  // Servers started as other users (PostgreSQL runs as "postgres") read these.
  chmod(dir.c_str(), 0755);
  // set -e ends the script at the first failing command, so a failure shows in the exit status.
  // x509 -req does not copy extensions from the request by default, so mk writes them to an .ext
  // file; in IP:::1 the address is ::1 after the IP: prefix.
  const std::string script = R"(set -e
cd ')" + dir + R"('
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Kelvra Test CA" -keyout ca.key -out ca.crt
q openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Kelvra Other CA" -keyout otherca.key -out otherca.crt
mk() {
  q openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout $1.key -out $1.csr
  printf "subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\n" "$3" > $1.ext
  q openssl x509 -req -in $1.csr -CA $4.crt -CAkey $4.key -CAcreateserial -days 3650 -extfile $1.ext -out $1.crt
}
mk server localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca
mk wrong wrong.invalid "DNS:wrong.invalid" ca
mk client kelvra "DNS:kelvra" ca
mk otherserver localhost "DNS:localhost,IP:127.0.0.1" otherca
chmod 644 *.crt *.key
)";
  std::string out;
  if (RunShell(script, &out) != 0) {
    m->why = {"openssl failed: " + out};
    // Removed here because removeAtExit skips a Made that is not ok.
    RemoveTree(dir);
    return m;
  }
  TestCerts& c = m->certs;
  c.dir = dir;
  c.ca_crt = dir + "/ca.crt";
  c.ca_key = dir + "/ca.key";
  c.server_crt = dir + "/server.crt";
  c.server_key = dir + "/server.key";
  c.wrong_crt = dir + "/wrong.crt";
  c.wrong_key = dir + "/wrong.key";
  c.client_crt = dir + "/client.crt";
  c.client_key = dir + "/client.key";
  c.other_ca_crt = dir + "/otherca.crt";
  c.other_server_crt = dir + "/otherserver.crt";
  c.other_server_key = dir + "/otherserver.key";
  m->ok = true;
  return m;
}

// Not freed, so pointers from GetTestCerts stay valid until the process ends.
Made* g_made = nullptr;

void removeAtExit() {
  if (g_made != nullptr && g_made->ok) RemoveTree(g_made->certs.dir);
}

}  // namespace

std::string TestCerts::Pem(const std::string& path) { return ReadTextFile(path); }

const TestCerts* GetTestCerts(Unavailable* why) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_made = make();
    std::atexit(removeAtExit);
  });
  if (!g_made->ok) {
    if (why != nullptr) *why = g_made->why;
    return nullptr;
  }
  return &g_made->certs;
}

}  // namespace kelvra::testing

#pragma once

// Test certificates made with the openssl command line once per test binary:
// a test CA, server certificates for the right and a wrong host name, a client
// certificate, and an unrelated second CA with a server certificate of its own.

#include <string>

#include "testing/process.h"

namespace kelvra::testing {

struct TestCerts {
  std::string dir;         // holds every file below; removed when the binary exits
  std::string ca_crt;      // "Kelvra Test CA"
  std::string ca_key;
  std::string server_crt;  // CN=localhost, SAN localhost, 127.0.0.1, ::1; issued by ca
  std::string server_key;
  std::string wrong_crt;   // CN=wrong.invalid, SAN wrong.invalid only; issued by ca
  std::string wrong_key;
  std::string client_crt;  // CN=kelvra (client authentication); issued by ca
  std::string client_key;
  std::string other_ca_crt;      // an unrelated CA
  std::string other_server_crt;  // localhost/127.0.0.1, issued by the other CA
  std::string other_server_key;

  // The PEM text of one of the files above.
  static std::string Pem(const std::string& path);
};

// The certificates, made on first use (thread-safe). nullptr when they cannot
// be made; *why (when given) then says why (missing: openssl is not installed).
const TestCerts* GetTestCerts(Unavailable* why = nullptr);

}  // namespace kelvra::testing

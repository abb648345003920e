#pragma once

// Where the AI provider's API key is kept: the operating system's credential
// store (the Secret Service, through libsecret), or, on a machine without one,
// a separate file of mode 0600 under ~/.kelvra. The key is never written into
// ai.json and never logged.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/status.h"

namespace kelvra::ai {

// One stored key. Implementations are thread-safe.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key; empty when none is stored.
  virtual Result<std::string> Lookup() = 0;
  // Replaces the stored key with a non-empty one.
  virtual Status Store(std::string_view key) = 0;
};

// The name of the fallback file inside ~/.kelvra.
inline constexpr std::string_view kKeyFileName = "ai-api-key";

// The Secret Service entry of the back end's AI key. When the service cannot
// be reached (no session bus, no service, a collection that cannot be used),
// the key goes to ~/.kelvra/ai-api-key (mode 0600) instead and `log` receives,
// once per store object, a line saying so (never the key). While the service
// works, a key found only in that file is still read, and storing a key in the
// service removes the file. `home` is the home directory; empty when unknown
// (then only the service is used).
std::unique_ptr<KeyStore> NewSystemKeyStore(std::string home, std::function<void(std::string_view)> log);

// Only the file under `home`/.kelvra (tests, and machines known to have no
// credential store).
std::unique_ptr<KeyStore> NewFileKeyStore(std::string home);

}  // namespace kelvra::ai

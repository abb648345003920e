/*
 * Keeps one API key either in a private file alone or in the Secret Service with that file as the
 * fallback. Both stores reach the file through fileKeys. The system store writes to the service
 * first and to the file only when that fails, yet reads the file first, so a non-empty file always
 * outranks the service's entry. That order holds together only because a successful store in the
 * service removes the file. The libsecret calls are the synchronous ones and block until they
 * finish.
 */
#include "ai/keystore.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "ai/config.h"
#include "core/files.h"

namespace kelvra::ai {
namespace {

// This attribute and its value are what finds the entry again, so lookup and store must pass the
// same pair. Changing either would leave a key that is already stored unfound.
constexpr const char* kPurposeAttr = "purpose";
constexpr const char* kPurposeValue = "ai-api-key";
constexpr const char* kEntryLabel = "Kelvra AI API key";

// The schema of the one entry: name "dev.kelvra.ai", one string attribute.
// Built field by field, as the struct has reserved members.
const SecretSchema* keySchema() {
  // A function-local static is initialised once even when several threads arrive together.
  static const SecretSchema* schema = [] {
    static SecretSchema s;
    // The zeroed rest of the attribute table matters: a null name after the first entry ends the
    // list for libsecret.
    std::memset(&s, 0, sizeof s);
    s.name = "dev.kelvra.ai";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kPurposeAttr;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return &s;
  }();
  return schema;
}

// Takes ownership of err, so the message is copied before the error is freed and the caller must
// not use err again.
Status gerrorStatus(GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "credential store error";
  if (err != nullptr) g_error_free(err);
  return Status::Unavailable(std::move(msg));
}

class fileKeys {
 public:
  explicit fileKeys(std::string home) : home_(std::move(home)) {}

  Result<std::string> path() const {
    KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home_));
    return dir + "/" + std::string(kKeyFileName);
  }

  Result<std::string> Read() const {
    KELVRA_ASSIGN_OR_RETURN(std::string p, path());
    auto data = ReadFile(p);
    // A missing file means no key is stored; other read errors are passed on.
    if (!data.ok() && data.status().code() == Code::kNotFound) return std::string();
    return data;
  }

  Status Write(std::string_view key) const {
    KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home_));
    KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir));
    return WritePrivateFile(dir + "/" + std::string(kKeyFileName), key);
  }

  void Remove() const {
    auto p = path();
    if (p.ok()) ::unlink(p.value().c_str());
  }

 private:
  const std::string home_;
};

class fileKeyStore : public KeyStore {
 public:
  explicit fileKeyStore(std::string home) : file_(std::move(home)) {}
  Result<std::string> Lookup() override { return file_.Read(); }
  Status Store(std::string_view key) override { return file_.Write(key); }

 private:
  fileKeys file_;
};

class systemKeyStore : public KeyStore {
 public:
  systemKeyStore(std::string home, std::function<void(std::string_view)> log)
      : home_known_(!home.empty()), file_(std::move(home)), log_(std::move(log)) {}

  // A key in the fallback file is newer than the service's entry: storing in
  // the service removes the file, so the file only exists after a store that
  // the service could not take.
  Result<std::string> Lookup() override {
    if (home_known_) {
      auto from_file = file_.Read();
      // A file that is empty or cannot be read does not end the lookup; the service is asked next.
      if (from_file.ok() && !from_file.value().empty()) return from_file;
    }
    GError* err = nullptr;
    // The attribute pairs are variadic and need the closing null.
    gchar* pw = secret_password_lookup_sync(keySchema(), nullptr, &err, kPurposeAttr, kPurposeValue, nullptr);
    if (err != nullptr) return gerrorStatus(err);
    // Null without an error means the service answered but has no such entry.
    if (pw == nullptr) return std::string();
    std::string key(pw);
    secret_password_free(pw);
    return key;
  }

  Status Store(std::string_view key) override {
    // A string_view need not end in a zero byte, which the C call requires.
    std::string k(key);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, kEntryLabel, k.c_str(), nullptr,
                                             &err, kPurposeAttr, kPurposeValue, nullptr);
    if (ok && err == nullptr) {
      if (home_known_) file_.Remove();
      return Status();
    }
    // Reading the error here also frees it; its text is kept for the log line below.
    Status why = gerrorStatus(err);
    if (!home_known_) return why;
    // If the file cannot be written either, that error is returned and nothing is logged.
    KELVRA_RETURN_IF_ERROR(file_.Write(key));
    // exchange sets the flag and returns its old value in one step, so two threads failing
    // together still log one line.
    if (!logged_.exchange(true) && log_) {
      auto p = file_.path();
      log_("no credential store available (" + why.message() + "); the AI API key is kept in " +
           (p.ok() ? p.value() : std::string(kKeyFileName)) + " (mode 0600)");
    }
    return Status();
  }

 private:
  // Must stay declared before file_: members are initialised in this order, and home has to be
  // tested before it is moved from.
  const bool home_known_;
  const fileKeys file_;
  const std::function<void(std::string_view)> log_;
  std::atomic<bool> logged_{false};
};

}  // namespace

std::unique_ptr<KeyStore> NewSystemKeyStore(std::string home, std::function<void(std::string_view)> log) {
  return std::make_unique<systemKeyStore>(std::move(home), std::move(log));
}

std::unique_ptr<KeyStore> NewFileKeyStore(std::string home) { return std::make_unique<fileKeyStore>(std::move(home)); }

}  // namespace kelvra::ai

/*
 * Reduces a connection, a database and a statement to one canonical text and its digest, then
 * checks a presented digest against it. VerifyAgentBind recomputes through ConfirmAgentBindHash,
 * which puts the database in front of the statement and hands over to ConfirmBindHash, so issuing
 * and checking share one text form.
 */
#include "aitools/confirm_bind.h"

#include <openssl/evp.h>

#include <limits>

#include "core/strings.h"
#include "db/danger.h"

namespace kelvra::aitools {

std::string ConfirmBindHash(std::string_view connection_id, std::string_view statement) {
  std::string input(TrimSpace(connection_id));
  // Added after trimming and outside truncateSQL, so this line feed survives the collapsing,
  // unlike the one after the database.
  input += '\n';
  // Collapsing white space is the excerpt rule without a cut.
  input += db::truncateSQL(statement, std::numeric_limits<size_t>::max());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  // The explicit length matters because digest bytes may be zero.
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string ConfirmAgentBindHash(std::string_view connection_id, std::string_view database,
                                 std::string_view statement) {
  std::string text(TrimSpace(database));
  text += '\n';
  text += statement;
  return ConfirmBindHash(connection_id, text);
}

Status VerifyAgentBind(std::string_view connection_id, std::string_view database, std::string_view statement,
                       std::string_view bind) {
  std::string_view presented = TrimSpace(bind);
  if (!presented.empty() && EqualFoldASCII(presented, ConfirmAgentBindHash(connection_id, database, statement))) {
    return Status();
  }
  return Status::PermissionDenied("confirmBind mismatch: statement, connection or database changed; re-confirm required");
}

}  // namespace kelvra::aitools

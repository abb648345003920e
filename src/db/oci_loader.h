#pragma once

// The few calls of the Oracle client library (OCI) that the Oracle driver
// uses, resolved at run time from the user's own installation. Declared here
// from the library's documented behaviour; nothing else of it is needed to
// build or run the rest of the program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/result.h"

namespace kelvra::db::oci {

using sword = int32_t;
using ub4 = uint32_t;
using sb4 = int32_t;
using ub2 = uint16_t;
using sb2 = int16_t;
using text = unsigned char;

// Return codes.
inline constexpr sword kSuccess = 0;
inline constexpr sword kSuccessWithInfo = 1;
inline constexpr sword kNoData = 100;
inline constexpr sword kError = -1;
inline constexpr sword kInvalidHandle = -2;

// Modes.
inline constexpr ub4 kDefault = 0;
inline constexpr ub4 kThreaded = 0x1;
inline constexpr ub4 kCommitOnSuccess = 0x20;
inline constexpr ub4 kNativeSyntax = 1;
inline constexpr ub2 kFetchNext = 0x02;
inline constexpr ub4 kCredRdbms = 1;

// Handle and descriptor types.
inline constexpr ub4 kHtypeEnv = 1;
inline constexpr ub4 kHtypeError = 2;
inline constexpr ub4 kHtypeSvcCtx = 3;
inline constexpr ub4 kHtypeStmt = 4;
inline constexpr ub4 kHtypeServer = 8;
inline constexpr ub4 kHtypeSession = 9;
inline constexpr ub4 kDtypeParam = 53;

// Attributes.
inline constexpr ub4 kAttrDataSize = 1;
inline constexpr ub4 kAttrDataType = 2;
inline constexpr ub4 kAttrName = 4;
inline constexpr ub4 kAttrServer = 6;
inline constexpr ub4 kAttrSession = 7;
inline constexpr ub4 kAttrRowCount = 9;
inline constexpr ub4 kAttrParamCount = 18;
inline constexpr ub4 kAttrUsername = 22;
inline constexpr ub4 kAttrPassword = 23;
inline constexpr ub4 kAttrStmtType = 24;
inline constexpr ub2 kStmtSelect = 1;

// External data types.
inline constexpr ub2 kSqltNum = 2;
inline constexpr ub2 kSqltStr = 5;
inline constexpr ub2 kSqltLong = 8;
inline constexpr ub2 kSqltDate = 12;
inline constexpr ub2 kSqltBin = 23;
inline constexpr ub2 kSqltLongBin = 24;
inline constexpr ub2 kSqltBDouble = 22;
inline constexpr ub2 kSqltIBFloat = 100;
inline constexpr ub2 kSqltIBDouble = 101;
inline constexpr ub2 kSqltClob = 112;
inline constexpr ub2 kSqltBlob = 113;
inline constexpr ub2 kSqltTimestamp = 187;
inline constexpr ub2 kSqltTimestampTz = 188;
inline constexpr ub2 kSqltTimestampLtz = 232;

// The character set id of AL32UTF8.
inline constexpr ub2 kCharsetUtf8 = 873;

// The resolved entry points. Each is non-null once Load succeeded.
struct Api {
  sword (*EnvNlsCreate)(void** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                        void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*), size_t xtramem_sz,
                        void** usrmempp, ub2 charset, ub2 ncharset);
  sword (*HandleAlloc)(const void* parent, void** hndlpp, ub4 type, size_t xtramem_sz, void** usrmempp);
  sword (*HandleFree)(void* hndlp, ub4 type);
  sword (*DescriptorFree)(void* descp, ub4 type);
  sword (*ServerAttach)(void* srvhp, void* errhp, const text* dblink, sb4 dblink_len, ub4 mode);
  sword (*ServerDetach)(void* srvhp, void* errhp, ub4 mode);
  sword (*AttrSet)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype, void* errhp);
  sword (*AttrGet)(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype, void* errhp);
  sword (*SessionBegin)(void* svchp, void* errhp, void* usrhp, ub4 credt, ub4 mode);
  sword (*SessionEnd)(void* svchp, void* errhp, void* usrhp, ub4 mode);
  sword (*StmtPrepare2)(void* svchp, void** stmtp, void* errhp, const text* stmt, ub4 stmt_len, const text* key,
                        ub4 key_len, ub4 language, ub4 mode);
  sword (*StmtRelease)(void* stmtp, void* errhp, const text* key, ub4 key_len, ub4 mode);
  sword (*BindByPos)(void* stmtp, void** bindp, void* errhp, ub4 position, void* valuep, sb4 value_sz, ub2 dty,
                     void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len, ub4* curelep, ub4 mode);
  sword (*StmtExecute)(void* svchp, void* stmtp, void* errhp, ub4 iters, ub4 rowoff, const void* snap_in,
                       void* snap_out, ub4 mode);
  sword (*ParamGet)(const void* hndlp, ub4 htype, void* errhp, void** parmdpp, ub4 pos);
  sword (*DefineByPos)(void* stmtp, void** defnp, void* errhp, ub4 position, void* valuep, sb4 value_sz, ub2 dty,
                       void* indp, ub2* rlenp, ub2* rcodep, ub4 mode);
  sword (*StmtFetch2)(void* stmtp, void* errhp, ub4 nrows, ub2 orientation, sb4 scroll_offset, ub4 mode);
  sword (*ErrorGet)(void* hndlp, ub4 recordno, text* sqlstate, sb4* errcodep, text* bufp, ub4 bufsiz, ub4 type);
  sword (*Break)(void* hndlp, void* errhp);
  sword (*Reset)(void* hndlp, void* errhp);
  sword (*Ping)(void* svchp, void* errhp, ub4 mode);
};

// The library names tried, in order, when none is given: the unversioned
// name, then the versioned names of the client releases.
std::vector<std::string> DefaultLibraryNames();

// What the user sees when no client library could be loaded.
std::string MissingLibraryMessage();

// Loads the first library of `names` that opens and exports every entry
// point. Thread-safe; a success is kept (the library stays loaded for the
// life of the loader), a failure is tried again on the next call, so a
// client installed while the program runs is found.
class Loader {
 public:
  explicit Loader(std::vector<std::string> names = DefaultLibraryNames()) : names_(std::move(names)) {}
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The entry points, or the missing-library message (with the loader's
  // reason for the last candidate appended).
  Result<const Api*> Load() LOCKS_EXCLUDED(mu_);

 private:
  std::vector<std::string> names_;
  Mutex mu_;
  void* handle_ GUARDED_BY(mu_) = nullptr;
  Api api_ GUARDED_BY(mu_) = Api{};
};

}  // namespace kelvra::db::oci

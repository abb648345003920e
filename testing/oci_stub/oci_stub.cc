// A stand-in for the Oracle client library, built as a shared library by the
// tests: it exports the entry points the driver's loader resolves and answers
// a few scripted statements, so that loading, logging in, binding, fetching,
// errors and breaks run through the driver's real code. What it was sent can
// be read back through the kelvra_oci_stub_* functions.

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sword = int32_t;
using ub4 = uint32_t;
using sb4 = int32_t;
using ub2 = uint16_t;
using sb2 = int16_t;

// Results the entry points hand back. A fetch that cuts a value returns 1 instead, which has no
// constant here.
constexpr sword kSuccess = 0;
constexpr sword kNoData = 100;
constexpr sword kError = -1;

// These numbers must equal what the driver passes as handle types, since OCIAttrGet and
// OCIErrorGet choose their branch by them.
constexpr ub4 kHtypeError = 2;
constexpr ub4 kHtypeStmt = 4;
constexpr ub4 kDtypeParam = 53;

// Buffer formats the driver may ask for. OCIBindByPos takes kSqltStr only, while OCIStmtFetch2
// ends every format with a NUL except kSqltBin and kSqltBDouble.
constexpr ub2 kSqltStr = 5;
constexpr ub2 kSqltBin = 23;
constexpr ub2 kSqltBDouble = 22;

// A result column as OCIAttrGet reports it through a parameter descriptor. OCIStmtFetch2 does not
// look at it: a cell is converted by the type of its define.
struct Col {
  std::string name;
  ub2 type;
  ub2 size;
};
using Cell = std::pair<bool, std::string>;  // present, text (or bytes)

// One struct stands behind every opaque pointer given to the driver, so H can cast any of them
// without a check. Each kind of handle uses only its own group of fields, and the rest keep their
// defaults.
struct Handle {
  ub4 type = 0;
  // The parent given to OCIHandleAlloc. In a statement it is the service context it was prepared
  // on.
  Handle* env = nullptr;
  // Handles made by OCIHandleAlloc live here until the environment is deleted. Statements and
  // parameter descriptors are not in it: their own release calls delete them.
  std::vector<std::unique_ptr<Handle>> owned;  // for the environment
  // error handle
  std::string error;
  // Set together with the text by fail. A later success does not clear them, so they are
  // meaningful only right after a call returned kError.
  sb4 code = 0;
  // session
  std::string user, password;
  // service context: the session's plan, a pending break
  bool has_plan = false;
  // Guarded by g_mu, because OCIBreak sets it from another thread than the one waiting in script.
  bool broken = false;
  Handle* session_owner = nullptr;
  // statement
  std::string sql;
  // Position 1 of the driver is index 0 here, as in the defines.
  std::vector<std::string> binds;
  std::vector<Col> cols;
  std::vector<std::vector<Cell>> rows;
  // Index of the row the next fetch delivers; at rows.size() the fetches report kNoData.
  size_t next = 0;
  ub4 row_count = 0;
  // Where one column goes on each fetch. The pointers belong to the driver and must stay valid
  // until the last fetch of the statement.
  struct Define {
    void* buf;
    sb4 cap;
    ub2 type;
    sb2* ind;
    ub2* len;
    ub2* rcode;
  };
  std::vector<Define> defines;
  // parameter descriptor
  Col col;
};

// Guards the globals below and the broken flag of the service contexts. Both kinds of wait in
// script share g_cv, so whoever changes a condition must notify all waiters.
std::mutex g_mu;
std::condition_variable g_cv;
std::string g_descriptor;
std::string g_statements;
std::string g_committed;  // the statements executed with commit-on-success
int g_breaks = 0;
bool g_released = false;  // lets go of the statements that ignore breaks

Handle* H(void* p) { return static_cast<Handle*>(p); }

// Stores the error for OCIErrorGet and returns kError, so that a caller can fail in one statement.
// Without an error handle only the return code tells of it.
sword fail(void* err, sb4 code, const std::string& msg) {
  if (err != nullptr) {
    H(err)->code = code;
    H(err)->error = msg + "\n";
  }
  return kError;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool has(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

Cell v(std::string s) { return {true, std::move(s)}; }
const Cell kNull = {false, ""};

// Fills the statement's result from its text, as a server would.
sword script(Handle* svc, Handle* st, void* err) {
  const std::string& q = st->sql;
  {
    // The lock ends with this block: the sleeping statements below lock g_mu again, and a
    // std::mutex must not be locked twice by one thread. Statements are recorded before they run,
    // so failed and blocked ones are listed too.
    std::lock_guard<std::mutex> l(g_mu);
    g_statements += q + "\n";
  }
  if (startsWith(q, "ALTER SESSION") || startsWith(q, "SET TRANSACTION") || q == "ROLLBACK") return kSuccess;
  // Tested before the plain sleep, whose condition this text meets as well. In the other order a
  // break would end the deaf statement.
  if (has(q, "DBMS_SESSION.SLEEP") && has(q, "/*deaf*/")) {
    // A server that answers neither the statement nor its break.
    std::unique_lock<std::mutex> l(g_mu);
    // OCIBreak wakes this wait too, but the predicate sends it back to sleep until
    // kelvra_oci_stub_release.
    g_cv.wait(l, [&] { return g_released; });
    return fail(err, 3113, "ORA-03113: end-of-file on communication channel");
  }
  if (has(q, "DBMS_SESSION.SLEEP")) {
    std::unique_lock<std::mutex> l(g_mu);
    // The predicate is tested before sleeping, so a break that arrives between the execute call
    // and this wait is not lost.
    g_cv.wait(l, [&] { return svc->broken; });
    // One break ends one statement; the next sleep on this context waits for a new one.
    svc->broken = false;
    return fail(err, 1013, "ORA-01013: user requested cancel of current operation");
  }
  if (startsWith(q, "UPDATE")) {
    st->row_count = 3;
    return kSuccess;
  }
  // The plan is kept per service context: the display query below finds it only when both
  // statements run on the same one, as a real plan table is seen by its session.
  if (startsWith(q, "EXPLAIN PLAN FOR ")) {
    svc->has_plan = true;
    return kSuccess;
  }
  if (q == "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY())") {
    st->cols = {{"PLAN_TABLE_OUTPUT", 1, 300}};
    if (svc->has_plan) {
      // The middle row is NULL, so a driver that joins the plan lines meets a missing value among
      // them.
      st->rows = {{v("Plan hash value: 1")}, {kNull}, {v("| 0 | SELECT STATEMENT |")}};
    } else {
      st->rows = {{v("ERROR: no statement found")}};
    }
    return kSuccess;
  }
  if (q == "SELECT username FROM all_users ORDER BY username") {
    st->cols = {{"USERNAME", 1, 128}};
    st->rows = {{v("HR")}, {v("SYS")}, {v("SYSTEM")}};
    return kSuccess;
  }
  if (q == "SELECT :1, :2 FROM dual") {
    st->cols = {{":1", 1, 4000}, {":2", 1, 4000}};
    std::vector<Cell> row;
    // Echoes the binds as cells. With only "a" bound the row becomes "a", NULL; an empty bound
    // string stays a present cell of length 0.
    for (const auto& b : st->binds) row.push_back(v(b));
    row.resize(2, kNull);
    st->rows = {row};
    return kSuccess;
  }
  if (q == "SELECT * FROM typed") {
    st->cols = {{"N", 2, 22},       {"NAME", 1, 40},   {"AT", 12, 7},    {"TS", 188, 13},
                {"RAWV", 23, 16},   {"BD", 101, 8},    {"BIG", 2, 22},   {"FRAC", 2, 22}};
    // One row with a value in every column and one with NULL in every column. The raw value is
    // built with an explicit length because it starts with a zero byte, at which a plain literal
    // would end. The 30-digit number does not fit a 64-bit integer.
    st->rows = {
        {v("42"), v("héllo 世界"), v("2024-01-02 03:04:05"), v("2024-01-02 03:04:05.500000000 +01:30"),
         v(std::string("\x00\xff", 2)), v("0.25"), v("123456789012345678901234567890"), v("-.5")},
        {kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull},
    };
    return kSuccess;
  }
  if (q == "SELECT body FROM big") {
    st->cols = {{"BODY", 112, 4000}};
    // 70000 bytes are more than the 4000 the column states and more than a 16-bit length can
    // express, so a small define buffer gets a cut value.
    st->rows = {{v(std::string(70000, 'x'))}};
    return kSuccess;
  }
  return fail(err, 942, "ORA-00942: table or view does not exist");
}

}  // namespace

extern "C" {

// Copies taken under the lock: the test reads them while the driver's call
// threads may append. Valid on the calling thread until its next call.
const char* snapshot(const std::string& s) {
  thread_local std::string copy;
  std::lock_guard<std::mutex> l(g_mu);
  copy = s;
  return copy.c_str();
}
// The three text readers share one copy per thread: calling another of them replaces the text an
// earlier pointer refers to, so keep a std::string when two are compared.
const char* kelvra_oci_stub_descriptor() { return snapshot(g_descriptor); }
const char* kelvra_oci_stub_statements() { return snapshot(g_statements); }
const char* kelvra_oci_stub_committed() { return snapshot(g_committed); }
int kelvra_oci_stub_breaks() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_breaks;
}
// Ends the statements that ignore breaks.
void kelvra_oci_stub_release() {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_released = true;
  }
  g_cv.notify_all();
}
// Resets the records and makes deaf statements block again. State held in handles, such as a plan
// or a pending break, is not touched.
void kelvra_oci_stub_clear() {
  std::lock_guard<std::mutex> l(g_mu);
  g_statements.clear();
  g_committed.clear();
  g_descriptor.clear();
  g_breaks = 0;
  g_released = false;
}

sword OCIEnvNlsCreate(void** envp, ub4, void*, void*, void*, void*, size_t, void**, ub2, ub2) {
  auto* e = new Handle();
  e->type = 1;
  *envp = e;
  return kSuccess;
}

// Stores the raw pointer for the driver and keeps ownership in the parent, which therefore has to
// be an environment that outlives the handle.
sword OCIHandleAlloc(const void* parent, void** out, ub4 type, size_t, void**) {
  Handle* env = H(const_cast<void*>(parent));
  auto h = std::make_unique<Handle>();
  h->type = type;
  h->env = env;
  *out = h.get();
  env->owned.push_back(std::move(h));
  return kSuccess;
}

// Only the environment (type 1) is really deleted, and everything it owns goes with it. Deleting
// another handle here would free it a second time when the environment goes.
sword OCIHandleFree(void* h, ub4 type) {
  if (type == 1) delete H(h);
  return kSuccess;
}

sword OCIDescriptorFree(void* d, ub4) {
  delete H(d);
  return kSuccess;
}

// The descriptor comes with a length and is recorded before the outcome is decided, so a test can
// read it after a refused connection as well.
sword OCIServerAttach(void* srv, void* err, const unsigned char* link, sb4 len, ub4) {
  std::string d(reinterpret_cast<const char*>(link), static_cast<size_t>(len));
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_descriptor = d;
  }
  // The closing parenthesis is part of the match: (PORT=1) is refused, while (PORT=1521) connects.
  if (has(d, "(PORT=1)")) return fail(err, 12541, "ORA-12541: TNS:no listener");
  return kSuccess;
}

sword OCIServerDetach(void*, void*, ub4) { return kSuccess; }

// The strings are taken by size, as they need not end with a NUL. Attributes not listed are
// accepted and dropped.
sword OCIAttrSet(void* target, ub4, void* value, ub4 size, ub4 attr, void*) {
  Handle* h = H(target);
  if (attr == 22) h->user.assign(static_cast<const char*>(value), size);
  if (attr == 23) h->password.assign(static_cast<const char*>(value), size);
  if (attr == 7) h->session_owner = H(value);
  return kSuccess;
}

// An attribute that is not listed leaves *value as the caller set it and still reports success.
// Only the column name uses *size.
sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* size, ub4 attr, void*) {
  const Handle* h = static_cast<const Handle*>(target);
  if (type == kHtypeStmt) {
    if (attr == 24) {
      // Decided by the first word alone, in capitals: "WITH x AS ..." counts as a query (1),
      // "UPDATE t ..." does not (2).
      bool select = startsWith(h->sql, "SELECT") || startsWith(h->sql, "WITH");
      *static_cast<ub2*>(value) = select ? 1 : 2;
    }
    // Zero until OCIStmtExecute has run, because script sets the columns.
    if (attr == 18) *static_cast<ub4*>(value) = static_cast<ub4>(h->cols.size());
    if (attr == 9) *static_cast<ub4*>(value) = h->row_count;
    return kSuccess;
  }
  if (type == kDtypeParam) {
    if (attr == 4) {
      *static_cast<const char**>(value) = h->col.name.c_str();
      *size = static_cast<ub4>(h->col.name.size());
    }
    if (attr == 2) *static_cast<ub2*>(value) = h->col.type;
    if (attr == 1) *static_cast<ub2*>(value) = h->col.size;
  }
  return kSuccess;
}

// The password must have been put on the session handle with OCIAttrSet before. Any user gets in
// unless the password is "wrong".
sword OCISessionBegin(void* svc, void* err, void* sess, ub4, ub4) {
  if (H(sess)->password == "wrong") return fail(err, 1017, "ORA-01017: invalid username/password; logon denied");
  (void)svc;
  return kSuccess;
}

sword OCISessionEnd(void*, void*, void*, ub4) { return kSuccess; }

// The text is copied, so the driver may free its own. The handle belongs to the driver until
// OCIStmtRelease.
sword OCIStmtPrepare2(void* svc, void** stmt, void*, const unsigned char* text, ub4 len, const unsigned char*, ub4,
                      ub4, ub4) {
  auto* st = new Handle();
  st->type = kHtypeStmt;
  st->sql.assign(reinterpret_cast<const char*>(text), len);
  st->env = H(svc);
  *stmt = st;
  return kSuccess;
}

sword OCIStmtRelease(void* stmt, void*, const unsigned char*, ub4, ub4) {
  delete H(stmt);
  return kSuccess;
}

// Copies the value at bind time, so later changes to the buffer are not seen by the execution.
// strnlen stops at the NUL and never reads beyond size.
sword OCIBindByPos(void* stmt, void**, void*, ub4 pos, void* value, sb4 size, ub2 type, void*, ub2*, ub2*, ub4,
                   ub4*, ub4) {
  Handle* st = H(stmt);
  if (type != kSqltStr) return kError;
  // Positions may come in any order; the ones skipped are empty strings until they are bound.
  if (st->binds.size() < pos) st->binds.resize(pos);
  st->binds[pos - 1] = std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
  return kSuccess;
}

// Runs the whole statement at once: the rows are in the handle afterwards, and fetching only hands
// them out.
sword OCIStmtExecute(void* svc, void* stmt, void* err, ub4, ub4, const void*, void*, ub4 mode) {
  // The commit-on-success bit. The text is recorded before the statement runs, so it says the
  // driver asked for the commit, not that the statement succeeded.
  if (mode & 0x20) {
    std::lock_guard<std::mutex> l(g_mu);
    g_committed += H(stmt)->sql + "\n";
  }
  return script(H(svc), H(stmt), err);
}

sword OCIParamGet(const void* stmt, ub4, void*, void** out, ub4 pos) {
  const Handle* st = static_cast<const Handle*>(stmt);
  // Positions start at 1, so 0 is refused before pos - 1 can wrap around.
  if (pos == 0 || pos > st->cols.size()) return kError;
  auto* p = new Handle();
  p->type = kDtypeParam;
  // A copy, so the descriptor stays usable after the statement is released. The caller frees it
  // with OCIDescriptorFree.
  p->col = st->cols[pos - 1];
  *out = p;
  return kSuccess;
}

sword OCIDefineByPos(void* stmt, void**, void*, ub4 pos, void* buf, sb4 cap, ub2 type, void* ind, ub2* len,
                     ub2* rcode, ub4) {
  Handle* st = H(stmt);
  if (st->defines.size() < pos) st->defines.resize(pos);
  st->defines[pos - 1] = Handle::Define{buf, cap, type, static_cast<sb2*>(ind), len, rcode};
  return kSuccess;
}

// Delivers one row per call, whatever number of rows is asked for, into the buffers given to
// OCIDefineByPos.
sword OCIStmtFetch2(void* stmt, void*, ub4, ub2, sb4, ub4) {
  Handle* st = H(stmt);
  if (st->next >= st->rows.size()) return kNoData;
  const auto& row = st->rows[st->next++];
  sword rc = kSuccess;
  for (size_t i = 0; i < st->defines.size() && i < row.size(); ++i) {
    const auto& d = st->defines[i];
    *d.rcode = 0;
    // A NULL is told by the indicator alone; the buffer and the length keep what the previous row
    // left there.
    if (!row[i].first) {
      *d.ind = -1;
      continue;
    }
    *d.ind = 0;
    const std::string& s = row[i].second;
    if (d.type == kSqltBDouble) {
      // The cell's text becomes the eight bytes of a native double: "0.25" arrives as 0.25.
      double x = std::strtod(s.c_str(), nullptr);
      std::memcpy(d.buf, &x, sizeof x);
      *d.len = sizeof x;
      continue;
    }
    // Text needs one byte for its NUL. With a buffer of 101 bytes a string of 70000 is cut to 100
    // and raw data to 101.
    size_t room = static_cast<size_t>(d.cap) - (d.type == kSqltBin ? 0 : 1);
    size_t n = s.size();
    if (n > room) {
      n = room;
      *d.rcode = 1406;
      rc = 1;  // with information: a value was cut
    }
    std::memcpy(d.buf, s.data(), n);
    if (d.type != kSqltBin) static_cast<char*>(d.buf)[n] = '\0';
    *d.len = static_cast<ub2>(n);
  }
  return rc;
}

// Gives the last error stored by fail, whichever record number is asked for. snprintf cuts the
// text to the buffer and terminates it.
sword OCIErrorGet(void* h, ub4, unsigned char*, sb4* code, unsigned char* buf, ub4 size, ub4 type) {
  if (type != kHtypeError || H(h)->error.empty()) return kNoData;
  *code = H(h)->code;
  std::snprintf(reinterpret_cast<char*>(buf), size, "%s", H(h)->error.c_str());
  return kSuccess;
}

// Called while another thread is inside OCIStmtExecute. The flag is set under g_mu so that the
// waiting statement cannot miss it between its test and its sleep.
sword OCIBreak(void* svc, void*) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    ++g_breaks;
    H(svc)->broken = true;
  }
  g_cv.notify_all();
  return kSuccess;
}

sword OCIReset(void*, void*) { return kSuccess; }

sword OCIPing(void*, void*, ub4) { return kSuccess; }

}  // extern "C"

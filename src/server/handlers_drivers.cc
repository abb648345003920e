/*
 * Reports driver status and installs drivers, by name or from an uploaded zip, through a
 * provisioner that must outlive the router. Unusable requests answer 400, but a failed install or
 * import answers 200 with "ok":false, so clients must read the body and not just the status. An
 * upload goes through a temporary file because the import takes a path. After a success the status
 * is queried again for the answer.
 */
#include "server/handlers_drivers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "agent/provision.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/strings.h"
#include "server/multipart.h"

namespace kelvra::server {
namespace {

struct InstallReq {
  std::string Driver;

  template <typename V>
  static void describe(V& v) {
    v.field("driver", &InstallReq::Driver);
  }
};

std::shared_ptr<Context> requestContext(const Request& req) { return req.ctx ? req.ctx : Context::Background(); }

// {"drivers": [...], <extra>..., "ok": true}: the keys in byte order.
std::string statusAnswer(const std::vector<agent::DriverStatus>& drivers, const std::string& imported) {
  // imported is JSON text and goes in unquoted: "3" gives "imported":3. "0" is written too; only
  // the empty string leaves the key out.
  std::string out = "{\"drivers\":" + json::Encode(drivers);
  if (!imported.empty()) out += ",\"imported\":" + imported;
  out += ",\"ok\":true}";
  return out;
}

void writeNotOK(ResponseWriter& w, const std::string& message) {
  Value v{Value::Object{}};
  v.set("error", message);
  v.set("ok", false);
  WriteValue(w, 200, v);
}

// The upload as a file "kelvra-driver-import-*.zip" in the temporary
// directory; removed by the destructor once created.
class TempUpload {
 public:
  Status Save(const std::string& tmpdir, std::string_view data) {
    std::string pattern = (tmpdir.empty() ? std::string("/tmp") : tmpdir) + "/kelvra-driver-import-XXXXXX.zip";
    // The 4 is the length of ".zip", the suffix kept behind the X's. mkostemps writes the chosen
    // name back into pattern.
    UniqueFd fd(mkostemps(pattern.data(), 4, O_CLOEXEC));
    if (!fd.valid()) return Status::Internal("open " + pattern + ": " + std::strerror(errno));
    // Set only once the file exists, so a failed open leaves the destructor nothing to unlink,
    // while a later write error still gets the file removed.
    path_ = pattern;
    size_t off = 0;
    // write may take less than it was given: of 10 bytes, a first write of 4 leaves 6 to send from
    // offset 4. An interrupted call is repeated.
    while (off < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Internal("write " + path_ + ": " + std::strerror(errno));
      off += static_cast<size_t>(n);
    }
    // Closed by hand because close can report a late write error, and released first so that
    // UniqueFd doesn't close the descriptor again.
    if (::close(fd.release()) != 0) return Status::Internal("close " + path_ + ": " + std::strerror(errno));
    return Status();
  }
  ~TempUpload() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void RegisterDriverRoutes(Router& r, const Services& s) {
  agent::Provisioner* prov = s.drivers;
  if (prov == nullptr) return;

  r.GET("/api/drivers/status", [prov](Request& req, ResponseWriter& w) {
    auto ctx = requestContext(req);
    WriteJSON(w, 200, "{\"drivers\":" + json::Encode(prov->DriversStatus(*ctx)) + "}");
  });

  r.POST("/api/drivers/install", [prov](Request& req, ResponseWriter& w) {
    InstallReq in;
    if (!json::Bind(req.body, &in).ok() || in.Driver.empty()) return WriteError(w, 400, "缺少 driver");
    auto ctx = requestContext(req);
    if (Status st = prov->InstallDriver(*ctx, in.Driver); !st.ok()) return writeNotOK(w, st.message());
    WriteJSON(w, 200, statusAnswer(prov->DriversStatus(*ctx), ""));
  });

  r.POST("/api/drivers/import", [prov](Request& req, ResponseWriter& w) {
    auto file = FindFormFile(req.Header("Content-Type"), req.body, "file");
    if (!file) return WriteError(w, 400, "缺少 file 字段（zip）");
    // Judged by the name alone, in either letter case: "Pack.ZIP" passes.
    if (!EndsWith(ToLowerASCII(file->filename), ".zip")) return WriteError(w, 400, "只接受 .zip 离线包");
    // Must stay in scope until the import returns, since its destructor deletes the file.
    TempUpload upload;
    if (Status st = upload.Save(prov->settings().Env("TMPDIR"), file->data); !st.ok()) {
      return WriteError(w, 500, st.message());
    }
    auto n = prov->ImportOfflinePack(upload.path());
    if (!n.ok()) return writeNotOK(w, n.status().message());
    auto ctx = requestContext(req);
    WriteJSON(w, 200, statusAnswer(prov->DriversStatus(*ctx), std::to_string(n.value())));
  });
}

}  // namespace kelvra::server

/*
 * Finds the Oracle client library at run time and fills a table of function pointers from it.
 * Loader::Load tries the candidate names in order under the mutex, and resolveAll must find every
 * entry point before a library is accepted. The accepted handle and table are kept for later
 * calls, while a failure keeps nothing and leads to a message for the user.
 */
#include "db/oci_loader.h"

#include <dlfcn.h>

namespace kelvra::db::oci {

std::vector<std::string> DefaultLibraryNames() {
  return {"libclntsh.so", "libclntsh.so.23.1", "libclntsh.so.21.1", "libclntsh.so.19.1",
          "libclntsh.so.18.1", "libclntsh.so.12.1"};
}

std::string MissingLibraryMessage() {
  return "未找到 Oracle 客户端库 libclntsh.so：请安装 Oracle Instant Client（Basic 或 Basic Light），"
         "并把其目录加入 LD_LIBRARY_PATH 后重启 Kelvra";
}

Loader::~Loader() {
  // Pointers handed out by Load point into this object and the library, so they must not be used
  // after this.
  if (handle_ != nullptr) ::dlclose(handle_);
}

namespace {

template <typename F>
bool resolve(void* h, const char* name, F* out) {
  void* p = ::dlsym(h, name);
  if (p == nullptr) return false;
  *out = reinterpret_cast<F>(p);
  return true;
}

bool resolveAll(void* h, Api* a) {
  return resolve(h, "OCIEnvNlsCreate", &a->EnvNlsCreate) && resolve(h, "OCIHandleAlloc", &a->HandleAlloc) &&
         resolve(h, "OCIHandleFree", &a->HandleFree) && resolve(h, "OCIDescriptorFree", &a->DescriptorFree) &&
         resolve(h, "OCIServerAttach", &a->ServerAttach) && resolve(h, "OCIServerDetach", &a->ServerDetach) &&
         resolve(h, "OCIAttrSet", &a->AttrSet) && resolve(h, "OCIAttrGet", &a->AttrGet) &&
         resolve(h, "OCISessionBegin", &a->SessionBegin) && resolve(h, "OCISessionEnd", &a->SessionEnd) &&
         resolve(h, "OCIStmtPrepare2", &a->StmtPrepare2) && resolve(h, "OCIStmtRelease", &a->StmtRelease) &&
         resolve(h, "OCIBindByPos", &a->BindByPos) && resolve(h, "OCIStmtExecute", &a->StmtExecute) &&
         resolve(h, "OCIParamGet", &a->ParamGet) && resolve(h, "OCIDefineByPos", &a->DefineByPos) &&
         resolve(h, "OCIStmtFetch2", &a->StmtFetch2) && resolve(h, "OCIErrorGet", &a->ErrorGet) &&
         resolve(h, "OCIBreak", &a->Break) && resolve(h, "OCIReset", &a->Reset) && resolve(h, "OCIPing", &a->Ping);
}

}  // namespace

Result<const Api*> Loader::Load() {
  MutexLock l(&mu_);
  if (handle_ != nullptr) return &api_;
  std::string why;
  for (const auto& name : names_) {
    ::dlerror();
    // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call.
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      why = e != nullptr ? e : name;
      continue;
    }
    // Filled apart from api_, so a candidate that lacks an entry point leaves no stray pointers
    // behind.
    Api api{};
    if (!resolveAll(h, &api)) {
      why = name + ": not an Oracle client library (an entry point is missing)";
      ::dlclose(h);
      continue;
    }
    handle_ = h;
    api_ = api;
    return &api_;
  }
  // why holds the reason of the last candidate tried; it stays empty when names_ is empty.
  std::string msg = MissingLibraryMessage();
  if (!why.empty()) msg += "（" + why + "）";
  return Status::Unavailable(msg);
}

}  // namespace kelvra::db::oci

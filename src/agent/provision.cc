/*
 * Gets everything an agent process needs in place and builds its command line. AgentCommand runs
 * the whole path: find Java 17 or later, make sure the agent jar and the driver's own jars exist,
 * fetch Gson, then assemble the arguments. InstallDriver does the same up to the driver jars, and
 * DriversStatus only reports what is there. Missing agent and driver jars are downloaded against
 * an expected digest, with the offline pack as fallback. The file system is the shared state: a
 * file under its final name counts as installed, so data is checked under a temporary name or in
 * memory and then renamed.
 */
#include "agent/provision.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "agent/pack.h"
#include "agent/process.h"
#include "core/fd.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "httpstores/http_client.h"

namespace kelvra::agent {
namespace {

// The two paths are appended to agent_jar_base1 and agent_jar_base2 in that order, so each path
// has to keep matching its own base.
constexpr std::string_view kAgentPath1 = "/vostrand/kelvra-driver/raw/main/dist/kelv-agent-jdbc.jar";
constexpr std::string_view kAgentPath2 = "/vostrand/kelvra-driver/main/dist/kelv-agent-jdbc.jar";
constexpr std::string_view kManifest = "pack/manifest.json";
// The limit applies to one request, not to an installation: a jar tried at three Maven
// repositories can take up to 3 × 60 seconds.
constexpr auto kDownloadLimit = std::chrono::seconds(60);
// No published jar comes near this; it bounds what a misbehaving server can
// write to disk within the time limit.
constexpr size_t kDownloadCap = size_t{512} << 20;

// Each entry holds the file name, the Maven coordinates and the SHA-256 of the jar. The three
// change together on an upgrade: the digest is checked after download, and the file name is also
// the name looked up in the offline pack and in the jar directory.
constexpr agentArtifact kMongo[] = {
    {"mongodb-driver-sync-5.2.1.jar", "org.mongodb:mongodb-driver-sync:5.2.1",
     "c10ad97ab8a148c53ab8377a3fa89e49c2f9be277f1216c7f69967b7cc1e1699"},
    {"mongodb-driver-core-5.2.1.jar", "org.mongodb:mongodb-driver-core:5.2.1",
     "5ae1d49fc6b1b42046cb16c1ce9f6952e36d0203f085d9fe045266460c51da19"},
    {"bson-5.2.1.jar", "org.mongodb:bson:5.2.1", "5bca0022f4a933795788244b0ba3d7d92d6969730cf3b279bb37f9f7ffba5f35"},
};
constexpr agentArtifact kZooKeeper[] = {
    {"zookeeper-3.9.3.jar", "org.apache.zookeeper:zookeeper:3.9.3",
     "ad6570105768d18382a762325b4460368b7089a5a77c053e682b17942e0e72b5"},
    {"zookeeper-jute-3.9.3.jar", "org.apache.zookeeper:zookeeper-jute:3.9.3",
     "be72e2c9099413a9878ce830b65bb22e0be755dc2a22b290550ab9e03b5b4cfa"},
    {"slf4j-api-2.0.16.jar", "org.slf4j:slf4j-api:2.0.16",
     "a12578dde1ba00bd9b816d388a0b879928d00bab3c83c240f7013bf4196c579a"},
    {"netty-common-4.1.113.Final.jar", "io.netty:netty-common:4.1.113.Final",
     "c0fb22d47111cb06aac2af67fe55e2e216a49fd00e767f4acb7488b280f8c327"},
    {"netty-buffer-4.1.113.Final.jar", "io.netty:netty-buffer:4.1.113.Final",
     "a85c198180a8de997e8f64a62e054946a39af0708466c1bd67747d393d2feee1"},
    {"netty-transport-4.1.113.Final.jar", "io.netty:netty-transport:4.1.113.Final",
     "cb8b97ff77d7c5f1c591c84d2dee3389a0eaa63a3137b7b8c0c64e1dbada6688"},
    {"netty-resolver-4.1.113.Final.jar", "io.netty:netty-resolver:4.1.113.Final",
     "b2c110a547e7dc6e2b27017ea4ef98416d7d832d2cf40625d0273b90e61df8ab"},
    {"netty-codec-4.1.113.Final.jar", "io.netty:netty-codec:4.1.113.Final",
     "c7669cbeda2b5c6284627b7ffafd6f1014a96639013b26ebb9d6bcb828f76542"},
    {"netty-handler-4.1.113.Final.jar", "io.netty:netty-handler:4.1.113.Final",
     "7a583c4fe5880504d1257a4a6bfe6a635cd34ffe18aab0e4caabbf17d104f172"},
};

// stat follows symbolic links, so a link to a regular file counts. *size is written only when the
// result is true.
bool isRegularFile(const std::string& p, int64_t* size = nullptr) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

// True for anything at the path, directories included; a dangling symbolic link counts as absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Creates the directory and its parents with mode 0755.
Status makeDirs(const std::string& dir) {
  // dirOf gives an empty string for a bare file name, which means the current directory, so there
  // is nothing to create.
  if (dir.empty()) return Status();
  std::string cur;
  for (const std::string& part : Split(dir, "/")) {
    cur += part;
    // For "/a/b" cur grows from "" to "/a" to "/a/b"; the empty start before the leading slash
    // must not reach mkdir. EEXIST is accepted because the upper directories normally exist
    // already.
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status::Internal("mkdir " + cur + ": " + errnoText(errno));
    }
    cur += "/";
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::Internal("mkdir " + dir + ": not a directory");
  return Status();
}

// "a/b" gives "a", "/b" gives "/" and "b" gives an empty string. Without the case for slash 0, a
// file in the root would look as if it had no directory.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// SHA-256 or SHA-1 over a stream of bytes, as lower-case hex.
class Digest {
 public:
  explicit Digest(bool sha256) : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finishes the digest, so it can be called once, after the last Update. n is 32 bytes for
  // SHA-256 and 20 for SHA-1, which makes 64 or 40 hex digits.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string sha256Hex(std::string_view data) {
  Digest d(true);
  d.Update(data);
  return d.Hex();
}

// Writes `data` to `path` with mode 0644 through a temporary file in the same
// directory, so a failure never leaves a partial file under the final name.
Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::Internal("open " + tmp + ": " + errnoText(errno));
  size_t off = 0;
  // write may accept fewer bytes than offered, so off advances by what was taken until nothing is
  // left. An interrupted call is repeated and not treated as a failure.
  while (off < data.size()) {
    ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The status is built before unlink runs, because unlink may overwrite errno.
      Status st = Status::Internal("write " + tmp + ": " + errnoText(errno));
      ::unlink(tmp.c_str());
      return st;
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd.get(), 0644);
  // Closed by hand and not by the destructor, because close can report a delayed write error and
  // that must stop the rename. release() gives up ownership, so the descriptor is not closed
  // twice.
  if (::close(fd.release()) != 0) {
    Status st = Status::Internal("close " + tmp + ": " + errnoText(errno));
    ::unlink(tmp.c_str());
    return st;
  }
  // Within one directory rename replaces the target in one step, so a reader sees the old file or
  // the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = Status::Internal("rename " + tmp + " " + path + ": " + errnoText(errno));
    ::unlink(tmp.c_str());
    return st;
  }
  return Status();
}

// The manifest's files as "pack/" + path to digest; empty when the manifest
// is missing or unreadable.
std::map<std::string, std::string> readManifest(const ZipArchive& zip) {
  std::map<std::string, std::string> out;
  int64_t idx = zip.find(kManifest);
  if (idx < 0) return out;
  auto text = zip.read(idx, kPackEntryCap);
  if (!text.ok()) return out;
  auto v = json::ParseFirst(text.value());
  if (!v.ok() || !v->is_object()) return out;
  const Value* files = v->find("files");
  if (files == nullptr || !files->is_array()) return out;
  for (const Value& f : files->as_array()) {
    const Value* p = f.find("path");
    const Value* d = f.find("sha256");
    if (p == nullptr || !p->is_string()) continue;
    // The "pack/" prefix makes the keys equal to the archive's entry names. A file listed without
    // a text digest gets an empty one, which equals no computed digest, so importing it fails the
    // check. The last of repeated paths wins.
    out["pack/" + p->as_string()] = d != nullptr && d->is_string() ? d->as_string() : "";
  }
  return out;
}

// A relative path that stays below its base: not empty, not absolute, no ".." element.
bool isLocalPath(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  // Whole elements are compared, so "a/../b" is refused while "a..b" passes.
  for (const std::string& part : Split(p, "/")) {
    if (part == "..") return false;
  }
  return true;
}

// Downloads into "<dest>.tmp" while hashing; the temporary file is removed on
// every failure.
class FileSink : public httpstores::BodySink {
 public:
  FileSink(std::string url, std::string tmp, bool sha256) : url_(std::move(url)), tmp_(std::move(tmp)), digest_(sha256) {}
  ~FileSink() override {
    // created_ is still true after Close has given up the descriptor, so a file that fails the
    // digest check or the rename is removed too. Keep turns the removal off.
    if (fd_.valid() || created_) {
      fd_.reset();
      if (!kept_) ::unlink(tmp_.c_str());
    }
  }

  Status Begin(int status, const httpstores::HttpHeaders&) override {
    // Any status but 200 is refused before the file is opened, so an error page never reaches the
    // disk.
    if (status != 200) return Status::Unavailable(Fmt("%s → HTTP %d", {url_, status}));
    fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_.valid()) return Status::Internal("open " + tmp_ + ": " + errnoText(errno));
    created_ = true;
    return Status();
  }
  Status Write(std::string_view data) override {
    // Hashing the bytes as they pass avoids reading the file again or holding it in memory.
    digest_.Update(data);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd_.get(), data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Status::Internal("write " + tmp_ + ": " + errnoText(errno));
      off += static_cast<size_t>(w);
    }
    return Status();
  }
  Status Close() {
    ::fchmod(fd_.get(), 0644);
    if (::close(fd_.release()) != 0) return Status::Internal("close " + tmp_ + ": " + errnoText(errno));
    return Status();
  }
  std::string Hex() { return digest_.Hex(); }
  void Keep() { kept_ = true; }

 private:
  const std::string url_;
  const std::string tmp_;
  Digest digest_;
  UniqueFd fd_;
  bool created_ = false;
  bool kept_ = false;
};

// Runs a command with its standard output and error in one pipe; returns the
// wait status and the output. The child is killed when ctx ends.
Result<std::pair<int, std::string>> runCombined(Context& ctx, const std::vector<std::string>& argv) {
  auto child = ChildProcess::Start(argv);
  if (!child.ok()) return child.status();
  ChildProcess& c = *child.value();
  // The child gets no input, so it meets end of file if it reads and does not wait for it.
  c.CloseInput();
  CancelHandle stop = ctx.OnCancel([&c] { c.Kill(); });
  std::string out;
  // Output and errors are watched together: reading one to its end first could leave the child
  // blocked on the other once that pipe is full.
  pollfd fds[2] = {{c.output(), POLLIN, 0}, {c.errors(), POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // POLLHUP and POLLERR count as well as POLLIN, since a closed pipe may be signalled without
      // data and only the read then shows its end.
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so this takes the finished stream out of the set. The
        // loop ends when both are out.
        p.fd = -1;
        --open;
      }
    }
  }
  int status = c.Wait();
  // The callback refers to c, so it is withdrawn before the child goes out of scope.
  stop.Release();
  // A child killed on cancellation would look like one that died by a signal, so the context's own
  // error is returned first.
  if (ctx.Done()) return ctx.Err();
  return std::make_pair(status, out);
}

// Takes the raw wait status, not an exit code: an exit with code 1 reads "exit status 1", and
// death by a signal names the signal.
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(status);
}

}  // namespace

// An empty list means that the driver's jars are not fetched: ensureAgentRuntime then stops after
// the agent jar, and DriversStatus just looks for some jar in the directory.
std::vector<agentArtifact> agentArtifacts(std::string_view driver_key) {
  if (driver_key == "mongodb") return {std::begin(kMongo), std::end(kMongo)};
  if (driver_key == "zookeeper") return {std::begin(kZooKeeper), std::end(kZooKeeper)};
  return {};
}

// A variable that is unset and one set to nothing look the same, which is why callers test for an
// empty string before using a default.
std::string ProvisionSettings::Env(std::string_view name) const {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

ProvisionSettings DefaultProvisionSettings(std::map<std::string, std::string, std::less<>> env,
                                           std::string user_home) {
  ProvisionSettings s;
  s.env = std::move(env);
  s.user_home = std::move(user_home);
  s.agent_jar_sha256 = std::string(BuiltAgentJarSHA256());
  return s;
}

std::string parseJavaVersion(std::string_view output) {
  for (const std::string& line : Split(output, "\n")) {
    size_t at = line.find("version \"");
    if (at == std::string::npos) continue;
    // The searched text is 9 characters long. In java version "17" it is found at 5, so the number
    // starts at 14 and ends before the quote at 16. A line without a closing quote, or with
    // nothing between the quotes, is passed over.
    size_t start = at + 9;
    size_t end = line.find('"', start);
    if (end == std::string::npos || end == start) continue;
    return line.substr(start, end - start);
  }
  return "";
}

int javaMajor(std::string_view version) {
  std::string_view v = version;
  // The older 1.N form carries the major version second, so the "1." is dropped and N is read.
  if (StartsWith(v, "1.")) v.remove_prefix(2);
  // Digits are read up to the first other character. The bound of 100000 keeps a long run of
  // digits from overflowing the int. Without a digit the result is 0, which is below any required
  // version.
  int major = 0;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && major < 100000) major = major * 10 + (v[i++] - '0');
  return i == 0 ? 0 : major;
}

// Turns "org.mongodb:bson:5.2.1" into "org/mongodb/bson/5.2.1/bson-5.2.1.jar". Only the group has
// its dots replaced; the version keeps them. Coordinates without exactly three parts give an empty
// path.
std::string mavenPath(std::string_view coordinates) {
  std::vector<std::string> parts = Split(coordinates, ":");
  if (parts.size() != 3) return "";
  return ReplaceAll(parts[0], ".", "/") + "/" + parts[1] + "/" + parts[2] + "/" + parts[1] + "-" + parts[2] + ".jar";
}

std::vector<std::string> buildAgentCommand(const std::string& java, const AgentSpec& spec,
                                           const std::string& agent_jar, const std::string& gson_jar,
                                           const std::string& jars_dir) {
  const std::string main_class = mainClassOf(spec);
  std::string cp = agent_jar + ":" + gson_jar;
  // The generic JDBC agent gets its driver jars only through --jars. Other main classes also need
  // them on the class path. A directory that cannot be opened adds nothing.
  if (main_class != kJdbcAgentClass) {
    std::vector<std::string> jars;
    if (DIR* d = ::opendir(jars_dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && EndsWith(name, ".jar")) jars.push_back(jars_dir + "/" + name);
      }
      ::closedir(d);
    }
    // readdir returns names in no fixed order; sorting gives the same class path on each start.
    std::sort(jars.begin(), jars.end());
    if (!jars.empty()) cp += ":" + Join(jars, ":");
  }
  std::vector<std::string> argv{java};
  // The JVM's own options have to stand before the main class, because java passes whatever
  // follows the class name to the program.
  argv.insert(argv.end(), spec.JVMArgs.begin(), spec.JVMArgs.end());
  argv.insert(argv.end(), {"-cp", cp, main_class, "--jars", jars_dir});
  return argv;
}

// The registry and the HTTP client are held as plain pointers and not owned, so both must outlive
// the Provisioner.
Provisioner::Provisioner(ProvisionSettings settings, const std::vector<AgentSpec>* registry,
                         httpstores::HttpClient* http)
    : settings_(std::move(settings)), registry_(registry), http_(http) {}

// KELVRA_HOME wins, then .kelvra below the user's home. With neither, the path is relative to the
// working directory. The other default locations are built on this one.
std::string Provisioner::agentHome() const {
  std::string h = settings_.Env("KELVRA_HOME");
  if (!h.empty()) return h;
  if (settings_.user_home.empty()) return ".kelvra";
  return settings_.user_home + "/.kelvra";
}

std::string Provisioner::agentDir() const { return agentHome() + "/agent"; }
std::string Provisioner::libDir() const { return agentHome() + "/libs"; }
std::string Provisioner::defaultAgentJar() const { return agentDir() + "/" + std::string(kAgentJarName); }

std::string Provisioner::agentJarPath() const {
  std::string j = settings_.Env("KELVRA_AGENT_JAR");
  return j.empty() ? defaultAgentJar() : j;
}

// The environment variable replaces the whole directory, with no driver key appended; the default
// is drivers/ plus the key below agentHome().
std::string Provisioner::agentJarsDir(const AgentSpec& spec) const {
  std::string d = spec.JarsDirEnv.empty() ? "" : settings_.Env(spec.JarsDirEnv);
  return d.empty() ? agentHome() + "/drivers/" + spec.DriverKey : d;
}

std::string Provisioner::offlinePackPath() const {
  std::string p = settings_.Env("KELVRA_OFFLINE_ZIP");
  return p.empty() ? agentHome() + "/offline-driver-pack.zip" : p;
}

std::string Provisioner::gsonPath() const { return libDir() + "/" + Fmt("gson-%s.jar", {kGsonVersion}); }

const AgentSpec* Provisioner::find(std::string_view key) const {
  for (const AgentSpec& s : *registry_) {
    if (s.DriverKey == key) return &s;
  }
  return nullptr;
}

// Reports failure in jr.status while path and version keep what was learned, so DriversStatus can
// still show the version of a Java that is too old.
JavaRuntime Provisioner::agentJavaRuntime(Context& ctx) const {
  JavaRuntime jr;
  std::string bin = settings_.Env("KELVRA_JAVA_BIN");
  if (bin.empty()) bin = "java";
  jr.path = lookPath(bin, settings_.Env("PATH"));
  if (jr.path.empty()) {
    jr.status = Status::NotFound("未找到 Java，请安装 Java 17+ 或设置 KELVRA_JAVA_BIN");
    return jr;
  }
  // java -version prints to standard error, so both streams have to be collected to find the
  // version.
  auto run = runCombined(ctx, {jr.path, "-version"});
  if (!run.ok()) {
    jr.status = Wrapf(run.status(), "Java 运行失败: %w", {run.status()});
    return jr;
  }
  jr.version = parseJavaVersion(run->second);
  if (run->first != 0) {
    jr.status = Status::Unavailable(Fmt("Java 运行失败: %s", {exitText(run->first)}));
    return jr;
  }
  // A version that could not be parsed gives major 0 and is refused here as well.
  if (javaMajor(jr.version) < 17) {
    jr.status = Status::Unavailable(Fmt("Java %s 不受支持，agent 需要 Java 17+", {jr.version}));
  }
  return jr;
}

Status Provisioner::downloadPinned(Context& ctx, const std::string& url, const std::string& dest,
                                   std::string_view expected) const {
  httpstores::HttpRequest req;
  req.url = url;
  req.timeout = kDownloadLimit;
  req.max_body = kDownloadCap;
  // The length of the expected digest selects the algorithm: 64 hex digits mean SHA-256, any other
  // length SHA-1, as used for Gson.
  FileSink sink(url, dest + ".tmp", expected.size() == 64);
  auto resp = http_->Send(ctx, req, &sink);
  if (!resp.ok()) return resp.status();
  // The order matters: Close brings out late write errors, the digest is compared, and only then
  // does the file get its final name. On an early return the sink's destructor removes the
  // temporary file.
  KELVRA_RETURN_IF_ERROR(sink.Close());
  std::string got = sink.Hex();
  if (got != expected) return Status::Unavailable(Fmt("%s 校验失败: got=%s 期望=%s", {url, got, expected}));
  std::string tmp = dest + ".tmp";
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return Status::Internal("rename " + tmp + " " + dest + ": " + errnoText(errno));
  // The temporary name no longer belongs to this download after the rename, so the sink must not
  // unlink it.
  sink.Keep();
  return Status();
}

Status Provisioner::downloadMavenAllMirrors(Context& ctx, std::string_view file, std::string_view coordinates,
                                            std::string_view digest, const std::string& dest) const {
  const std::string bases[] = {settings_.Env("MAVEN_MIRROR"), settings_.maven_central_mirror,
                               settings_.maven_central};
  // This stays the answer when no repository is configured. Otherwise the error of the last
  // repository tried is returned.
  Status last = Status::Unavailable(Fmt("%s: 没有可用的 Maven 仓库", {file}));
  for (const std::string& base : bases) {
    if (base.empty()) continue;
    last = downloadPinned(ctx, base + "/" + mavenPath(coordinates), dest, digest);
    if (last.ok()) return last;
  }
  return last;
}

Status Provisioner::ensureAgentJar(Context& ctx) const {
  // With KELVRA_AGENT_JAR set, agentJarPath() hands out that path, so nothing is fetched to the
  // default place.
  if (!settings_.Env("KELVRA_AGENT_JAR").empty()) return Status();
  const std::string dest = defaultAgentJar();
  if (exists(dest)) return Status();
  KELVRA_RETURN_IF_ERROR(makeDirs(agentDir()));
  Status last;
  for (const std::string& url : {settings_.agent_jar_base1 + std::string(kAgentPath1),
                                 settings_.agent_jar_base2 + std::string(kAgentPath2)}) {
    last = downloadPinned(ctx, url, dest, settings_.agent_jar_sha256);
    if (last.ok()) return last;
  }
  // The pack is opened only after both downloads have failed. Its own error is dropped, and the
  // message carries the last download error.
  if (importFromOfflinePack("agent/kelv-agent-jdbc.jar", dest).ok()) return Status();
  return Wrapf(last, "agent jar 获取失败: %w（联网下载与离线包均未成功；可手动放置到 %s 或设置 KELVRA_AGENT_JAR）",
               {last, dest});
}

Result<std::string> Provisioner::ensureGson(Context& ctx) const {
  KELVRA_RETURN_IF_ERROR(makeDirs(libDir()));
  const std::string dest = gsonPath();
  // ImportOfflinePack writes the pack's libs/ files into this same directory, so a Gson jar
  // imported from there is found here and no download is needed.
  if (exists(dest)) return dest;
  const std::string path = "com/google/code/gson/gson/" + std::string(kGsonVersion) + "/gson-" +
                           std::string(kGsonVersion) + ".jar";
  Status last;
  // The central repository comes first here, the reverse of downloadMavenAllMirrors, and
  // MAVEN_MIRROR is not consulted.
  for (const std::string& base : {settings_.maven_central, settings_.maven_central_mirror}) {
    last = downloadPinned(ctx, base + "/" + path, dest, kGsonSHA1);
    if (last.ok()) return dest;
  }
  return Wrapf(last, "gson 下载失败（已按 sha1 钉版本校验）: %w", {last});
}

Status Provisioner::ensureAgentRuntime(Context& ctx, const AgentSpec& spec) const {
  KELVRA_RETURN_IF_ERROR(ensureAgentJar(ctx));
  std::vector<agentArtifact> artifacts = agentArtifacts(spec.DriverKey);
  if (artifacts.empty()) return Status();
  const std::string dir = agentJarsDir(spec);
  KELVRA_RETURN_IF_ERROR(makeDirs(dir));
  for (const agentArtifact& a : artifacts) {
    const std::string dest = dir + "/" + std::string(a.File);
    // Files already present are left alone, so a call after a partial failure fetches just the
    // missing ones.
    if (exists(dest)) continue;
    Status st = downloadMavenAllMirrors(ctx, a.File, a.Coordinates, a.SHA256, dest);
    if (st.ok()) continue;
    // The fallback works file by file, so one installation can mix downloaded jars with jars from
    // the pack.
    if (importFromOfflinePack("drivers/" + spec.DriverKey + "/" + std::string(a.File), dest).ok()) continue;
    return Wrapf(st, "%s 驱动 jar 下载失败: %w（离线环境可放置离线包 ~/.kelvra/offline-driver-pack.zip 或手动放 %s）",
                 {spec.DriverKey, st, dir});
  }
  return Status();
}

Status Provisioner::importFromOfflinePack(std::string_view entry, const std::string& dest) const {
  const std::string pack = offlinePackPath();
  KELVRA_ASSIGN_OR_RETURN(std::unique_ptr<ZipArchive> zip, ZipArchive::Open(pack));
  std::map<std::string, std::string> manifest = readManifest(*zip);
  // Manifest keys and archive names both start with "pack/", so "agent/x.jar" is looked up as
  // "pack/agent/x.jar".
  std::string want = StartsWith(entry, "pack/") ? std::string(entry) : "pack/" + std::string(entry);
  // An entry must be listed in the manifest before the archive is searched, since the listing
  // supplies the digest to check against.
  auto listed = manifest.find(want);
  if (listed == manifest.end()) return Status::NotFound(Fmt("离线包 %s 中不存在 %s", {pack, want}));
  int64_t idx = zip->find(want);
  if (idx < 0) return Status::NotFound(Fmt("离线包 %s 中找不到 %s", {pack, want}));
  KELVRA_ASSIGN_OR_RETURN(std::string data, zip->read(idx, kPackEntryCap));
  // The entry is held in memory and checked before anything is written, so a mismatch leaves dest
  // as it was.
  std::string got = sha256Hex(data);
  if (got != listed->second) return Status::InvalidArgument(Fmt("离线包 %s 校验失败: %s", {want, got}));
  KELVRA_RETURN_IF_ERROR(makeDirs(dirOf(dest)));
  return writeFileAtomic(dest, data);
}

// Writes the listed files below agentHome() and returns how many. The first bad entry ends the
// import with an error; files written before it stay in place.
Result<int> Provisioner::ImportOfflinePack(const std::string& pack_path) const {
  KELVRA_ASSIGN_OR_RETURN(std::unique_ptr<ZipArchive> zip, ZipArchive::Open(pack_path));
  std::map<std::string, std::string> manifest = readManifest(*zip);
  if (manifest.empty()) return Status::InvalidArgument("离线包缺 manifest.json");
  const std::string home = agentHome();
  int written = 0;
  for (size_t i = 0; i < zip->names().size(); ++i) {
    const std::string& name = zip->names()[i];
    auto listed = manifest.find(name);
    // Entries the manifest does not list and directory entries are passed over, not treated as
    // errors.
    if (listed == manifest.end() || EndsWith(name, "/")) continue;
    // A listed name starts with "pack/", because readManifest puts that in front of each key, so
    // cutting 5 characters stays within the string: "pack/libs/x.jar" becomes "libs/x.jar".
    std::string rel = name.substr(5);  // without "pack/"
    if (!StartsWith(rel, "agent/") && !StartsWith(rel, "libs/") && !StartsWith(rel, "drivers/")) continue;
    // The prefix test alone would let "libs/../../x" through, which leads out of the home
    // directory. Such a path ends the import.
    if (!isLocalPath(rel)) return Status::InvalidArgument(Fmt("离线包包含非法路径: %s", {rel}));
    KELVRA_ASSIGN_OR_RETURN(std::string data, zip->read(static_cast<int64_t>(i), kPackEntryCap));
    if (sha256Hex(data) != listed->second) return Status::InvalidArgument(Fmt("%s 校验失败", {rel}));
    const std::string dest = home + "/" + rel;
    KELVRA_RETURN_IF_ERROR(makeDirs(dirOf(dest)));
    KELVRA_RETURN_IF_ERROR(writeFileAtomic(dest, data));
    ++written;
  }
  return written;
}

std::vector<DriverStatus> Provisioner::DriversStatus(Context& ctx) const {
  // Java is run once and the result shared by every driver in the list, as are the pack and agent
  // jar checks.
  JavaRuntime java = agentJavaRuntime(ctx);
  const bool pack = exists(offlinePackPath());
  const bool agent = exists(agentJarPath());
  std::vector<DriverStatus> out;
  for (std::string_view key : {"mongodb", "zookeeper", "dameng"}) {
    const AgentSpec* spec = find(key);
    if (spec == nullptr) continue;
    DriverStatus d;
    d.ID = d.Label = std::string(key);
    d.Runtime = "agent";
    std::vector<agentArtifact> artifacts = agentArtifacts(key);
    d.AutoFetch = !artifacts.empty();
    d.License = d.AutoFetch ? "oss" : "proprietary";
    const std::string dir = agentJarsDir(*spec);
    // Starts from the agent jar, so a driver with all its own jars still reads as not installed
    // while the agent jar is missing.
    bool all = agent;
    if (d.AutoFetch) {
      for (const agentArtifact& a : artifacts) {
        JarStatus j;
        j.File = std::string(a.File);
        j.Installed = isRegularFile(dir + "/" + j.File, &j.Size);
        if (!j.Installed) j.Size = 0;
        all = all && j.Installed;
        d.Jars.push_back(std::move(j));
      }
    } else {
      // Without a fixed list of jars, one regular file with a .jar ending in any letter case is
      // enough. A directory that cannot be opened counts as having none.
      bool any = false;
      if (DIR* dh = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(dh)) {
          std::string name = e->d_name;
          if (EndsWith(ToLowerASCII(name), ".jar") && isRegularFile(dir + "/" + name)) any = true;
        }
        ::closedir(dh);
      }
      all = all && any;
    }
    d.AllInstalled = all;
    d.JDKRequired = true;
    d.JDKOK = java.status.ok();
    d.JavaVersion = java.version;
    d.AgentInstalled = agent;
    d.OfflinePack = pack;
    out.push_back(std::move(d));
  }
  return out;
}

Status Provisioner::InstallDriver(Context& ctx, const std::string& driver_key) const {
  const AgentSpec* spec = find(driver_key);
  if (spec == nullptr) return Status::InvalidArgument(Fmt("未知 agent 驱动: %s", {driver_key}));
  // Java is checked before anything is downloaded, so a machine that cannot run the agent fails at
  // once. Gson is left to AgentCommand.
  JavaRuntime java = agentJavaRuntime(ctx);
  KELVRA_RETURN_IF_ERROR(java.status);
  return ensureAgentRuntime(ctx, *spec);
}

Result<std::vector<std::string>> Provisioner::AgentCommand(Context& ctx, const AgentSpec& spec) const {
  JavaRuntime java = agentJavaRuntime(ctx);
  KELVRA_RETURN_IF_ERROR(java.status);
  KELVRA_RETURN_IF_ERROR(ensureAgentRuntime(ctx, spec));
  KELVRA_ASSIGN_OR_RETURN(std::string gson, ensureGson(ctx));
  // Comes last because the directory is listed while the class path is built: jars that arrive
  // later would be missing from it.
  return buildAgentCommand(java.path, spec, agentJarPath(), gson, agentJarsDir(spec));
}

}  // namespace kelvra::agent

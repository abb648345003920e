// Driver provisioning against a loopback HTTP server standing in for the
// Maven repositories and the agent jar's release locations, offline packs
// built by the tests, and scripted java executables.

#include "agent/provision.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "httpstores/http_client.h"
#include "testing/assert_ok.h"
#include "testing/fake_http_server.h"
#include "testing/process.h"

namespace kelvra::agent {
namespace {

using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeHttpServer;
using testing::MakeTempDir;
using testing::ReadTextFile;
using testing::RemoveTree;
using testing::WriteTextFile;

// Hex digest of data as the pinned values are written: EVP_Digest sets n to the digest length, 32
// bytes for SHA-256 and 20 for SHA-1, which gives 64 or 40 hex characters. The view is built from
// pointer and length because a digest may contain zero bytes.
std::string sha(std::string_view data, bool sha256 = true) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// stat follows symbolic links and also succeeds for directories, so this answers whether anything
// is at the path, not whether it is a regular file.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Writes a file, creating its directories.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper; the
  // calling test runs on with the failure recorded.
  ASSERT_TRUE(WriteTextFile(path, text)) << path;
}

// Permission bits without the file type, to compare with octal values such as 0644. A missing file
// gives -1, which no masked mode can equal.
int modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Writes a zip archive of (name, content) entries; a name ending in "/" is a
// directory entry.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE starts from an empty archive even when a file is already at the path, so entries
  // of an earlier archive cannot mix in.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open " << err;
  for (const auto& [name, data] : entries) {
    if (EndsWith(name, "/")) {
      // libzip appends the slash of a directory entry itself, so "pack/" is passed as "pack".
      ASSERT_GE(zip_dir_add(z, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The last argument 0 leaves the buffer owned by the caller, and libzip reads it as late as
    // zip_close. The data must therefore stay alive until then, which holds because the loop binds
    // references into entries instead of copying.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    // On success the archive takes over src, so it must not be freed here.
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written to disk at this point; the calls above just queue entries. Callers wrap
  // writeZip in ASSERT_NO_FATAL_FAILURE to stop when one of these assertions fails.
  ASSERT_EQ(zip_close(z), 0);
}

// {"files": [{"path", "sha256"}, ...]}
std::string manifest(const std::vector<std::pair<std::string, std::string>>& files) {
  Value list(Value::Array{});
  // Paths go in as given. The tests list them without the "pack/" prefix that the archive entries
  // carry: "libs/a.jar" in the manifest stands for the entry "pack/libs/a.jar".
  for (const auto& [path, digest] : files) {
    Value f(Value::Object{});
    f.set("path", path);
    f.set("sha256", digest);
    list.as_array().push_back(std::move(f));
  }
  Value m(Value::Object{});
  m.set("files", std::move(list));
  return json::Encode(m);
}

// A loopback server with three repositories (/mirror, /central, /user) and
// the two release locations (/rel1, /rel2); files are served from `files`
// by full path, everything else answers 404.
class Repos {
 public:
  Repos()
      : srv_([this](const FakeHttpRequest& r) {
          // The handler may run on a server thread while the test adds files through put, so both
          // take the same lock around files_.
          std::lock_guard<std::mutex> l(mu_);
          FakeHttpResponse a;
          auto it = files_.find(r.path);
          if (it == files_.end()) {
            a.status = 404;
            a.body = "not found";
          } else {
            a.body = it->second;
          }
          return a;
        }) {}
  // A second put for the same path replaces the body. Paths include the repository prefix, so one
  // jar can exist under "/central" and be absent under "/mirror".
  void put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = body;
  }
  std::string url(const std::string& path) const { return srv_.url(path); }
  // Request paths in the order received, including those answered with 404. The list grows over
  // the life of the fixture, so a test that needs just its later requests has to skip the earlier
  // ones.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) out.push_back(r.path);
    return out;
  }

 private:
  // Declaration order matters: the handler uses mu_ and files_, so srv_ comes last, being
  // constructed after them and destroyed before them.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  FakeHttpServer srv_;
};

// Google Test creates a new fixture for each test, so the temporary directory, the served files
// and the request log start empty every time. Provisioners made here borrow registry_ and http_
// and must be gone before the fixture is, which holds for locals of a test body.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kelvra-prov");
    home_ = dir_ + "/home";
    http_ = httpstores::NewCurlHttpClient();
    registry_ = DefaultRegistry();
    // The default runtime passes the version check, so tests about jars do not fail on Java first.
    writeJava("java17", "openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime Environment", 0);
  }
  void TearDown() override { RemoveTree(dir_); }

  // A java executable that prints `output` on standard error and exits with `code`.
  std::string writeJava(const std::string& name, const std::string& output, int code) {
    std::string p = dir_ + "/" + name;
    // The quoted 'EOF' keeps the shell from expanding anything in output, so quotes and dollar
    // signs are printed as given. Standard error is where `java -version` writes its text, and
    // mode 0755 makes the script executable.
    WriteTextFile(p, "#!/bin/sh\ncat >&2 <<'EOF'\n" + output + "\nEOF\nexit " + std::to_string(code) + "\n", 0755);
    return p;
  }

  // Builds a Provisioner whose download locations all point at the loopback server, so no test
  // reaches the real repositories. The environment passed in holds just what the test wants to
  // differ from the defaults.
  std::unique_ptr<Provisioner> make(std::map<std::string, std::string, std::less<>> env = {}) {
    // emplace leaves an existing key alone, so a KELVRA_HOME or KELVRA_JAVA_BIN given by the test
    // wins over these defaults.
    env.emplace("KELVRA_HOME", home_);
    env.emplace("KELVRA_JAVA_BIN", dir_ + "/java17");
    ProvisionSettings s = DefaultProvisionSettings(std::move(env), dir_ + "/user");
    s.maven_central_mirror = repos_.url("/mirror");
    s.maven_central = repos_.url("/central");
    s.agent_jar_base1 = repos_.url("/rel1");
    s.agent_jar_base2 = repos_.url("/rel2");
    // Replaces the release digest, so the agent jar is accepted from a download when its content
    // is exactly "agent jar".
    s.agent_jar_sha256 = sha("agent jar");
    return std::make_unique<Provisioner>(std::move(s), &registry_, http_.get());
  }

  // A key that is not in the registry yields the first entry instead of a failure, so a mistyped
  // key would quietly test another driver.
  const AgentSpec& specOf(std::string_view key) {
    for (const AgentSpec& s : registry_) {
      if (s.DriverKey == key) return s;
    }
    return registry_[0];
  }

  std::string dir_, home_;
  Repos repos_;
  std::unique_ptr<httpstores::HttpClient> http_;
  std::vector<AgentSpec> registry_;
};

TEST(JavaVersion, ParsesTheVersionLine) {
  const struct {
    const char* out;
    const char* version;
    int major;
  } kCases[] = {
      {"openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime", "17.0.2", 17},
      {"java version \"1.8.0_392\"\nJava(TM) SE", "1.8.0_392", 8},
      {"Picked up _JAVA_OPTIONS\nopenjdk version \"21\" 2023-09-19", "21", 21},
      {"openjdk version \"\"\nopenjdk version \"11.0.1\"", "11.0.1", 11},  // an empty version does not count
      {"no version here", "", 0},
      {"openjdk version \"abc\"", "abc", 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parseJavaVersion(c.out), c.version) << c.out;
    // javaMajor gets the expected text, not the parsed one, so a parser failure does not hide its
    // result. With "1.8.0_392" the leading 1 is passed over and 8 is the major version; "21" has
    // no dots and is taken whole; "" and "abc" give 0.
    EXPECT_EQ(javaMajor(c.version), c.major) << c.version;
  }
}

TEST(MavenPath, Coordinates) {
  EXPECT_EQ(mavenPath("org.mongodb:mongodb-driver-sync:5.2.1"),
            "org/mongodb/mongodb-driver-sync/5.2.1/mongodb-driver-sync-5.2.1.jar");
  // Dots turn into slashes in the group alone: "io.netty" becomes "io/netty", while the version
  // "4.1.113.Final" keeps its dots in both the directory and the file name.
  EXPECT_EQ(mavenPath("io.netty:netty-common:4.1.113.Final"),
            "io/netty/netty-common/4.1.113.Final/netty-common-4.1.113.Final.jar");
  EXPECT_EQ(mavenPath("a:b"), "");
  EXPECT_EQ(mavenPath("a:b:c:d"), "");
}

TEST_F(ProvisionTest, JavaRuntimeCheck) {
  // The version is reported even when the check fails, as for 1.8 and for the java that exits with
  // 1. Output without a version still exits with 0 but counts as too old, and the empty version
  // text explains the two spaces in its message.
  const struct {
    const char* name;
    std::string bin;  // KELVRA_JAVA_BIN
    std::string want_version;
    std::string want_error;
  } kCases[] = {
      {"17 passes", writeJava("j17", "openjdk version \"17.0.2\" 2022-01-18", 0), "17.0.2", ""},
      {"1.8 is too old", writeJava("j8", "java version \"1.8.0_392\"", 0), "1.8.0_392",
       "Java 1.8.0_392 不受支持，agent 需要 Java 17+"},
      {"failing java", writeJava("jbad", "openjdk version \"21\"\nError: broken", 1), "21",
       "Java 运行失败: exit status 1"},
      {"unreadable version", writeJava("jx", "what?", 0), "", "Java  不受支持，agent 需要 Java 17+"},
      {"missing java", dir_ + "/nope/java", "", "未找到 Java，请安装 Java 17+ 或设置 KELVRA_JAVA_BIN"},
  };
  for (const auto& c : kCases) {
    auto p = make({{"KELVRA_JAVA_BIN", c.bin}});
    auto ctx = Context::Background();
    JavaRuntime j = p->agentJavaRuntime(*ctx);
    EXPECT_EQ(j.version, c.want_version) << c.name;
    EXPECT_EQ(j.status.message(), c.want_error) << c.name;
  }
  // Without KELVRA_JAVA_BIN, "java" is looked up in PATH.
  writeJava("java", "openjdk version \"17.0.9\"", 0);
  // The directories of PATH are tried in order: the first one does not exist and is passed over,
  // and the script is found in the second.
  ProvisionSettings s = DefaultProvisionSettings({{"PATH", "/nonexistent:" + dir_}}, "");
  Provisioner p(s, &registry_, http_.get());
  auto ctx = Context::Background();
  JavaRuntime j = p.agentJavaRuntime(*ctx);
  EXPECT_EQ(j.path, dir_ + "/java");
  EXPECT_TRUE(j.status.ok()) << j.status.message();
}

TEST_F(ProvisionTest, LocationsAndTheirOverrides) {
  auto defaults = make();
  EXPECT_EQ(defaults->agentHome(), home_);
  EXPECT_EQ(defaults->agentJarPath(), home_ + "/agent/kelv-agent-jdbc.jar");
  EXPECT_EQ(defaults->agentJarsDir(specOf("zookeeper")), home_ + "/drivers/zookeeper");
  EXPECT_EQ(defaults->offlinePackPath(), home_ + "/offline-driver-pack.zip");
  EXPECT_EQ(defaults->gsonPath(), home_ + "/libs/gson-2.12.1.jar");

  // Each override moves one location and leaves the agent home as it was, which is why mongodb's
  // directory still lies under home_.
  auto over = make({{"KELVRA_AGENT_JAR", "/opt/a.jar"}, {"KELVRA_ZK_JARS", "/opt/zk"}, {"KELVRA_MONGO_JARS", ""},
                    {"KELVRA_OFFLINE_ZIP", "/opt/pack.zip"}});
  EXPECT_EQ(over->agentJarPath(), "/opt/a.jar");
  EXPECT_EQ(over->agentJarsDir(specOf("zookeeper")), "/opt/zk");
  EXPECT_EQ(over->agentJarsDir(specOf("mongodb")), home_ + "/drivers/mongodb") << "an empty variable counts as unset";
  EXPECT_EQ(over->offlinePackPath(), "/opt/pack.zip");

  // Without KELVRA_HOME the agent home is ".kelvra" under the user's home directory; when that is
  // unknown too, it becomes a path relative to the working directory.
  Provisioner user(DefaultProvisionSettings({}, "/home/ann"), &registry_, http_.get());
  EXPECT_EQ(user.agentHome(), "/home/ann/.kelvra");
  Provisioner nobody(DefaultProvisionSettings({}, ""), &registry_, http_.get());
  EXPECT_EQ(nobody.agentHome(), ".kelvra");
}

TEST_F(ProvisionTest, PinnedDownloads) {
  auto p = make();
  auto ctx = Context::Background();
  repos_.put("/files/good.jar", "good bytes");
  repos_.put("/files/sha1.jar", "sha1 bytes");
  const std::string dest = dir_ + "/dl.jar";

  ASSERT_OK(p->downloadPinned(*ctx, repos_.url("/files/good.jar"), dest, sha("good bytes")));
  EXPECT_EQ(ReadTextFile(dest), "good bytes");
  EXPECT_FALSE(exists(dest + ".tmp"));
  EXPECT_TRUE(p->downloadPinned(*ctx, repos_.url("/files/sha1.jar"), dir_ + "/s.jar", sha("sha1 bytes", false)).ok())
      << "a 40-character digest is a SHA-1";

  // A mismatch names both digests and leaves nothing behind; a good file
  // under the name stays as it was.
  const std::string bad = dir_ + "/bad.jar";
  // Sixty-four letters have the length of a SHA-256 digest, so the download completes and fails at
  // the comparison, not because of the digest's form.
  Status st = p->downloadPinned(*ctx, repos_.url("/files/good.jar"), bad, std::string(64, 'a'));
  EXPECT_EQ(st.message(), repos_.url("/files/good.jar") + " 校验失败: got=" + sha("good bytes") + " 期望=" +
                              std::string(64, 'a'));
  EXPECT_FALSE(exists(bad));
  EXPECT_FALSE(exists(bad + ".tmp"));
  // dest already holds the good bytes from the first download. The failed attempt must leave them
  // untouched, which works because the new bytes go to the ".tmp" file first.
  st = p->downloadPinned(*ctx, repos_.url("/files/good.jar"), dest, std::string(64, 'b'));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadTextFile(dest), "good bytes");

  // An HTTP error is reported with the address and status before any digest is compared, so an
  // error page's body cannot show up as a mismatch.
  st = p->downloadPinned(*ctx, repos_.url("/files/none.jar"), bad, sha("x"));
  EXPECT_EQ(st.message(), repos_.url("/files/none.jar") + " → HTTP 404");
  EXPECT_FALSE(exists(bad));
  EXPECT_FALSE(exists(bad + ".tmp"));
}

TEST_F(ProvisionTest, MavenRepositoriesInOrder) {
  const std::string path = "/org/mongodb/bson/5.2.1/bson-5.2.1.jar";
  repos_.put("/central" + path, "bson");
  auto ctx = Context::Background();
  {
    auto p = make();
    ASSERT_TRUE(p->downloadMavenAllMirrors(*ctx, "bson-5.2.1.jar", "org.mongodb:bson:5.2.1", sha("bson"),
                                           dir_ + "/a.jar")
                    .ok());
    EXPECT_EQ(repos_.paths(), (std::vector<std::string>{"/mirror" + path, "/central" + path}))
        << "the Central mirror first, then Central after its 404";
  }
  {
    auto p = make({{"MAVEN_MIRROR", repos_.url("/user")}});
    ASSERT_TRUE(p->downloadMavenAllMirrors(*ctx, "bson-5.2.1.jar", "org.mongodb:bson:5.2.1", sha("bson"),
                                           dir_ + "/b.jar")
                    .ok());
    auto paths = repos_.paths();
    // The first two requests belong to the block above, as the log is shared by the whole test.
    // The user's repository is asked first, and the two built-in ones still follow when it answers
    // 404.
    EXPECT_EQ(std::vector<std::string>(paths.begin() + 2, paths.end()),
              (std::vector<std::string>{"/user" + path, "/mirror" + path, "/central" + path}));
  }
  auto p = make();
  // No repository has this file, so all are tried; Central comes last and its address is the one
  // in the message.
  Status st = p->downloadMavenAllMirrors(*ctx, "x.jar", "g:x:1", sha("x"), dir_ + "/c.jar");
  EXPECT_EQ(st.message(), repos_.url("/central/g/x/1/x-1.jar") + " → HTTP 404") << "the last error is returned";
}

TEST_F(ProvisionTest, DriverJarsFromTheOfflinePackWhenDownloadsFail) {
  std::vector<std::pair<std::string, std::string>> entries, listed;
  entries.push_back({"pack/agent/kelv-agent-jdbc.jar", "agent jar"});
  listed.push_back({"agent/kelv-agent-jdbc.jar", sha("agent jar")});
  for (const agentArtifact& a : agentArtifacts("mongodb")) {
    // Every jar gets its own content, so a file written under the wrong name would be noticed
    // below.
    std::string body = "jar " + std::string(a.File);
    entries.push_back({"pack/drivers/mongodb/" + std::string(a.File), body});
    listed.push_back({"drivers/mongodb/" + std::string(a.File), sha(body)});
  }
  entries.push_back({"pack/manifest.json", manifest(listed)});
  ASSERT_NO_FATAL_FAILURE(writeZip(dir_ + "/pack.zip", entries));

  // The server has no files in this test, so each download ends in 404 and the pack has to supply
  // everything. The pack contains no Gson, and ensureAgentRuntime succeeds without it.
  auto p = make({{"KELVRA_OFFLINE_ZIP", dir_ + "/pack.zip"}});
  auto ctx = Context::Background();
  Status st = p->ensureAgentRuntime(*ctx, specOf("mongodb"));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadTextFile(home_ + "/agent/kelv-agent-jdbc.jar"), "agent jar");
  for (const agentArtifact& a : agentArtifacts("mongodb")) {
    EXPECT_EQ(ReadTextFile(home_ + "/drivers/mongodb/" + std::string(a.File)), "jar " + std::string(a.File));
  }
  auto paths = repos_.paths();
  // Both release locations are tried before the pack, and the agent jar comes before the driver
  // jars. The two hosts lay out their raw files differently, with "/raw/main/" on the first and
  // "/main/" on the second.
  EXPECT_EQ(paths.at(0), "/rel1/vostrand/kelvra-driver/raw/main/dist/kelv-agent-jdbc.jar");
  EXPECT_EQ(paths.at(1), "/rel2/vostrand/kelvra-driver/main/dist/kelv-agent-jdbc.jar");

  // Files already present are not fetched again.
  size_t before = repos_.paths().size();
  ASSERT_OK(p->ensureAgentRuntime(*ctx, specOf("mongodb")));
  EXPECT_EQ(repos_.paths().size(), before);
}

TEST_F(ProvisionTest, OfflinePackEntriesThatCannotBeUsed) {
  // One entry is usable and three fail in different ways: listed.jar's kind is in the manifest but
  // not in the archive, bad.jar differs from its listed digest, and unlisted.jar is in the archive
  // but not in the manifest.
  ASSERT_NO_FATAL_FAILURE(writeZip(dir_ + "/pack.zip", {{"pack/manifest.json", manifest({{"agent/kelv-agent-jdbc.jar", sha("agent jar")},
                                                                                         {"libs/listed-only.jar", sha("x")},
                                                                                         {"libs/bad.jar", sha("other")}})},
                                                        {"pack/agent/kelv-agent-jdbc.jar", "agent jar"},
                                                        {"pack/libs/bad.jar", "tampered"},
                                                        {"pack/libs/unlisted.jar", "u"}}));
  auto p = make({{"KELVRA_OFFLINE_ZIP", dir_ + "/pack.zip"}});
  const std::string pack = dir_ + "/pack.zip";
  const struct {
    const char* entry;
    std::string want;
  } kCases[] = {
      {"libs/unlisted.jar", "离线包 " + pack + " 中不存在 pack/libs/unlisted.jar"},
      {"pack/libs/listed-only.jar", "离线包 " + pack + " 中找不到 pack/libs/listed-only.jar"},
      {"libs/bad.jar", "离线包 pack/libs/bad.jar 校验失败: " + sha("tampered")},
  };
  // An entry may be named with or without the leading "pack/"; the second row has it and the
  // message does not double it. A failed import must leave no file at the destination.
  for (const auto& c : kCases) {
    EXPECT_EQ(p->importFromOfflinePack(c.entry, dir_ + "/out/x.jar").message(), c.want) << c.entry;
    EXPECT_FALSE(exists(dir_ + "/out/x.jar")) << c.entry;
  }
  // The test does not create the "out" directory; the import makes the missing parent directories
  // itself.
  ASSERT_OK(p->importFromOfflinePack("agent/kelv-agent-jdbc.jar", dir_ + "/out/a.jar"));
  EXPECT_EQ(modeOf(dir_ + "/out/a.jar"), 0644);

  auto nopack = make({{"KELVRA_OFFLINE_ZIP", dir_ + "/missing.zip"}});
  EXPECT_EQ(nopack->importFromOfflinePack("agent/kelv-agent-jdbc.jar", dir_ + "/out/b.jar").message(),
            "open " + dir_ + "/missing.zip: no such file or directory");

  // Without network and without a usable pack entry the messages say what to do.
  auto ctx = Context::Background();
  // The agent jar comes from the pack, so the failure is about the first zookeeper jar. The
  // message carries the download error, not the pack's, and names the directory where jars can be
  // placed by hand.
  Status st = p->ensureAgentRuntime(*ctx, specOf("zookeeper"));
  EXPECT_TRUE(StartsWith(st.message(), "zookeeper 驱动 jar 下载失败: " +
                                           repos_.url("/central/org/apache/zookeeper/zookeeper/3.9.3/zookeeper-3.9.3.jar") +
                                           " → HTTP 404（离线环境可放置离线包 ~/.kelvra/offline-driver-pack.zip 或手动放 " +
                                           home_ + "/drivers/zookeeper）"))
      << st.message();
  // A second home is needed because the call above already placed an agent jar under home_, and a
  // present jar would end ensureAgentJar without an error.
  auto empty = make({{"KELVRA_OFFLINE_ZIP", dir_ + "/missing.zip"}, {"KELVRA_HOME", dir_ + "/home2"}});
  EXPECT_EQ(empty->ensureAgentJar(*ctx).message(),
            "agent jar 获取失败: " + repos_.url("/rel2/vostrand/kelvra-driver/main/dist/kelv-agent-jdbc.jar") +
                " → HTTP 404（联网下载与离线包均未成功；可手动放置到 " + dir_ +
                "/home2/agent/kelv-agent-jdbc.jar 或设置 KELVRA_AGENT_JAR）");
  EXPECT_EQ(empty->ensureGson(*ctx).status().message(),
            "gson 下载失败（已按 sha1 钉版本校验）: " +
                repos_.url("/mirror/com/google/code/gson/gson/2.12.1/gson-2.12.1.jar") + " → HTTP 404");
}

TEST_F(ProvisionTest, GsonFromCentralFirstPinnedBySHA1) {
  const std::string path = "/com/google/code/gson/gson/2.12.1/gson-2.12.1.jar";
  repos_.put("/mirror" + path, "tampered gson");  // the mirror is asked second
  auto p = make();
  auto ctx = Context::Background();
  auto got = p->ensureGson(*ctx);
  EXPECT_FALSE(got.ok()) << "neither copy matches the pinned SHA-1";
  // Gson reverses the order used for driver jars: Central first, then the mirror. Here Central
  // answers 404 and the mirror's bytes fail the digest, so nothing is stored.
  EXPECT_EQ(repos_.paths(), (std::vector<std::string>{"/central" + path, "/mirror" + path}));
  EXPECT_FALSE(exists(home_ + "/libs/gson-2.12.1.jar"));
  // A file already in place is taken as it is: its content here does not match the pinned digest,
  // and ensureGson still returns its path.
  put(home_ + "/libs/gson-2.12.1.jar", "present");
  auto present = p->ensureGson(*ctx);
  ASSERT_OK(present);
  EXPECT_EQ(present.value(), home_ + "/libs/gson-2.12.1.jar");
}

TEST_F(ProvisionTest, ImportingUploadedPacks) {
  const std::string good = dir_ + "/good.zip";
  ASSERT_NO_FATAL_FAILURE(writeZip(good, {{"pack/", ""},
                                          {"pack/agent/kelv-agent-jdbc.jar", "A"},
                                          {"pack/libs/gson-2.12.1.jar", "G"},
                                          {"pack/drivers/dameng/DmJdbcDriver18.jar", "D"},
                                          {"pack/other/readme.txt", "ignored: outside agent/libs/drivers"},
                                          {"pack/drivers/unlisted.jar", "not in the manifest"},
                                          {"pack/manifest.json",
                                           manifest({{"agent/kelv-agent-jdbc.jar", sha("A")},
                                                     {"libs/gson-2.12.1.jar", sha("G")},
                                                     {"drivers/dameng/DmJdbcDriver18.jar", sha("D")},
                                                     {"other/readme.txt", sha("ignored: outside agent/libs/drivers")}})}}));
  // The destination is the agent home whatever the location variables say.
  auto p = make({{"KELVRA_AGENT_JAR", dir_ + "/elsewhere.jar"}, {"KELVRA_DAMENG_JARS", dir_ + "/dm"}});
  auto n = p->ImportOfflinePack(good);
  ASSERT_TRUE(n.ok()) << n.status().message();
  // An entry must be listed in the manifest and also lie under agent/, libs/ or drivers/.
  // other/readme.txt is listed with the right digest but lies elsewhere, and drivers/unlisted.jar
  // is not listed, so three files remain.
  EXPECT_EQ(n.value(), 3);
  EXPECT_EQ(ReadTextFile(home_ + "/agent/kelv-agent-jdbc.jar"), "A");
  EXPECT_EQ(ReadTextFile(home_ + "/libs/gson-2.12.1.jar"), "G");
  EXPECT_EQ(ReadTextFile(home_ + "/drivers/dameng/DmJdbcDriver18.jar"), "D");
  EXPECT_EQ(modeOf(home_ + "/drivers/dameng/DmJdbcDriver18.jar"), 0644);
  EXPECT_EQ(modeOf(home_ + "/drivers/dameng"), 0755);
  EXPECT_FALSE(exists(home_ + "/other"));
  EXPECT_FALSE(exists(home_ + "/drivers/unlisted.jar"));
  EXPECT_FALSE(exists(dir_ + "/elsewhere.jar"));

  const std::string no_manifest = dir_ + "/nomanifest.zip";
  ASSERT_NO_FATAL_FAILURE(writeZip(no_manifest, {{"pack/agent/kelv-agent-jdbc.jar", "A"}}));
  // The digest is correct, so the path alone causes the refusal. Resolved from home_,
  // "drivers/../../x" would be dir_ + "/x", one level above the agent home, and that place is
  // checked at the end.
  const std::string escape = dir_ + "/escape.zip";
  ASSERT_NO_FATAL_FAILURE(writeZip(escape, {{"pack/drivers/../../x", "evil"},
                                            {"pack/manifest.json", manifest({{"drivers/../../x", sha("evil")}})}}));
  const std::string tampered = dir_ + "/tampered.zip";
  ASSERT_NO_FATAL_FAILURE(writeZip(tampered, {{"pack/libs/a.jar", "changed"},
                                              {"pack/manifest.json", manifest({{"libs/a.jar", sha("original")}})}}));
  const std::string not_zip = dir_ + "/notzip.zip";
  WriteTextFile(not_zip, "plain text");
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } kBad[] = {
      {"no manifest", no_manifest, "离线包缺 manifest.json"},
      {"../ path", escape, "离线包包含非法路径: drivers/../../x"},
      {"digest mismatch", tampered, "libs/a.jar 校验失败"},
      {"not a zip", not_zip, "zip: not a valid zip file"},
      {"missing file", dir_ + "/none.zip", "open " + dir_ + "/none.zip: no such file or directory"},
  };
  for (const auto& c : kBad) EXPECT_EQ(p->ImportOfflinePack(c.path).status().message(), c.want) << c.name;
  EXPECT_FALSE(exists(dir_ + "/x"));
  EXPECT_FALSE(exists(home_ + "/x"));
  EXPECT_FALSE(exists(home_ + "/libs/a.jar"));
}

TEST_F(ProvisionTest, StatusLooksAtTheFileSystemOnly) {
  auto p = make();
  auto ctx = Context::Background();
  std::vector<DriverStatus> st = p->DriversStatus(*ctx);
  // A fatal assertion, because the lines below index the result. Entries follow the registry's
  // order: mongodb, zookeeper, dameng.
  ASSERT_EQ(st.size(), 3u);
  // A proprietary driver has no artifact list, and its empty jars array does not count as
  // installed. The text also fixes the key order, which is the order of the fields in describe.
  EXPECT_EQ(json::Encode(st[2]),
            R"({"id":"dameng","label":"dameng","runtime":"agent","license":"proprietary","autoFetch":false,"jars":[],)"
            R"("allInstalled":false,"jdkRequired":true,"jdkOk":true,"javaVersion":"17.0.2","agentInstalled":false,"offlinePack":false})");
  EXPECT_EQ(st[0].ID, "mongodb");
  EXPECT_EQ(st[0].License, "oss");
  ASSERT_EQ(st[0].Jars.size(), 3u);
  EXPECT_EQ(json::Encode(st[0].Jars[0]), R"({"file":"mongodb-driver-sync-5.2.1.jar","size":0,"installed":false})");
  EXPECT_EQ(st[1].ID, "zookeeper");
  EXPECT_EQ(st[1].Jars.size(), 9u);
  EXPECT_TRUE(repos_.paths().empty()) << "status downloads nothing";

  // dameng counts as installed once the agent jar exists and any .jar (any
  // letter case) is in its driver directory.
  put(home_ + "/agent/kelv-agent-jdbc.jar", "A");
  // The agent jar alone is not enough while the driver directory holds no jar.
  EXPECT_FALSE(p->DriversStatus(*ctx)[2].AllInstalled);
  ::mkdir((home_ + "/drivers").c_str(), 0755);
  ::mkdir((home_ + "/drivers/dameng").c_str(), 0755);
  ::mkdir((home_ + "/drivers/dameng/dir.jar").c_str(), 0755);
  EXPECT_FALSE(p->DriversStatus(*ctx)[2].AllInstalled) << "a directory is not a jar";
  put(home_ + "/drivers/dameng/DM8.JAR", "D");
  put(home_ + "/offline-driver-pack.zip", "P");
  st = p->DriversStatus(*ctx);
  EXPECT_TRUE(st[2].AllInstalled);
  EXPECT_TRUE(st[2].AgentInstalled);
  EXPECT_TRUE(st[2].OfflinePack);
  EXPECT_FALSE(st[0].AllInstalled);

  // mongodb: every artifact present, with its size.
  ::mkdir((home_ + "/drivers/mongodb").c_str(), 0755);
  // Status goes by presence and size, not by digest: five arbitrary bytes count as an installed
  // jar of size 5.
  for (const agentArtifact& a : agentArtifacts("mongodb")) put(home_ + "/drivers/mongodb/" + std::string(a.File), "12345");
  st = p->DriversStatus(*ctx);
  EXPECT_TRUE(st[0].AllInstalled);
  EXPECT_EQ(json::Encode(st[0].Jars[2]), R"({"file":"bson-5.2.1.jar","size":5,"installed":true})");

  // A missing Java does not make the status call fail; it shows up in the JDK fields, and the
  // drivers are listed as before.
  auto nojava = make({{"KELVRA_JAVA_BIN", dir_ + "/none"}});
  st = nojava->DriversStatus(*ctx);
  EXPECT_FALSE(st[0].JDKOK);
  EXPECT_EQ(st[0].JavaVersion, "");
}

TEST_F(ProvisionTest, InstallAndTheAgentCommandLine) {
  auto ctx = Context::Background();
  auto p = make({{"KELVRA_AGENT_JAR", dir_ + "/agent.jar"}, {"KELVRA_ZK_JARS", dir_ + "/zk"}});
  EXPECT_EQ(p->InstallDriver(*ctx, "MongoDB").message(), "未知 agent 驱动: MongoDB");
  auto nojava = make({{"KELVRA_JAVA_BIN", dir_ + "/none"}});
  // Java is checked before anything is fetched. The server has no files, so an earlier attempt at
  // the agent jar would have produced a download error instead.
  EXPECT_EQ(nojava->InstallDriver(*ctx, "dameng").message(), "未找到 Java，请安装 Java 17+ 或设置 KELVRA_JAVA_BIN");
  // The test does not create agent.jar: a path from KELVRA_AGENT_JAR is used without a download,
  // and dameng has no artifacts to fetch.
  EXPECT_TRUE(p->InstallDriver(*ctx, "dameng").ok()) << "nothing to fetch with KELVRA_AGENT_JAR set";

  ::mkdir((dir_ + "/zk").c_str(), 0755);
  for (const agentArtifact& a : agentArtifacts("zookeeper")) put(dir_ + "/zk/" + std::string(a.File), "j");
  put(dir_ + "/zk/notes.txt", "not a jar");
  // With Gson and the zookeeper jars in place, AgentCommand finds all it needs on disk; the server
  // could not supply any of it.
  put(home_ + "/libs/gson-2.12.1.jar", "g");
  auto argv = p->AgentCommand(*ctx, specOf("zookeeper"));
  ASSERT_TRUE(argv.ok()) << argv.status().message();
  std::vector<std::string> jars;
  for (const agentArtifact& a : agentArtifacts("zookeeper")) jars.push_back(dir_ + "/zk/" + std::string(a.File));
  // agentArtifacts gives install order, while the class path uses name order. All paths share one
  // directory, so sorting whole paths equals sorting the names.
  std::sort(jars.begin(), jars.end());
  // The order is part of the contract: JVM arguments come before the main class, since java hands
  // whatever follows it to the program. notes.txt is in the directory but not on the class path.
  EXPECT_EQ(argv.value(),
            (std::vector<std::string>{dir_ + "/java17", "-Dzookeeper.clientCnxnSocket=org.apache.zookeeper.ClientCnxnSocketNIO",
                                      "-cp", dir_ + "/agent.jar:" + home_ + "/libs/gson-2.12.1.jar:" + Join(jars, ":"),
                                      "KelvZkAgent", "--jars", dir_ + "/zk"}));
  // The dameng directory does not exist here, and the command is still built with its path after
  // "--jars".
  auto dm = p->AgentCommand(*ctx, specOf("dameng"));
  ASSERT_TRUE(dm.ok()) << dm.status().message();
  EXPECT_EQ(dm.value(), (std::vector<std::string>{dir_ + "/java17", "-cp", dir_ + "/agent.jar:" + home_ + "/libs/gson-2.12.1.jar",
                                                   "KelvJdbcAgent", "--jars", home_ + "/drivers/dameng"}))
      << "the generic JDBC agent loads its driver jars from --jars itself";
}

}  // namespace
}  // namespace kelvra::agent

// The driver provisioning endpoints through the running binary: status,
// install and the upload of offline packs (multipart), with a scripted java
// executable and packs built by the test. Nothing is downloaded: the drivers
// installed here need no fetch.

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// Gives the entry names in readdir order, without the two dot entries. A directory that cannot be
// opened gives an empty list as well, so a check for emptiness means something only if the
// directory exists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Builds the body by hand with the boundary XyZ. A plain "note" field comes before the file part,
// so the server has to pass over it to reach the upload. The data goes in raw and must not contain
// the boundary line itself.
std::string multipart(const std::string& field, const std::string& filename, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// The boundary here must equal the one multipart() writes, or the server would find no parts.
const Headers kForm = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

class DriversHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with dir_ empty; that is why TearDown tests dir_ before
    // removing the tree.
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 (used to build the packs) is not installed";
    dir_ = MakeTempDir("kdrvhttp");
    ::mkdir((dir_ + "/tmp").c_str(), 0700);
    // The version line goes to stderr, and the status test expects 17.0.2 from it. Mode 0755 lets
    // the server execute the script.
    WriteTextFile(dir_ + "/java", "#!/bin/sh\necho 'openjdk version \"17.0.2\" 2022-01-18' >&2\n", 0755);
    WriteTextFile(dir_ + "/user.jar", "the user's agent jar");
    // TMPDIR points into the test's own directory, so that whatever an upload leaves behind can be
    // seen there.
    ASSERT_TRUE(srv_.Start({{"KELVRA_HOME", dir_ + "/home"},
                            {"KELVRA_JAVA_BIN", dir_ + "/java"},
                            {"KELVRA_AGENT_JAR", dir_ + "/user.jar"},
                            {"TMPDIR", dir_ + "/tmp"}}))
        << srv_.error();
  }
  void TearDown() override {
    // The server stops first, so that it is not using the tree while it is removed.
    srv_.Stop();
    if (!dir_.empty()) RemoveTree(dir_);
  }
  // A zip of pack/manifest.json (listing every other entry with its digest
  // unless `manifest` is false) and the given entries.
  std::string pack(const std::vector<std::pair<std::string, std::string>>& entries, bool manifest = true) {
    // The counter gives each pack of a test its own file: pack1.zip, then pack2.zip.
    std::string path = dir_ + "/pack" + std::to_string(++packs_) + ".zip";
    // name[5:] cuts off "pack/", so every entry name must start with it:
    // pack/drivers/dameng/DM8.JAR is listed as drivers/dameng/DM8.JAR.
    std::string script =
        "import hashlib, json, sys, zipfile\n"
        "entries = json.loads(sys.argv[2])\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "files = []\n"
        "for name, data in entries:\n"
        "    z.writestr(name, data)\n"
        "    files.append({'path': name[5:], 'sha256': hashlib.sha256(data.encode()).hexdigest()})\n"
        "if sys.argv[3] == '1':\n"
        "    z.writestr('pack/manifest.json', json.dumps({'files': files}))\n"
        "z.close()\n";
    std::string json = "[";
    // The size is 1 while only the opening bracket is there, so the comma is left out before the
    // first pair alone.
    for (const auto& [n, d] : entries) json += (json.size() > 1 ? "," : "") + std::string("[") + Quoted(n) + "," + Quoted(d) + "]";
    json += "]";
    WriteTextFile(dir_ + "/mk.py", script);
    std::string out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // string.
    EXPECT_EQ(RunShell("python3 " + ShellQuote(dir_ + "/mk.py") + " " + ShellQuote(path) + " " + ShellQuote(json) + " " +
                       (manifest ? "1" : "0"), &out), 0) << out;
    return ReadTextFile(path);
  }

  std::string dir_;
  int packs_ = 0;
  KelvraServer srv_;
};

TEST_F(DriversHttp, StatusAndInstall) {
  HttpClient c(srv_.port());
  auto st = c.Get("/api/drivers/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.Header("Content-Type"), "application/json; charset=utf-8");
  // Position 0 pins the start of the answer; the jars after the first are left open.
  EXPECT_EQ(st.body.find(R"({"drivers":[{"id":"mongodb","label":"mongodb","runtime":"agent","license":"oss","autoFetch":true,"jars":[{"file":"mongodb-driver-sync-5.2.1.jar","size":0,"installed":false},)"), 0u) << st.body;
  // The closing brackets in this text also pin dameng as the last driver of the list.
  EXPECT_NE(st.body.find(R"({"id":"dameng","label":"dameng","runtime":"agent","license":"proprietary","autoFetch":false,"jars":[],"allInstalled":false,"jdkRequired":true,"jdkOk":true,"javaVersion":"17.0.2","agentInstalled":true,"offlinePack":false}]})"), std::string::npos) << st.body;

  // A missing, empty or non-string driver is a 400, while an unknown one is a 200 with ok false.
  // "Dameng" shows that ids are case-sensitive.
  const struct {
    const char* body;
    int status;
    std::string want;
  } kCases[] = {
      {"", 400, R"({"error":"缺少 driver"})"},
      {"{\"driver\":\"\"}", 400, R"({"error":"缺少 driver"})"},
      {"{\"driver\":7}", 400, R"({"error":"缺少 driver"})"},
      {"{\"driver\":\"Dameng\"}", 200, R"({"error":"未知 agent 驱动: Dameng","ok":false})"},
  };
  for (const auto& k : kCases) {
    auto r = c.Post("/api/drivers/install", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.want) << k.body;
  }
  auto ok = c.Post("/api/drivers/install", R"({"driver":"dameng"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.find(R"({"drivers":[{"id":"mongodb")"), 0u) << ok.body;
  EXPECT_NE(ok.body.find(R"(],"ok":true})"), std::string::npos) << ok.body;
}

TEST_F(DriversHttp, ImportUploadedPacks) {
  HttpClient c(srv_.port());
  // Two entries besides the manifest, hence "imported":2 below. The upper-case .JAR and .ZIP names
  // check that extensions match in either case.
  const std::string good = pack({{"pack/agent/kelv-agent-jdbc.jar", "A"}, {"pack/drivers/dameng/DM8.JAR", "D"}});
  auto r = c.Post("/api/drivers/import", multipart("file", "offline.ZIP", good), kForm);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(R"({"drivers":[)"), 0u) << r.body;
  EXPECT_NE(r.body.find(R"(,"imported":2,"ok":true})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"id":"dameng","label":"dameng","runtime":"agent","license":"proprietary","autoFetch":false,"jars":[],"allInstalled":true)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(ReadTextFile(dir_ + "/home/agent/kelv-agent-jdbc.jar"), "A");
  // KELVRA_AGENT_JAR names this file, yet the import must leave it alone and write its jar under
  // home/agent.
  EXPECT_EQ(ReadTextFile(dir_ + "/user.jar"), "the user's agent jar") << "imports land under the agent home";

  // The first three are refused with 400 for the form or the file name, two of them carrying the
  // valid pack so that nothing else can be the cause. The last three fail on the pack's content
  // and answer 200 with ok false.
  const struct {
    const char* name;
    std::string body;
    Headers headers;
    int status;
    std::string want;
  } kCases[] = {
      {"not multipart", "{}", {}, 400, R"({"error":"缺少 file 字段（zip）"})"},
      {"other field", multipart("upload", "a.zip", good), kForm, 400, R"({"error":"缺少 file 字段（zip）"})"},
      {"not a zip name", multipart("file", "pack.tar", good), kForm, 400, R"({"error":"只接受 .zip 离线包"})"},
      {"no manifest", multipart("file", "p.zip", pack({{"pack/libs/x.jar", "x"}}, false)), kForm, 200,
       R"({"error":"离线包缺 manifest.json","ok":false})"},
      {"escaping path", multipart("file", "p.zip", pack({{"pack/drivers/../../x", "evil"}})), kForm, 200,
       R"({"error":"离线包包含非法路径: drivers/../../x","ok":false})"},
      {"not a zip", multipart("file", "p.zip", "plain text"), kForm, 200,
       R"({"error":"zip: not a valid zip file","ok":false})"},
  };
  for (const auto& k : kCases) {
    auto a = c.Post("/api/drivers/import", k.body, k.headers);
    EXPECT_EQ(a.status, k.status) << k.name;
    EXPECT_EQ(a.body, k.want) << k.name;
  }
  EXPECT_TRUE(listDir(dir_ + "/tmp").empty()) << "every uploaded pack is deleted";
  // Taken from home, drivers/../../x would land in dir_/x; from a directory one level below home,
  // in home/x. Neither may exist.
  EXPECT_EQ(::access((dir_ + "/x").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir_ + "/home/x").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kelvra::testing

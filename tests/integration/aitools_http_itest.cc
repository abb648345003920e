// The AI tools' governance through the running binary: the saved connection
// store, the MCP policy, the status view over the shared audit log, and the
// install probe with fake programs on the search path and a loopback registry.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "testing/fake_http_server.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// A missing file gives 0, which cannot pass for the modes expected below. The mask keeps the
// set-id and sticky bits as well, so a stray one would also fail the comparison.
mode_t modeOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The time is converted to UTC before formatting, which is what makes the literal Z true. The text
// is always 20 characters for a four-digit year, so it fits the buffer with its terminator.
std::string nowRFC3339() {
  std::time_t s = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Starts a server with its default options for each test; the files the tests inspect are in
// .kelvra under the home directory that the server reports.
class AIToolsHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.Start()) << srv_.error(); }
  std::string kelvraDir() const { return srv_.home() + "/.kelvra"; }
  KelvraServer srv_;
};

// The steps build on one connections.json: none yet, two profiles saved and read back, emptied,
// left alone by bad input, and at last damaged by hand.
TEST_F(AIToolsHttp, ConnectionStore) {
  HttpClient c(srv_.port());
  HttpResponse empty = c.Get("/api/db/connections-store");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.body, R"({"connections":[]})");

  // The input is uneven on purpose: pg1 has an unknown key and angle brackets in its name, r1
  // leaves out user, password and database and has a redisMode of two blanks.
  const std::string profiles =
      R"({"connections":[)"
      R"({"id":"pg1","name":"Prod <pg>","driver":"postgres","host":"127.0.0.1","port":5432,"user":"app",)"
      R"("password":"kv1.YSti","database":"shop","sslMode":"verify-full","savePassword":true,"extra":1},)"
      R"({"id":"r1","name":"cache","driver":"redis","host":"h","port":6379,"redisMode":"  ","savePassword":false}]})";
  HttpResponse put = c.Do("PUT", "/api/db/connections-store", profiles);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"count":2,"ok":true})");
  // The stored profiles can hold passwords, so the directory and the file must be open to their
  // owner alone.
  EXPECT_EQ(modeOf(kelvraDir()), 0700u);
  EXPECT_EQ(modeOf(kelvraDir() + "/connections.json"), 0600u);
  std::string file = ReadTextFile(kelvraDir() + "/connections.json");
  // Finding the text at position 0 makes this a prefix check, which fixes the indentation and the
  // order of the first keys.
  EXPECT_EQ(file.rfind("[\n  {\n    \"id\": \"pg1\",\n    \"name\": ", 0), 0u) << "indented by two blanks: " << file;
  EXPECT_NE(file.find("\"name\": \"Prod \\u003cpg\\u003e\""), std::string::npos) << file;

  HttpResponse back = c.Get("/api/db/connections-store");
  EXPECT_EQ(back.status, 200);
  // The unknown key is gone, and r1 has gained empty strings for user, password and database.
  // sslMode and redisMode appear just where they were given, and the two blanks are kept
  // untrimmed.
  EXPECT_EQ(back.body,
            R"({"connections":[)"
            R"({"id":"pg1","name":"Prod \u003cpg\u003e","driver":"postgres","host":"127.0.0.1","port":5432,"user":"app",)"
            R"("password":"kv1.YSti","database":"shop","sslMode":"verify-full","savePassword":true},)"
            R"({"id":"r1","name":"cache","driver":"redis","host":"h","port":6379,"user":"","password":"","database":"",)"
            R"("redisMode":"  ","savePassword":false}]})");

  // A missing list, a null and an empty one all clear the store, and the file then holds an empty
  // array, not null.
  for (const char* nothing : {"{}", R"({"connections":null})", R"({"connections":[]})"}) {
    HttpResponse r = c.Do("PUT", "/api/db/connections-store", nothing);
    EXPECT_EQ(r.body, R"({"count":0,"ok":true})") << nothing;
    EXPECT_EQ(ReadTextFile(kelvraDir() + "/connections.json"), "[]") << nothing;
  }

  // An empty body fails as the end of input. A port sent as a string is not converted, and the
  // message names the place by index and field.
  const struct {
    const char* body;
    const char* error;
  } kBad[] = {
      {"", R"({"error":"EOF"})"},
      {R"({"connections":[{"port":"5432"}]})",
       R"({"error":"connections[0].port: expected an integer, got \"5432\""})"},
  };
  for (const auto& b : kBad) {
    HttpResponse r = c.Do("PUT", "/api/db/connections-store", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, b.error) << b.body;
  }
  EXPECT_EQ(ReadTextFile(kelvraDir() + "/connections.json"), "[]") << "a refused body leaves the file alone";

  // An array cut off in the middle must be reported as an error naming the file, not shown as an
  // empty store.
  ASSERT_TRUE(WriteTextFile(kelvraDir() + "/connections.json", "[{\"id\":", 0600));
  HttpResponse broken = c.Get("/api/db/connections-store");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.rfind(R"({"error":"connections.json: )", 0), 0u) << broken.body;
}

TEST_F(AIToolsHttp, PolicyAndStatus) {
  HttpClient c(srv_.port());
  const std::string path = kelvraDir() + "/mcp.json";
  const std::string audit = kelvraDir() + "/logs/mcp-audit.jsonl";

  HttpResponse status = c.Get("/api/ai/mcp-status");
  EXPECT_EQ(status.status, 200);
  // Without a policy file the status shows the defaults: writes and dangerous statements enabled,
  // and no connection on the list.
  EXPECT_EQ(status.body, R"({"configured":false,"mode":"read_write","whitelistCount":0,"writesEnabled":true,)"
                         R"("allowDangerous":true,"active":false,"policyPath":")" +
                             path + R"(","auditPath":")" + audit + R"("})");

  HttpResponse none = c.Get("/api/ai/mcp-policy");
  EXPECT_EQ(none.status, 200);
  // The list is null while there is no file; after the PUT without ids further down it is an empty
  // array.
  EXPECT_EQ(none.body, R"({"path":")" + path +
                           R"(","policy":{"allowed_connection_ids":null,"mode":"read_write","allow_dangerous":true,)"
                           R"("default_limit":100,"max_limit":500}})");

  // The saved policy is the tidied one: " a", "a", "" and "b" become a and b, "Read_Write "
  // becomes read_write, and a default_limit of 0 ends up at 50, no higher than max_limit.
  HttpResponse put = c.Do("PUT", "/api/ai/mcp-policy",
                          R"({"allowed_connection_ids":[" a","a","","b"],"mode":"Read_Write ","allow_dangerous":true,)"
                          R"("default_limit":0,"max_limit":50})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"ok":true,"path":")" + path +
                          R"(","policy":{"allowed_connection_ids":["a","b"],"mode":"read_write","allow_dangerous":true,)"
                          R"("default_limit":50,"max_limit":50}})");
  EXPECT_EQ(modeOf(path), 0600u);

  // Keys the body leaves out are the cautious choice.
  HttpResponse bare = c.Do("PUT", "/api/ai/mcp-policy", R"({"mode":"admin"})");
  // An unknown mode becomes read_only. A saved body with keys left out is thus stricter than
  // having no file at all, where the mode is read_write and dangerous statements are allowed.
  EXPECT_EQ(bare.body, R"({"ok":true,"path":")" + path +
                           R"(","policy":{"allowed_connection_ids":[],"mode":"read_only","allow_dangerous":false,)"
                           R"("default_limit":100,"max_limit":500}})");
  HttpResponse bad = c.Do("PUT", "/api/ai/mcp-policy", R"({"max_limit":"many"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"max_limit: expected an integer, got \"many\""})");
  EXPECT_EQ(c.Do("PUT", "/api/ai/mcp-policy", "").body, R"({"error":"EOF"})");

  // The MCP server's own lines make it active.
  ASSERT_EQ(::mkdir((kelvraDir() + "/logs").c_str(), 0700), 0);
  // The mkdir before this succeeds only if the directory was not there, so nothing had been logged
  // yet. The line is stamped with the current time, so the result does not hinge on how far back
  // the status view looks.
  ASSERT_TRUE(WriteTextFile(audit,
                            R"({"time":")" + nowRFC3339() +
                                R"(","tool":"kelvra_list_tables","connection_id":"a","mode":"read_only","source":"mcp","ok":true,"summary":"3 tables"})"
                                "\n",
                            0600));
  HttpResponse active = c.Get("/api/ai/mcp-status");
  EXPECT_EQ(active.status, 200);
  // These are the values of the PUT with the unknown mode; the two refused bodies after it changed
  // nothing. The time in the recent entry varies, so the text before and after it is matched in
  // two parts.
  EXPECT_NE(active.body.find(R"("configured":true,"mode":"read_only","whitelistCount":0,"writesEnabled":false,)"
                             R"("allowDangerous":false,"active":true,"recent":[{"time":")"),
            std::string::npos)
      << active.body;
  EXPECT_NE(active.body.find(R"("source":"mcp","ok":true,"summary":"3 tables"}])"), std::string::npos) << active.body;

  // The policy endpoint reports the damaged file, while the status view has to answer even then.
  ASSERT_TRUE(WriteTextFile(path, "{\"mode\":", 0600));
  HttpResponse broken = c.Get("/api/ai/mcp-policy");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.rfind(R"({"error":"mcp.json: )", 0), 0u) << broken.body;
  EXPECT_EQ(c.Get("/api/ai/mcp-status").status, 200) << "the status view never fails";
}

// Builds a small world for the install probe: scripts posing as node and npm, a file posing as the
// server binary, and a registry that knows one package. Each has its own version number, so the
// answer shows where each value came from.
TEST(AIToolsInstallHttp, ProbeWithFakeProgramsAndRegistry) {
  const std::string dir = MakeTempDir("kelvra-mcp-probe");
  const std::string bin = dir + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // The server's search path holds only these; the scripts use shell built-ins.
  ASSERT_TRUE(WriteTextFile(bin + "/node", "#!/bin/sh\necho v20.11.1\n", 0755));
  // Called with --version it prints npm's own version; with other arguments it prints a JSON
  // package list, which is where 1.4.0 comes from.
  ASSERT_TRUE(WriteTextFile(bin + "/npm",
                            "#!/bin/sh\n"
                            "if [ \"$1\" = --version ]; then echo 10.2.4; exit 0; fi\n"
                            "echo '{\"dependencies\":{\"@hovanite/kelvra-mcp\":{\"version\":\"1.4.0\"}}}'\n",
                            0755));
  // The length is given because the last of the eight bytes is zero and would otherwise end the
  // string early. The literal is split after \x7f because the E that follows would be read as
  // another hex digit.
  ASSERT_TRUE(WriteTextFile(dir + "/kelvra-mcp", std::string("\x7f" "ELF\x02\x01\x01\x00", 8), 0755));
  FakeHttpServer registry([](const FakeHttpRequest& r) {
    FakeHttpResponse a;
    // Other paths get a 404, so 1.5.0 in the answer proves that exactly this path was asked for.
    if (r.path != "/@hovanite/kelvra-mcp/latest") {
      a.status = 404;
      return a;
    }
    a.body = R"({"name":"@hovanite/kelvra-mcp","version":"1.5.0"})";
    return a;
  });

  KelvraServer srv;
  // The binary lies outside the search path and is found through its own variable. The scripts
  // still run with this PATH because they name /bin/sh in full.
  ASSERT_TRUE(srv.Start({{"PATH", bin}, {"KELVRA_MCP_BIN", dir + "/kelvra-mcp"}, {"KELVRA_NPM_REGISTRY", registry.url()}}))
      << srv.error();
  HttpResponse r = HttpClient(srv.port()).Get("/api/ai/mcp-install");
  EXPECT_EQ(r.status, 200);
  // currentVersion is the installed package's 1.4.0 and latestVersion the registry's 1.5.0; having
  // a newer one available does not change the status from ready.
  EXPECT_EQ(r.body, R"({"status":"ready","installed":true,"currentVersion":"1.4.0","latestVersion":"1.5.0",)"
                    R"("nodeVersion":"v20.11.1","npmAvailable":true,"npmVersion":"10.2.4","npmPackageInstalled":true,)"
                    R"("npmPackageVersion":"1.4.0","goBinaryFound":true,"goBinaryPath":")" +
                        dir + R"(/kelvra-mcp","installCommand":"npm install -g @hovanite/kelvra-mcp@latest",)"
                              R"("npxCommand":"npx -y @hovanite/kelvra-mcp","policyPath":")" +
                        srv.home() + R"(/.kelvra/mcp.json"})");
  // One probe makes a single registry request, which also ensures that there is an entry to look
  // at below.
  ASSERT_EQ(registry.request_count(), 1u);
  EXPECT_EQ(registry.requests()[0].Header("Accept"), "application/json");

  // No registry to be had: the version is left out and the answer still comes.
  RefusingPort refused;
  // The registry address is given through the environment, so trying another one takes a second
  // server.
  KelvraServer offline;
  ASSERT_TRUE(offline.Start({{"PATH", bin}, {"KELVRA_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(refused.port())}}))
      << offline.error();
  HttpResponse off = HttpClient(offline.port()).Get("/api/ai/mcp-install");
  EXPECT_EQ(off.status, 200);
  // The key itself must be absent, not empty, while the node version shows that the local part of
  // the probe still ran.
  EXPECT_EQ(off.body.find("latestVersion"), std::string::npos) << off.body;
  EXPECT_NE(off.body.find(R"("nodeVersion":"v20.11.1")"), std::string::npos) << off.body;
  RemoveTree(dir);
}

}  // namespace
}  // namespace kelvra::testing

/*
 * Runs the install probes against a temporary directory instead of the machine's own programs.
 * Small shell scripts take the place of node and npm, files holding a few leading bytes take the
 * place of native executables, and a local HTTP server answers for the registry. The fixture sets
 * only the PATH and the program limit, so each test switches on the further sources it needs
 * through env_. Some tests call ProbeMCPInstall and check the combined result; others call a
 * single probe to pin its search order and what it gives on failure.
 */
#include "aitools/install.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "aitools/install_internal.h"
#include "httpstores/http_client.h"
#include "testing/fake_http_server.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::FakeHttpRequest;
using kelvra::testing::FakeHttpResponse;
using kelvra::testing::FakeHttpServer;
using kelvra::testing::MakeTempDir;
using kelvra::testing::RefusingPort;
using kelvra::testing::RemoveTree;
using kelvra::testing::WriteTextFile;

// The length is given because the last byte is zero and would otherwise end the string at seven
// bytes. The literal is split because a hex escape takes in every hex digit that follows, and the
// E of ELF is one.
const std::string kELF = std::string("\x7f" "ELF\x02\x01\x01\x00", 8);

class InstallProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kelvra-install");
    bin_ = dir_ + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    // With home left empty as well, lookPathAugmented has no further directories to try, so a node
    // installed on the machine cannot leak into a result.
    env_.path = bin_;  // nothing of the machine's own
    env_.program_limit = std::chrono::milliseconds(2000);
  }
  void TearDown() override { RemoveTree(dir_); }

  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  void script(const std::string& name, const std::string& body) {
    ASSERT_TRUE(WriteTextFile(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  // The quotes keep the shell from dropping the blanks in "  v18.19.0  ", so that the probe itself
  // has to trim them.
  void fakeNode(const std::string& version) { script("node", "echo '" + version + "'"); }
  // An npm whose `list -g` prints `list` (exit 1 when it holds no package).
  void fakeNpm(const std::string& list) {
    // Any call other than --version must match the expected list command in its first five
    // arguments; otherwise the script exits with 9 and prints nothing, which pins the command line
    // the probe uses. The quoted EOF keeps the shell from expanding anything in the JSON. The exit
    // status follows the text: "{}" holds no "version" and gives 1, the installed list gives 0.
    script("npm", "if [ \"$1\" = --version ]; then echo 10.2.4; exit 0; fi\n"
                  "[ \"$1 $2 $3 $4 $5\" = 'list -g @hovanite/kelvra-mcp --depth=0 --json' ] || exit 9\n"
                  "cat <<'EOF'\n" + list + "\nEOF\n"
                  "case '" + list + "' in *version*) exit 0;; esac; exit 1");
  }

  std::string dir_, bin_;
  InstallEnv env_;
  std::shared_ptr<Context> ctx_ = Context::Background();
};

// The rows show how the findings combine. A native executable alone makes Installed true, and Node
// and npm beside it raise the status to "ready". The package alone is "partial" and not installed.
// When both are found, the package's version is the current one, not "native".
TEST_F(InstallProbe, StatusAndHintByWhatIsFound) {
  const std::string installed = R"({"dependencies":{"@hovanite/kelvra-mcp":{"version":"1.4.0"}}})";
  const struct {
    bool native, package, npm, node;
    std::string_view status;
    bool is_installed;
    std::string_view current, hint;
  } kCases[] = {
      {true, true, true, true, "ready", true, "1.4.0", ""},
      {true, false, true, true, "ready", true, "native", "已找到 Go 二进制；建议再 npm i -g，或用 npx + KELVRA_MCP_BIN。"},
      {true, false, false, false, "partial", true, "native",
       "已找到 Go 二进制，但未检测到 Node/npm。客户端可用绝对路径启动二进制。"},
      {false, true, true, true, "partial", false, "1.4.0", "npm 包已装，但未找到 Go 二进制。请 go build 后设置 KELVRA_MCP_BIN。"},
      {false, false, true, true, "not_installed", false, "", "检测到 Node/npm，尚未安装 MCP 包或 Go 二进制。"},
      {false, false, false, false, "not_installed", false, "",
       "未检测到 Node.js。请安装 Node 18+，或直接用 Go 二进制绝对路径配置客户端。"},
  };
  for (const auto& c : kCases) {
    // The rows share one fixture, so scripts left by an earlier row would be found again. The
    // executable written to dir_ may stay, because only mcp_bin points to it.
    RemoveTree(bin_);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    env_.mcp_bin.clear();
    if (c.native) {
      ASSERT_TRUE(WriteTextFile(dir_ + "/kelvra-mcp", kELF, 0755));
      env_.mcp_bin = " " + dir_ + "/kelvra-mcp\n";  // trimmed
    }
    if (c.node) fakeNode("v20.11.1");
    // A row with npm but no package prints "{}" and exits with 1; npm must still count as
    // available, with its version.
    if (c.npm) fakeNpm(c.package ? installed : "{}");
    MCPInstallInfo info = ProbeMCPInstall(*ctx_, env_);
    std::string row = std::string(c.status) + " native=" + std::to_string(c.native) + " package=" + std::to_string(c.package);
    EXPECT_EQ(info.Status, c.status) << row;
    EXPECT_EQ(info.Installed, c.is_installed) << row;
    EXPECT_EQ(info.CurrentVersion, c.current) << row;
    EXPECT_EQ(info.Hint, c.hint) << row;
    EXPECT_EQ(info.GoBinaryFound, c.native) << row;
    EXPECT_EQ(info.GoBinaryPath, c.native ? dir_ + "/kelvra-mcp" : "") << row;
    EXPECT_EQ(info.NpmAvailable, c.npm) << row;
    EXPECT_EQ(info.NpmVersion, c.npm ? "10.2.4" : "") << row;
    EXPECT_EQ(info.NpmPackageInstalled, c.package) << row;
    EXPECT_EQ(info.NpmPackageVersion, c.package ? "1.4.0" : "") << row;
    EXPECT_EQ(info.NodeVersion, c.node ? "v20.11.1" : "") << row;
    EXPECT_EQ(info.LatestVersion, "") << "no registry client";
    EXPECT_EQ(info.InstallCommand, "npm install -g @hovanite/kelvra-mcp@latest");
    EXPECT_EQ(info.NpxCommand, "npx -y @hovanite/kelvra-mcp");
  }
}

TEST_F(InstallProbe, NodeVersionWithOrWithoutV) {
  for (const char* printed : {"v18.19.0", "18.19.0", "  v18.19.0  "}) {
    fakeNode(printed);
    EXPECT_EQ(ProbeMCPInstall(*ctx_, env_).NodeVersion, "v18.19.0") << printed;
  }
  // The output includes standard error, so the exit status has to be looked at, or "broken" could
  // pass for a version.
  script("node", "echo broken >&2; exit 1");
  EXPECT_EQ(ProbeMCPInstall(*ctx_, env_).NodeVersion, "");
}

// A program that never answers is stopped at the limit and leaves its
// fields empty; the probe goes on.
TEST_F(InstallProbe, HangingProgramsAreCut) {
  // With exec the sleeper replaces the shell, so stopping the started process stops the sleep too
  // and leaves no child behind.
  script("node", "exec sleep 1000");
  script("npm", "exec sleep 1000");
  // The limit holds for each program run, so several hanging runs add up; a short one keeps the
  // test quick.
  env_.program_limit = std::chrono::milliseconds(100);
  MCPInstallInfo info = ProbeMCPInstall(*ctx_, env_);
  EXPECT_EQ(info.NodeVersion, "");
  EXPECT_TRUE(info.NpmAvailable) << "found, though it said nothing";
  EXPECT_EQ(info.NpmVersion, "");
  EXPECT_FALSE(info.NpmPackageInstalled);
  EXPECT_EQ(info.Status, "not_installed");
}

TEST_F(InstallProbe, ProgramLookup) {
  const std::string home = dir_ + "/home";
  // mkdir makes one level at a time, so every parent stands before its children.
  for (const char* d : {"/home", "/home/.nvm", "/home/.nvm/versions", "/home/.nvm/versions/node",
                        "/home/.nvm/versions/node/v20.1.0", "/home/.nvm/versions/node/v20.1.0/bin",
                        "/home/.nvm/versions/node/v18.2.0", "/home/.nvm/versions/node/v18.2.0/bin", "/home/.local",
                        "/home/.local/bin", "/rel"}) {
    ASSERT_EQ(::mkdir((dir_ + d).c_str(), 0755), 0) << d;
  }
  // Not executable on PATH: skipped there. In the user's directories no
  // permission is asked for.
  ASSERT_TRUE(WriteTextFile(bin_ + "/node", "#!/bin/sh\n", 0644));
  ASSERT_TRUE(WriteTextFile(home + "/.nvm/versions/node/v20.1.0/bin/node", "", 0755));
  // Wins over v20.1.0 without having the execute bit, because "v18.2.0" sorts before "v20.1.0" as
  // text.
  ASSERT_TRUE(WriteTextFile(home + "/.nvm/versions/node/v18.2.0/bin/node", "", 0644));
  ASSERT_TRUE(WriteTextFile(home + "/.local/bin/npm", "", 0644));
  ASSERT_EQ(::mkdir((home + "/.local/bin/npx").c_str(), 0755), 0);  // a directory never counts
  env_.home = home;
  EXPECT_EQ(lookPathAugmented(env_, "node"), home + "/.nvm/versions/node/v18.2.0/bin/node") << "name order";
  EXPECT_EQ(lookPathAugmented(env_, "npm"), home + "/.local/bin/npm");
  EXPECT_EQ(lookPathAugmented(env_, "npx"), "");
  // A relative PATH entry would find programs by the working directory.
  ASSERT_TRUE(WriteTextFile(dir_ + "/rel/tool", "#!/bin/sh\n", 0755));
  env_.path = "rel:" + bin_;
  EXPECT_EQ(lookPathAugmented(env_, "tool"), "");
  // The same directory as an absolute entry is searched, which shows that the empty answer before
  // came from the entry being relative and not from the file.
  env_.path = dir_ + "/rel:" + bin_;
  EXPECT_EQ(lookPathAugmented(env_, "tool"), dir_ + "/rel/tool");
  // Without a home directory the further places are not tried at all, so the npm found above is
  // out of reach.
  env_.home.clear();
  EXPECT_EQ(lookPathAugmented(env_, "npm"), "");
  auto [path, out] = findToolVersion(*ctx_, env_, "missing", "--version");
  EXPECT_EQ(path, "");
  EXPECT_EQ(out, "");
}

TEST_F(InstallProbe, NativeExecutableTest) {
  // All files are written with mode 0755, so only their leading bytes can tell them apart. The
  // entries "short_elf" and "one_byte" are cut-off beginnings of accepted ones and must not match.
  // Strings with an explicit length may hold zero bytes, as "macho64" does at its end.
  const struct {
    std::string_view name;
    std::string bytes;
    bool native;
  } kCases[] = {
      {"elf", kELF, true},
      {"pe", "MZ", true},
      {"macho64", std::string("\xcf\xfa\xed\xfe\x07\x00", 6), true},
      {"macho32be", std::string("\xfe\xed\xfa\xce", 4), true},
      {"universal", std::string("\xca\xfe\xba\xbe", 4), true},
      {"universal64", std::string("\xca\xfe\xba\xbf", 4), true},
      {"script", "#!/bin/sh\nexec /usr/bin/true\n", false},
      {"short_elf", "\x7f" "EL", false},
      {"one_byte", "M", false},
      {"text", "hello world", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    std::string p = dir_ + "/" + std::string(c.name);
    ASSERT_TRUE(WriteTextFile(p, c.bytes, 0755));
    EXPECT_EQ(isLikelyNativeBinary(p), c.native) << c.name;
  }
  EXPECT_FALSE(isLikelyNativeBinary(dir_));
  EXPECT_FALSE(isLikelyNativeBinary(dir_ + "/missing"));
}

// Once PATH is cleared, the candidates appear from the lowest rank to the highest and the earlier
// files stay in place, so each new one has to beat those before it.
TEST_F(InstallProbe, NativeExecutableLocations) {
  // KELVRA_MCP_BIN naming a script does not stop the search.
  ASSERT_TRUE(WriteTextFile(dir_ + "/wrapper", "#!/bin/sh\n", 0755));
  env_.mcp_bin = dir_ + "/wrapper";
  ASSERT_TRUE(WriteTextFile(bin_ + "/kelvra-mcp", "#!/bin/sh\n", 0755));  // a script on PATH: not it either
  EXPECT_EQ(findNativeMCPBinary(env_), "");

  // Beside this program's executable, and in ../../bin relative to it.
  ASSERT_EQ(::mkdir((dir_ + "/app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/app/lib").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/app/lib/kelvra").c_str(), 0755), 0);
  env_.exe_path = dir_ + "/app/lib/kelvra/kelvra";
  // Replaces the script at the same path with ELF bytes. The name and mode are unchanged, so the
  // content alone makes it acceptable.
  ASSERT_TRUE(WriteTextFile(dir_ + "/bin/kelvra-mcp", kELF, 0755));
  EXPECT_EQ(findNativeMCPBinary(env_), dir_ + "/bin/kelvra-mcp") << "on PATH";
  // The executable in bin_ still exists, so PATH has to be emptied before the places around
  // exe_path can show.
  env_.path.clear();
  ASSERT_EQ(::mkdir((dir_ + "/app/bin").c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(dir_ + "/app/bin/kelvra-mcp", kELF, 0755));
  EXPECT_EQ(findNativeMCPBinary(env_), dir_ + "/app/bin/kelvra-mcp");
  // Mode 0644 is enough here: this file is chosen ahead of the executable one in app/bin.
  ASSERT_TRUE(WriteTextFile(dir_ + "/app/lib/kelvra/kelvra-mcp", kELF, 0644));
  EXPECT_EQ(findNativeMCPBinary(env_), dir_ + "/app/lib/kelvra/kelvra-mcp") << "beside it comes first";

  // The user's ~/.kelvra/bin comes before the program's directory.
  env_.home = dir_ + "/home";
  ASSERT_EQ(::mkdir(env_.home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((env_.home + "/.kelvra").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((env_.home + "/.kelvra/bin").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(env_.home + "/.kelvra/bin/kelvra-mcp", kELF, 0755));
  EXPECT_EQ(findNativeMCPBinary(env_), env_.home + "/.kelvra/bin/kelvra-mcp");
  // Names the copy that ranked lowest above, so the answer can only come from the variable.
  env_.mcp_bin = dir_ + "/app/bin/kelvra-mcp";
  EXPECT_EQ(findNativeMCPBinary(env_), dir_ + "/app/bin/kelvra-mcp") << "KELVRA_MCP_BIN first";
}

TEST_F(InstallProbe, LatestVersionFromTheRegistry) {
  std::string answer;
  int status = 200;
  // The handler captures status and answer by reference, so each row changes the reply without a
  // new server. They are set between requests, not during one.
  FakeHttpServer registry([&](const FakeHttpRequest&) {
    FakeHttpResponse a;
    a.status = status;
    a.body = answer;
    return a;
  });
  std::unique_ptr<httpstores::HttpClient> http = httpstores::NewCurlHttpClient();
  // env_ does not own the client; http must outlive every probe that uses it.
  env_.http = http.get();
  // The base has a path of its own and a trailing slash. The request must keep "/npm" and not
  // double the slash, as the expected path below shows.
  env_.npm_registry = registry.url("/npm/");
  // The 404 row carries a well-formed version, so the status has to be checked before the body
  // counts. The number 150 must not be turned into text.
  const struct {
    int status;
    std::string body, want;
  } kCases[] = {
      {200, R"({"name":"@hovanite/kelvra-mcp","version":"1.5.0"})", "1.5.0"},
      {404, R"({"version":"1.5.0"})", ""},
      {200, "<html>", ""},
      {200, R"({"version":150})", ""},
      {200, R"({"name":"x"})", ""},
  };
  for (const auto& c : kCases) {
    status = c.status;
    answer = c.body;
    EXPECT_EQ(fetchLatestNpmVersion(*ctx_, env_, kMCPPackage), c.want) << c.status << " " << c.body;
  }
  ASSERT_FALSE(registry.requests().empty());
  const FakeHttpRequest req = registry.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/npm/@hovanite/kelvra-mcp/latest");
  EXPECT_EQ(req.Header("Accept"), "application/json");

  status = 200;
  answer = R"({"version":"2.0.0"})";
  // Neither node nor npm exists in bin_ here, so the registry lookup must not depend on finding
  // them.
  EXPECT_EQ(ProbeMCPInstall(*ctx_, env_).LatestVersion, "2.0.0");

  RefusingPort refused;
  env_.npm_registry = "http://127.0.0.1:" + std::to_string(refused.port());
  EXPECT_EQ(fetchLatestNpmVersion(*ctx_, env_, kMCPPackage), "");
  // libcurl can itself open file URLs, so this pins that a base other than http or https gives no
  // version.
  env_.npm_registry = "file:///etc";
  EXPECT_EQ(fetchLatestNpmVersion(*ctx_, env_, kMCPPackage), "");
}

// The registry's time limit: an answer that never comes gives no version.
TEST_F(InstallProbe, SilentRegistryIsCut) {
  FakeHttpServer registry([](const FakeHttpRequest&) {
    FakeHttpResponse a;
    a.mode = FakeHttpResponse::Mode::kSilent;
    return a;
  });
  std::unique_ptr<httpstores::HttpClient> http = httpstores::NewCurlHttpClient();
  env_.http = http.get();
  env_.npm_registry = registry.url();
  // The registry request has its own limit; program_limit does not cover it.
  env_.registry_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(fetchLatestNpmVersion(*ctx_, env_, kMCPPackage), "");
  EXPECT_TRUE(registry.WaitForClientsGone(1));
}

}  // namespace
}  // namespace kelvra::aitools

// The documentation and the product site in headless Chromium against the real
// server: search and Enter, the table-of-contents highlight, the copy button,
// the slide-in sidebar at 800 px, the remembered feedback, and screenshots of
// a docs page and the product page at 1280 px and 400 px (left in the build
// tree's screenshots folder). The checks live in tests/browser/docs_browser.js;
// each TEST here reports one of them.

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

const char kChromium[] = "/usr/bin/chromium";

class DocsBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram(kChromium)) {
      skip_ = "chromium is not installed (scripts/deps.sh test installs it)";
      return;
    }
    const std::string dir = std::string(KELVRA_SOURCE_DIR) + "/tests/browser";
    struct stat st;
    if (!HaveProgram("node") || stat((dir + "/node_modules/playwright-core").c_str(), &st) != 0) {
      setup_error_ = "node or playwright-core missing: run scripts/deps.sh test";
      return;
    }
    server_ = new KelvraServer();
    // A token in force must not matter to the site and the documentation.
    if (!server_->Start({{"KELVRA_TOKEN", "browser-test-token"}})) {
      setup_error_ = "server: " + server_->error();
      return;
    }
    RunShell("mkdir -p " + ShellQuote(KELVRA_SCREENSHOT_DIR));
    std::string cmd = "cd " + ShellQuote(dir) + " && node docs_browser.js " +
                      ShellQuote("http://127.0.0.1:" + std::to_string(server_->port())) + " " +
                      ShellQuote(KELVRA_SCREENSHOT_DIR) + " 2>&1";
    RunShell(cmd, &output_);
    std::istringstream lines(output_);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("PASS ", 0) == 0) {
        results_[line.substr(5)] = "";
      } else if (line.rfind("FAIL ", 0) == 0) {
        size_t colon = line.find(':');
        std::string name = line.substr(5, colon == std::string::npos ? std::string::npos : colon - 5);
        results_[name] = line;
      }
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(setup_error_, "");
  }

  // Fails unless the script reported the check as passed.
  void expectPassed(const std::string& name) {
    auto it = results_.find(name);
    ASSERT_NE(it, results_.end()) << "the script did not report " << name << ":\n" << output_;
    EXPECT_EQ(it->second, "") << it->second;
  }

  static inline KelvraServer* server_ = nullptr;
  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline std::string output_;
  static inline std::map<std::string, std::string> results_;
};

TEST_F(DocsBrowser, SearchFindsAChapterByAWordOfItsTextAndEnterOpensIt) {
  expectPassed("search_enter_opens_chapter");
}
TEST_F(DocsBrowser, ArrowKeysSelectAHit) { expectPassed("search_arrow_keys_select"); }
TEST_F(DocsBrowser, TocLinkOfTheHeadingInViewIsHighlighted) { expectPassed("toc_highlights_heading_in_view"); }
TEST_F(DocsBrowser, CopyButtonCopiesTheCodeBlock) { expectPassed("copy_button_copies_code"); }
TEST_F(DocsBrowser, MenuButtonOpensTheSidebarAt800px) { expectPassed("menu_opens_sidebar_at_800px"); }
TEST_F(DocsBrowser, FeedbackIsRememberedPerPage) { expectPassed("feedback_remembered"); }
TEST_F(DocsBrowser, ScreenshotsWithoutSidewaysScrolling) { expectPassed("screenshots"); }

}  // namespace
}  // namespace kelvra::testing

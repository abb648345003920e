/*
 * Checks the audit log through real files in a temporary home, and the time parser through a table
 * of texts. The append tests write with AppendAudit and read back with tailAudit, so they cover
 * both directions of the line format; the tail test plants files by hand to get content an append
 * would not produce. Expected counts rest on one rule: tailAudit picks the last lines first and
 * then drops those that do not decode.
 */
#include "aitools/audit.h"

#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aitools/audit_internal.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::ReadTextFile;
using kelvra::testing::WriteTextFile;

class AuditLog : public ::testing::Test {
 protected:
  std::string file() const { return home_ + "/.kelvra/logs/mcp-audit.jsonl"; }
  // The fixed default time keeps planted lines predictable; passing an empty one makes AppendAudit
  // stamp the entry itself.
  static AuditEntry entry(std::string tool, std::string time = "2024-05-01T10:00:00Z") {
    AuditEntry e;
    e.Time = std::move(time);
    e.Tool = std::move(tool);
    e.Mode = "read_only";
    return e;
  }
  kelvra::testing::TempDir tmp_{"kelvra-audit"};
  const std::string home_ = tmp_.path();
};

TEST_F(AuditLog, AppendCreatesPrivateFilesAndOneLinePerCall) {
  AuditEntry e;
  e.Tool = "kelvra_execute_query";
  e.ConnectionID = "c1";
  e.Mode = "read_only";
  e.Source = "agent";
  e.RunID = "run-1";
  e.Summary = "rows=1 truncated=false sql=SELECT 1";
  // Holds a quote, '<' and '&', which the encoder must escape and the reader must restore.
  e.Error = "near \"<\": syntax error & more";
  AppendAudit(home_, e);
  AppendAudit(home_, entry("kelvra_list_connections", ""));

  struct stat st;
  ASSERT_EQ(::stat((home_ + "/.kelvra/logs").c_str(), &st), 0) << "the logs directory is made";
  // The wider mask also covers the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string text = ReadTextFile(file());
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = text.substr(0, nl);
  // The pattern fixes the order of the keys as well as their values, and accepts either form of
  // zone, since the stamp depends on the machine's local time.
  const std::regex kFirst(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","tool":"kelvra_execute_query","connection_id":"c1","mode":"read_only","source":"agent","run_id":"run-1","ok":false,"summary":"rows=1 truncated=false sql=SELECT 1","error":"near \\"\\u003c\\": syntax error \\u0026 more"\})re");
  EXPECT_TRUE(std::regex_match(first, kFirst)) << first;
  std::string second = text.substr(nl + 1);
  // Empty optional fields must be missing from the line, while "ok" is written even when false.
  // The whole rest of the file has to match, so nothing may follow this line.
  const std::regex kSecond(R"re(\{"time":"[^"]+","tool":"kelvra_list_connections","mode":"read_only","ok":false\}\n)re");
  EXPECT_TRUE(std::regex_match(second, kSecond)) << second;

  std::vector<AuditEntry> back = tailAudit(file(), 20);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Error, "near \"<\": syntax error & more") << "escapes decode back";
  EXPECT_EQ(back[1].Tool, "kelvra_list_connections");
  std::chrono::system_clock::time_point at;
  ASSERT_TRUE(ParseRFC3339(back[1].Time, &at)) << back[1].Time;
  // Away from UTC, an offset applied with the wrong sign would miss by twice its size, far outside
  // five minutes.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - at), std::chrono::minutes(5));

  // Without a home there is no path to write to; the call must simply return.
  AppendAudit("", entry("dropped"));  // an unknown home is swallowed
}

TEST_F(AuditLog, ConcurrentAppendsStayWholeLines) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; i++) {
        AuditEntry e = entry("t" + std::to_string(t));
        // Each thread repeats a letter of its own, so bytes from two entries mixed into one line
        // would show.
        e.Summary = std::string(2000, static_cast<char>('a' + t));
        AppendAudit(home_, e);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Asks for exactly the 400 entries written, so a single broken line would lower the count.
  std::vector<AuditEntry> all = tailAudit(file(), kThreads * kEach);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (const AuditEntry& e : all) {
    // The digit in the tool name gives the letter back: "t3" expects 'd'. Only one digit is read,
    // so the thread count must not exceed ten.
    ASSERT_EQ(e.Summary, std::string(2000, static_cast<char>('a' + (e.Tool[1] - '0'))));
  }
}

// A write that found the disk full (or a writer killed mid-line) leaves the
// file ending inside a line; the next entry used to be glued to that piece
// and lost with it.
TEST_F(AuditLog, AnEntryAfterACutLineStartsALineOfItsOwn) {
  // The folders are made by hand, parent first, because the file is planted before the first
  // append could create them.
  ASSERT_EQ(::mkdir((home_ + "/.kelvra").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_ + "/.kelvra/logs").c_str(), 0700), 0);
  const std::string whole = json::Encode(entry("before")) + "\n";
  // The piece ends without a line break. "after" must therefore bring one along, while "next"
  // finds the file ending in a break and adds none.
  ASSERT_TRUE(WriteTextFile(file(), whole + "{\"time\":\"2024-05-01T10:00", 0600));
  AppendAudit(home_, entry("after"));
  AppendAudit(home_, entry("next"));
  std::vector<AuditEntry> tail = tailAudit(file(), 20);
  // The file now has four lines, and the cut one does not decode.
  ASSERT_EQ(tail.size(), 3u) << ReadTextFile(file());
  EXPECT_EQ(tail[0].Tool, "before");
  EXPECT_EQ(tail[1].Tool, "after");
  EXPECT_EQ(tail[2].Tool, "next");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // cut piece stays in place and gains nothing but its line break.
  EXPECT_EQ(ReadTextFile(file()).rfind(whole + "{\"time\":\"2024-05-01T10:00\n", 0), 0u) << "the earlier bytes stay";
}

TEST_F(AuditLog, TailKeepsTheLastCompleteLines) {
  std::string text;
  for (int i = 0; i < 1000; i++) text += json::Encode(entry("tool" + std::to_string(i))) + "\n";
  ASSERT_EQ(::mkdir((home_ + "/.kelvra").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_ + "/.kelvra/logs").c_str(), 0700), 0);
  // A line of garbage and a last line cut in the middle, as a crashed writer leaves them.
  ASSERT_TRUE(WriteTextFile(file(), text + "not json\r\n" + json::Encode(entry("last")) + "\n{\"time\":\"2024", 0600));
  std::vector<AuditEntry> tail = tailAudit(file(), 20);
  // The last 20 lines: tool983 to tool999, the garbage, "last" and the cut line.
  ASSERT_EQ(tail.size(), 18u);
  EXPECT_EQ(tail.front().Tool, "tool983");
  // The run starts at tool983, so index 16 is tool999, and the garbage line between it and "last"
  // leaves no gap in the result.
  EXPECT_EQ(tail[16].Tool, "tool999");
  EXPECT_EQ(tail.back().Tool, "last");

  // The closing quote in the search text makes it match tool5 and not tool50. The cut falls inside
  // the sixth line, which then ends in a break but does not decode, so five entries remain
  // although 20 were asked for.
  ASSERT_TRUE(WriteTextFile(file(), text.substr(0, text.find("tool5\"")) + "\n", 0600));
  std::vector<AuditEntry> few = tailAudit(file(), 20);
  ASSERT_EQ(few.size(), 5u);
  EXPECT_EQ(few.front().Tool, "tool0");
  EXPECT_EQ(few.back().Tool, "tool4");

  // A line over 1 MiB ends the reading there.
  std::string huge = json::Encode(entry("a")) + "\n" + std::string((1 << 20) + 10, 'x') + "\n" +
                     json::Encode(entry("after")) + "\n";
  // The middle line is 1048586 bytes long, ten over the limit. The entry before it is kept and the
  // one after it is never reached.
  ASSERT_TRUE(WriteTextFile(file(), huge, 0600));
  std::vector<AuditEntry> cut = tailAudit(file(), 20);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Tool, "a");

  // A file that cannot be opened looks the same to the caller as an empty log.
  EXPECT_TRUE(tailAudit(home_ + "/missing.jsonl", 20).empty());
  EXPECT_EQ(AuditPath(home_).value(), file());
  EXPECT_EQ(AuditPath("").status().message(), "$HOME is not defined");
}

TEST(RFC3339, ParsesZonesAndFractions) {
  using std::chrono::system_clock;
  // The 12:00 UTC, +08:00 and -05:30 rows name the same instant and so share one value. The row
  // for 2262 is 9214646400 seconds, still below the clock's limit of about 9223372036, while the
  // years 9999 and 1 lie outside it.
  const struct {
    std::string_view text;
    int64_t unix_ms;  // -1: not a time
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:00:00Z", 1714564800000},
      {"2024-05-01T20:00:00+08:00", 1714564800000},
      {"2024-05-01T06:30:00-05:30", 1714564800000},
      {"2024-05-01T12:00:00.250Z", 1714564800250},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", -1},
      {"2024-05-01 12:00:00Z", -1},
      {"2024-05-01T12:00:00", -1},
      {"2024-05-01T12:00:00+0800", -1},
      {"2024-13-01T12:00:00Z", -1},
      {"2024-05-01T12:00:00Zjunk", -1},
      {"", -1},
      // Beyond what the clock holds: converting these overflowed.
      {"2262-01-01T00:00:00Z", 9214646400000},
      {"9999-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00+01:00", -1},
  };
  for (const auto& c : kCases) {
    system_clock::time_point at;
    bool ok = ParseRFC3339(c.text, &at);
    // Acceptance is derived from the sign of the expected value, so a valid time before 1970
    // cannot be listed in this table.
    EXPECT_EQ(ok, c.unix_ms >= 0) << c.text;
    if (ok && c.unix_ms >= 0) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(), c.unix_ms)
          << c.text;
    }
  }
  system_clock::time_point now_parsed;
  // Whatever zone the machine uses, the writer's own output must be readable.
  ASSERT_TRUE(ParseRFC3339(AuditTimeNow(), &now_parsed)) << AuditTimeNow();
}

}  // namespace
}  // namespace kelvra::aitools

/*
 * Runs the session store against real files below a temporary home directory, so paths, permission
 * bits and file text are checked as they land on disk. The fixture gives each test a home of its
 * own; the tests then follow one session from creation through an update, try ids the store must
 * refuse, and list and delete several sessions. Steps inside a test build on one another: later
 * counts and orders depend on the files that earlier steps left behind.
 */
#include "ai/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/files.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::ai {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  // Spelled out here rather than taken from SessionPath, so a changed file layout makes the tests
  // that open the file fail.
  std::string file(const std::string& id) const { return home_ + "/.kelvra/ai-sessions/" + id + ".json"; }

  // The two step counts differ, 3 rounds against a budget of 8, so a run record that swapped them
  // would be noticed.
  static AgentRes result(std::string outcome, std::string run_id) {
    AgentRes r;
    r.Outcome = std::move(outcome);
    r.RunID = std::move(run_id);
    r.Rounds = 3;
    r.StepsBudget = 8;
    return r;
  }

  testing::TempDir tmp_{"kelvra-sess"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads the
  // directory's path.
  const std::string home_ = tmp_.path();
};

TEST_F(SessionTest, PersistCreatesThenUpdates) {
  std::string title;
  // Each of these characters takes three bytes in UTF-8, so 60 of them are 180 bytes. A limit of
  // 48 counted in bytes would stop after 16 characters and fail the title check below.
  for (int i = 0; i < 60; ++i) title += "问";
  std::vector<Message> conv = {Message{"system", "s", {}, "", ""},
                               Message{"user", "connect with mysql://app:hunter2@db/x password: pw1", {}, "", ""}};
  // The empty id makes the store choose one, and the spaces around the title must be gone before
  // its characters are counted.
  auto first = PersistAgentRun(home_, "", "  " + title + "  ", conv, result("awaiting_confirm", "run_1"));
  ASSERT_OK(first);
  EXPECT_TRUE(first->ID.rfind("sess_", 0) == 0) << first->ID;
  std::string want;
  for (int i = 0; i < 48; ++i) want += "问";
  EXPECT_EQ(first->Title, want + "…");
  EXPECT_EQ(first->Status, "awaiting_confirm");
  // The returned session keeps the conversation as it was; the file is masked.
  EXPECT_EQ(first->Messages[1].Content, conv[1].Content);
  auto stored = ReadFile(file(first->ID));
  ASSERT_OK(stored);
  EXPECT_NE(stored->find("mysql://app:[REDACTED]@db/x password=[REDACTED]"), std::string::npos) << *stored;
  EXPECT_EQ(stored->find("hunter2"), std::string::npos);
  // Offset 0 holds the opening brace, so the line break before the first key sits at offset 1.
  EXPECT_EQ(stored->find("\n  \"id\": \""), 1u);  // indented by two spaces
  struct stat st;
  ASSERT_EQ(::stat(file(first->ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.kelvra/ai-sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The padded id must find the same session, and the new title must lose to the stored one.
  auto second = PersistAgentRun(home_, " " + first->ID + " ", "another title", {}, result("completed", "run_2"));
  ASSERT_OK(second);
  EXPECT_EQ(second->Title, first->Title);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  // Both runs may end within the same second, so equal stamps have to pass.
  EXPECT_GE(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(second->Status, "completed");
  EXPECT_EQ(second->Messages.size(), 2u);  // an empty trajectory keeps the messages
  ASSERT_EQ(second->Runs.size(), 2u);
  EXPECT_EQ(second->Runs[1].RunID, "run_2");
  EXPECT_EQ(second->Runs[1].StepsUsed, 3);
  EXPECT_EQ(second->Runs[1].StepsBudget, 8);
  auto loaded = LoadSession(home_, first->ID);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->Runs.size(), 2u);
  // The second run brought no messages and wrote back those it had read, already masked; masking
  // them again must leave the text as it was.
  EXPECT_EQ(loaded->Messages[1].Content, "connect with mysql://app:[REDACTED]@db/x password=[REDACTED]");

  // An id without a file starts a session under that id, and an empty outcome leaves the status at
  // "idle".
  auto idle = PersistAgentRun(home_, "sess_fixed", "", {}, result("", "run_3"));
  ASSERT_OK(idle);
  EXPECT_EQ(idle->Status, "idle");
  EXPECT_EQ(idle->Title, "");
}

TEST_F(SessionTest, IdsThatLeaveTheDirectoryAreRefused) {
  // The last id needs its length given: without it the view would end at the NUL and hold just
  // "a", which is a valid id.
  const std::string_view kBad[] = {"", "  ", "../x", "a/b", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view id : kBad) {
    EXPECT_EQ(SessionPath(home_, id).status().message(), "invalid session id") << id;
    EXPECT_EQ(LoadSession(home_, id).status().message(), "invalid session id");
    EXPECT_EQ(DeleteSession(home_, id).message(), "invalid session id");
  }
  Session s;
  s.ID = "../evil";
  EXPECT_EQ(SaveSession(home_, &s).message(), "invalid session id");
  Session empty;
  EXPECT_EQ(SaveSession(home_, &empty).message(), "session id required");
  auto ok = SessionPath(home_, " sess_1 ");
  ASSERT_OK(ok);
  EXPECT_EQ(ok.value(), home_ + "/.kelvra/ai-sessions/sess_1.json");
  // The id is valid here, so the error can come from the empty home alone.
  EXPECT_EQ(SessionPath("", "x").status().message(), "$HOME is not defined");
}

TEST_F(SessionTest, ListingDeleteAndMissingFiles) {
  auto none = ListSessions(home_, 50);
  ASSERT_OK(none);
  ASSERT_TRUE(none->has_value());  // no directory: an empty list
  EXPECT_TRUE(none.value()->empty());
  EXPECT_EQ(LoadSession(home_, "sess_none").status().code(), Code::kNotFound);

  // From here the directory exists but holds no session, which must be told apart from the missing
  // directory above.
  ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra/ai-sessions"));
  auto empty = ListSessions(home_, 50);
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->has_value());  // a directory without sessions: null

  for (const char* id : {"s_a", "s_b", "s_c"}) {
    Session s;
    s.ID = id;
    s.Status = "idle";
    s.Messages = {Message{"user", "hi", {}, "", ""}};
    ASSERT_OK(SaveSession(home_, &s));
  }
  // Update times are whole seconds, so order by rewriting the files' stamps.
  for (auto [id, at] : {std::pair{"s_a", "2024-01-01T00:00:02Z"}, std::pair{"s_b", "2024-01-01T00:00:03Z"},
                        std::pair{"s_c", "2024-01-01T00:00:01Z"}}) {
    std::string text = ReadFile(file(id)).value();
    // The key, its quotes, the colon, the space and the value's opening quote make 14 characters,
    // so p is the first character of the stamp and the next quote ends it.
    size_t p = text.find("\"updatedAt\": \"") + 14;
    text.replace(p, text.find('"', p) - p, at);
    ASSERT_OK(WritePrivateFile(file(id), text));
  }
  testing::WriteTextFile(file("broken"), "{not json");
  // A directory whose name ends in .json must be passed over like the broken file, without failing
  // the list.
  ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra/ai-sessions/dir.json"));
  // The stamps end in 02, 03 and 01 seconds for s_a, s_b and s_c, so a limit of 2 keeps s_b and
  // s_a in that order and drops s_c.
  auto list = ListSessions(home_, 2);
  ASSERT_OK(list);
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ(list.value()->size(), 2u);
  EXPECT_EQ((*list.value())[0].ID, "s_b");
  EXPECT_EQ((*list.value())[1].ID, "s_a");
  EXPECT_EQ((*list.value())[0].MsgCount, 1);

  EXPECT_EQ(LoadSession(home_, "broken").status().code(), Code::kInvalidArgument);
  ASSERT_OK(DeleteSession(home_, "s_a"));
  ASSERT_OK(DeleteSession(home_, "s_a"));
  // A limit of 0 lifts the cap: s_b and s_c remain, while the broken file and the directory still
  // do not count.
  EXPECT_EQ(ListSessions(home_, 0).value()->size(), 2u);
}

}  // namespace
}  // namespace kelvra::ai

#include "db/sqlparse.h"

#include <gtest/gtest.h>

namespace kelvra::db {
namespace {

using List = std::vector<std::string>;

TEST(SplitStatements, Table) {
  struct Case {
    std::string in;
    List want;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"SELECT ';' AS x", {"SELECT ';' AS x"}},
      {"SELECT 1 -- a; b", {"SELECT 1 -- a; b"}},
      {"SELECT 1;\n-- last; comment", {"SELECT 1", "-- last; comment"}},
      {"SELECT 1 # x;\n; SELECT 2", {"SELECT 1 # x;", "SELECT 2"}},
      {"SELECT /* ; */ 1; SELECT 2", {"SELECT /* ; */ 1", "SELECT 2"}},
      {"SELECT /* /* */ 1; 2", {"SELECT /* /* */ 1", "2"}},  // block comments do not nest
      {"SELECT 'it''s; ok'; SELECT 2", {"SELECT 'it''s; ok'", "SELECT 2"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},  // a backslash escapes nothing
      {"SELECT \"a;b\", 'x\"y;'; 3", {"SELECT \"a;b\", 'x\"y;'", "3"}},
      {"SELECT `a;b`", {"SELECT `a", "b`"}},  // backticks are not recognised
      {"SELECT $$a;b$$", {"SELECT $$a", "b$$"}},
      {"SELECT '-- not a comment'; 2", {"SELECT '-- not a comment'", "2"}},
      {"SELECT 'unterminated; still", {"SELECT 'unterminated; still"}},
      {"SELECT /* open; comment", {"SELECT /* open; comment"}},
      {";;  ; \n;", {}},
      {"", {}},
      {"\xE3\x80\x80SELECT 1\xC2\xA0;\xE3\x80\x80", {"SELECT 1"}},  // Unicode blanks trimmed
      {"SELECT '中文;'; SELECT 2", {"SELECT '中文;'", "SELECT 2"}},
      {"a - b; c/d; e*/f", {"a - b", "c/d", "e*/f"}},
      {"SELECT 1 --", {"SELECT 1 --"}},
      {"SELECT 1 -", {"SELECT 1 -"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitStatements(c.in), c.want) << c.in;
}

TEST(StripComments, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT 'drop' FROM t", "SELECT '' FROM t"},
      {"SELECT \"drop\" FROM t", "SELECT \"\" FROM t"},
      {"SELECT `drop` FROM t", "SELECT `` FROM t"},
      {"SELECT 1 -- drop\nFROM t", "SELECT 1  \nFROM t"},
      {"SELECT 1 # drop\nFROM t", "SELECT 1  \nFROM t"},
      {"SELECT 1 -- drop", "SELECT 1  "},
      {"SELECT /* drop */ 1", "SELECT   1"},
      {"SELECT /*!50000 STRAIGHT_JOIN */ 1", "SELECT  50000 STRAIGHT_JOIN   1"},
      {"SELECT 1 /* open drop", "SELECT 1 "},
      {"SELECT 1 /*! open DROP", "SELECT 1  open DROP"},
      {"'it''s' x", "'' x"},
      {"'a\\' drop' x", "'' x"},  // a backslash escapes the quote
      {"'unterminated drop", "''"},
      {"'trailing\\", "''"},
      {"\"a\"\"b\" x", "\"\" x"},
      {"\"a\\\" x", "\"\" x"},  // no backslash escapes in identifiers
      {"`a\\` x", "`` x"},
      {"`open", "``"},
      {"UPDATE t SET a='where' ", "UPDATE t SET a='' "},
      {"中文 'é' /* x */ ü", "中文 ''   ü"},
      {"a/b-c", "a/b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.in), c.want) << c.in;
}

TEST(StripSQLLead, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  SELECT 1  ", "SELECT 1"},
      {"-- only a comment", ""},
      {"/* a */ -- b\n\nSELECT 1", "SELECT 1"},
      {"\xE3\x80\x80/* a */\xC2\xA0 SELECT 1", "SELECT 1"},
      {"/* unterminated SELECT 1", ""},
      {"# not removed\nSELECT 1", "# not removed\nSELECT 1"},
      {"SELECT 1 -- tail", "SELECT 1 -- tail"},
      {"/*/ SELECT 1", ""},  // "/*/" does not close the comment it opens
      {"/**/SELECT", "SELECT"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripSQLLead(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvra::db

#include "db/sqlparse.h"

#include "core/strings.h"

namespace kelvra::db {

std::vector<std::string> SplitStatements(std::string_view sql) {
  enum class State { kNormal, kSingle, kDouble, kLine, kBlock };
  std::vector<std::string> out;
  std::string cur;
  State st = State::kNormal;
  auto finish = [&] {
    std::string_view t = TrimSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    char c = sql[i];
    char next = i + 1 < n ? sql[i + 1] : '\0';
    if (st == State::kLine) {
      cur.push_back(c);
      if (c == '\n') st = State::kNormal;
      i++;
      continue;
    }
    if (st == State::kBlock) {
      cur.push_back(c);
      if (c == '*' && i + 1 < n && next == '/') {
        cur.push_back('/');
        st = State::kNormal;
        i += 2;
      } else {
        i++;
      }
      continue;
    }
    if (st == State::kNormal) {
      if (c == '-' && i + 1 < n && next == '-') {
        cur.append("--");
        st = State::kLine;
        i += 2;
        continue;
      }
      if (c == '#') {
        cur.push_back('#');
        st = State::kLine;
        i++;
        continue;
      }
      if (c == '/' && i + 1 < n && next == '*') {
        cur.append("/*");
        st = State::kBlock;
        i += 2;
        continue;
      }
    }
    if (c == '\'' && st != State::kDouble) {
      cur.push_back(c);
      st = st == State::kSingle ? State::kNormal : State::kSingle;
    } else if (c == '"' && st != State::kSingle) {
      cur.push_back(c);
      st = st == State::kDouble ? State::kNormal : State::kDouble;
    } else if (c == ';' && st == State::kNormal) {
      finish();
    } else {
      cur.push_back(c);
    }
    i++;
  }
  finish();
  return out;
}

std::string StripComments(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    char c = sql[i];
    char next = i + 1 < n ? sql[i + 1] : '\0';
    if ((c == '-' && i + 1 < n && next == '-') || c == '#') {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? n : nl;
      out.push_back(' ');
      continue;
    }
    if (c == '/' && i + 1 < n && next == '*') {
      bool executable = i + 2 < n && sql[i + 2] == '!';
      size_t content = i + (executable ? 3 : 2);
      size_t end = sql.find("*/", content);
      if (end == std::string_view::npos) {
        if (executable) out.append(sql.substr(content));
        return out;
      }
      if (executable) {
        out.push_back(' ');
        out.append(sql.substr(content, end - content));
      }
      out.push_back(' ');
      i = end + 2;
      continue;
    }
    if (c == '\'') {
      out.append("''");
      i++;
      while (i < n) {
        if (sql[i] == '\'' && i + 1 < n && sql[i + 1] == '\'') {
          i += 2;
        } else if (sql[i] == '\\') {
          i += 2;
        } else if (sql[i] == '\'') {
          i++;
          break;
        } else {
          i++;
        }
      }
      if (i > n) i = n;
      continue;
    }
    if (c == '"') {
      out.append("\"\"");
      i++;
      while (i < n) {
        if (sql[i] == '"' && i + 1 < n && sql[i + 1] == '"') {
          i += 2;
        } else if (sql[i] == '"') {
          i++;
          break;
        } else {
          i++;
        }
      }
      continue;
    }
    if (c == '`') {
      out.append("``");
      size_t close = sql.find('`', i + 1);
      i = close == std::string_view::npos ? n : close + 1;
      continue;
    }
    out.push_back(c);
    i++;
  }
  return out;
}

std::string stripSQLLead(std::string_view sql) {
  std::string_view s = TrimSpace(sql);
  for (;;) {
    if (StartsWith(s, "--")) {
      size_t nl = s.find('\n');
      if (nl == std::string_view::npos) return std::string();
      s = TrimSpace(s.substr(nl + 1));
    } else if (StartsWith(s, "/*")) {
      size_t end = s.find("*/", 2);
      if (end == std::string_view::npos) return std::string();
      s = TrimSpace(s.substr(end + 2));
    } else {
      return std::string(s);
    }
  }
}

}  // namespace kelvra::db

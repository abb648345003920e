package kelv.agent;

import java.util.ArrayList;
import java.util.List;

/**
 * A MongoDB statement in shell form, cut into its parts:
 *   db.COLLECTION.METHOD(ARG, ...)[.CHAIN(ARG, ...)]...
 *   db.getCollection("NAME").METHOD(...)
 * COLLECTION may hold dots (the method is the last name before the first
 * parenthesis). Arguments stay JSON texts (the driver's parser reads the
 * shell's relaxed syntax); they are split at top-level commas.
 */
public final class MongoCommand {
  /** One call of the chain: a name and its argument texts. */
  public static final class Call {
    public final String name;
    public final List<String> args;

    Call(String name, List<String> args) {
      this.name = name;
      this.args = args;
    }

    public String arg(int i) {
      return i < args.size() ? args.get(i) : "";
    }
  }

  public final String collection;
  public final Call method;
  public final List<Call> chain;

  private MongoCommand(String collection, Call method, List<Call> chain) {
    this.collection = collection;
    this.method = method;
    this.chain = chain;
  }

  public static final String SHAPE = "MongoDB 命令需写成 db.集合.方法(...)，例如 db.users.find({\"age\": 18})";

  public static MongoCommand parse(String sql) throws AgentException {
    String s = sql.strip();
    while (s.endsWith(";")) s = s.substring(0, s.length() - 1).strip();
    if (!s.startsWith("db.")) throw new AgentException(SHAPE);
    int pos = 3;
    String collection;
    String methodName;
    if (s.startsWith("getCollection(", pos)) {
      int open = pos + "getCollection".length();
      int close = matching(s, open);
      List<String> a = splitArgs(s.substring(open + 1, close));
      if (a.size() != 1) throw new AgentException(SHAPE);
      collection = unquote(a.get(0));
      pos = close + 1;
      if (pos >= s.length() || s.charAt(pos) != '.') throw new AgentException(SHAPE);
      int paren = s.indexOf('(', pos);
      if (paren < 0) throw new AgentException(SHAPE);
      methodName = s.substring(pos + 1, paren).strip();
      pos = paren;
    } else {
      int paren = s.indexOf('(', pos);
      if (paren < 0) throw new AgentException(SHAPE);
      String path = s.substring(pos, paren).strip();
      int dot = path.lastIndexOf('.');
      if (dot <= 0) throw new AgentException(SHAPE);
      collection = path.substring(0, dot);
      methodName = path.substring(dot + 1).strip();
      pos = paren;
    }
    if (collection.isEmpty() || !isName(methodName)) throw new AgentException(SHAPE);
    int close = matching(s, pos);
    Call method = new Call(methodName, splitArgs(s.substring(pos + 1, close)));
    pos = close + 1;
    List<Call> chain = new ArrayList<>();
    while (pos < s.length()) {
      while (pos < s.length() && Character.isWhitespace(s.charAt(pos))) pos++;
      if (pos >= s.length()) break;
      if (s.charAt(pos) != '.') throw new AgentException("无法解析 MongoDB 命令: " + s.substring(pos));
      int paren = s.indexOf('(', pos);
      if (paren < 0) throw new AgentException("无法解析 MongoDB 命令: " + s.substring(pos));
      String name = s.substring(pos + 1, paren).strip();
      if (!isName(name)) throw new AgentException("无法解析 MongoDB 命令: " + s.substring(pos));
      int end = matching(s, paren);
      chain.add(new Call(name, splitArgs(s.substring(paren + 1, end))));
      pos = end + 1;
    }
    return new MongoCommand(collection, method, chain);
  }

  private static boolean isName(String n) {
    if (n.isEmpty()) return false;
    for (int i = 0; i < n.length(); i++) {
      char c = n.charAt(i);
      if (!(Character.isLetterOrDigit(c) || c == '_' || c == '$')) return false;
    }
    return true;
  }

  /** The index of the parenthesis closing the one at `open`. */
  private static int matching(String s, int open) throws AgentException {
    int depth = 0;
    char quote = 0;
    for (int i = open; i < s.length(); i++) {
      char c = s.charAt(i);
      if (quote != 0) {
        if (c == '\\') i++;
        else if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      else if (c == '(' || c == '{' || c == '[') depth++;
      else if (c == ')' || c == '}' || c == ']') {
        depth--;
        if (depth == 0) {
          if (c != ')') break;
          return i;
        }
      }
    }
    throw new AgentException("MongoDB 命令的括号不匹配");
  }

  /** The texts between top-level commas, trimmed; none for blank text. */
  public static List<String> splitArgs(String inner) {
    List<String> out = new ArrayList<>();
    int depth = 0;
    char quote = 0;
    int start = 0;
    for (int i = 0; i < inner.length(); i++) {
      char c = inner.charAt(i);
      if (quote != 0) {
        if (c == '\\') i++;
        else if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      else if (c == '(' || c == '{' || c == '[') depth++;
      else if (c == ')' || c == '}' || c == ']') depth--;
      else if (c == ',' && depth == 0) {
        out.add(inner.substring(start, i).strip());
        start = i + 1;
      }
    }
    String last = inner.substring(start).strip();
    if (!last.isEmpty() || !out.isEmpty()) out.add(last);
    return out;
  }

  /** The elements of a JSON array text "[a, b]". */
  public static List<String> arrayElements(String text) throws AgentException {
    String t = text.strip();
    if (t.length() < 2 || t.charAt(0) != '[' || t.charAt(t.length() - 1) != ']') {
      throw new AgentException("需要文档数组: " + text);
    }
    List<String> out = new ArrayList<>();
    for (String e : splitArgs(t.substring(1, t.length() - 1))) {
      if (!e.isEmpty()) out.add(e);
    }
    return out;
  }

  static String unquote(String t) {
    t = t.strip();
    if (t.length() >= 2) {
      char a = t.charAt(0), b = t.charAt(t.length() - 1);
      if ((a == '"' && b == '"') || (a == '\'' && b == '\'')) return t.substring(1, t.length() - 1);
    }
    return t;
  }

  /** The whole-number argument of a chain call such as limit(10). */
  public static int intArg(Call c) throws AgentException {
    try {
      return Integer.parseInt(c.arg(0).strip());
    } catch (NumberFormatException e) {
      throw new AgentException(c.name + " 需要整数参数: " + c.arg(0));
    }
  }
}

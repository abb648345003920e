package kelv.agent;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * One kind of store behind the line protocol. Subclasses open connections
 * (of type C) and answer the operations on them; this class keeps the open
 * connections under the handles given out by "open" and dispatches requests.
 * Every method may be called from several worker threads at once.
 */
public abstract class Agent<C> {
  private final String prefix;
  private final AtomicLong nextHandle = new AtomicLong();
  private final ConcurrentHashMap<String, C> conns = new ConcurrentHashMap<>();

  protected Agent(String handlePrefix) {
    this.prefix = handlePrefix;
  }

  protected abstract C open(String url, String user, String password, boolean readOnly, String db) throws Exception;
  protected abstract void close(C conn) throws Exception;
  protected abstract void ping(C conn) throws Exception;
  protected abstract List<String> metaDatabases(C conn) throws Exception;
  protected abstract List<String> metaTables(C conn, String schema) throws Exception;
  protected abstract Reply metaColumns(C conn, String schema, String table) throws Exception;
  /** {"columns", "rows", "truncated"} for at most maxRows rows. */
  protected abstract Reply query(C conn, String sql, int maxRows, int timeoutSec, String db) throws Exception;
  /** The affected-row count. */
  protected abstract long exec(C conn, String sql, int timeoutSec, String db) throws Exception;

  public final Reply handle(String op, Args a) throws Exception {
    switch (op) {
      case "open": {
        C c = open(a.str("url"), a.str("user"), a.str("password"), a.bool("readOnly"), a.str("db"));
        String h = prefix + nextHandle.incrementAndGet();
        conns.put(h, c);
        return Reply.handle(h);
      }
      case "close": {
        C c = conns.remove(a.handle());
        if (c != null) close(c);
        return Reply.empty();
      }
      case "ping":
        ping(conn(a));
        return Reply.empty();
      case "metaDatabases":
        return Reply.names(metaDatabases(conn(a)));
      case "metaTables":
        return Reply.names(metaTables(conn(a), a.str("schema")));
      case "metaColumns":
        return metaColumns(conn(a), a.str("schema"), a.str("table"));
      case "query":
        return query(conn(a), a.str("sql"), clampInt(a.num("maxRows", 1000)), clampInt(a.num("timeoutSec", 0)),
                     a.str("db"));
      case "exec":
        return Reply.affected(exec(conn(a), a.str("sql"), clampInt(a.num("timeoutSec", 0)), a.str("db")));
      default:
        throw new AgentException("未知操作: " + op);
    }
  }

  /** Closes every open connection (the back end went away). */
  public final void closeAll() {
    List<C> all = new ArrayList<>(conns.values());
    conns.clear();
    for (C c : all) {
      try {
        close(c);
      } catch (Exception e) {
        // The process is ending.
      }
    }
  }

  private C conn(Args a) throws AgentException {
    C c = conns.get(a.handle());
    if (c == null) throw new AgentException("句柄不存在或已关闭: " + a.str("handle"));
    return c;
  }

  private static int clampInt(long v) {
    if (v < 0) return 0;
    return v > Integer.MAX_VALUE ? Integer.MAX_VALUE : (int) v;
  }
}

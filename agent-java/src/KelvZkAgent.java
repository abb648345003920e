import com.google.gson.stream.JsonWriter;

import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import kelv.agent.Agent;
import kelv.agent.AgentException;
import kelv.agent.Cells;
import kelv.agent.LineServer;
import kelv.agent.Reply;
import org.apache.zookeeper.CreateMode;
import org.apache.zookeeper.KeeperException;
import org.apache.zookeeper.Watcher;
import org.apache.zookeeper.ZooDefs;
import org.apache.zookeeper.ZooKeeper;
import org.apache.zookeeper.data.Stat;

/**
 * The ZooKeeper agent. Commands, one per statement:
 *   ls PATH               children of PATH (query: name, path)
 *   get PATH              data and stat of PATH (query, one row)
 *   create PATH [DATA]    a persistent node (exec)
 *   set PATH DATA         replaces the data (exec)
 *   delete PATH           removes a node without children (exec)
 * DATA is the rest of the line; one pair of surrounding quotes is removed.
 * The catalog is the node tree: one database "/", tables are the children
 * of a path, and the columns are those of "get".
 */
public final class KelvZkAgent extends Agent<ZooKeeper> {
  private static final int SESSION_TIMEOUT_MS = 15000;
  private static final int CONNECT_WAIT_SEC = 25;
  private static final String[] GET_COLUMNS = {
      "path", "data", "version", "ctime", "mtime", "dataLength", "numChildren", "ephemeralOwner"};
  private static final String[] GET_TYPES = {
      "string", "string", "int", "timestamp", "timestamp", "int", "int", "long"};

  KelvZkAgent() {
    super("zk-");
  }

  public static void main(String[] args) {
    // Every request ends within 30 s even when the server stops answering on a
    // connection that stays open (the client's default is to wait for ever).
    if (System.getProperty("zookeeper.request.timeout") == null) {
      System.setProperty("zookeeper.request.timeout", "30000");
    }
    LineServer.main(new KelvZkAgent());
  }

  @Override
  protected ZooKeeper open(String url, String user, String password, boolean readOnly, String db) throws Exception {
    CountDownLatch connected = new CountDownLatch(1);
    ZooKeeper zk = new ZooKeeper(url, SESSION_TIMEOUT_MS, event -> {
      if (event.getState() == Watcher.Event.KeeperState.SyncConnected) connected.countDown();
    });
    try {
      if (!connected.await(CONNECT_WAIT_SEC, TimeUnit.SECONDS)) throw new AgentException("连接 ZooKeeper 超时: " + url);
      if (!user.isEmpty()) zk.addAuthInfo("digest", (user + ":" + password).getBytes(StandardCharsets.UTF_8));
      zk.exists("/", false);
      return zk;
    } catch (Exception e) {
      zk.close();
      throw e;
    }
  }

  @Override
  protected void close(ZooKeeper zk) throws Exception {
    zk.close();
  }

  @Override
  protected void ping(ZooKeeper zk) throws Exception {
    zk.exists("/", false);
  }

  @Override
  protected List<String> metaDatabases(ZooKeeper zk) {
    return List.of("/");
  }

  @Override
  protected List<String> metaTables(ZooKeeper zk, String schema) throws Exception {
    String parent = schema.isEmpty() ? "/" : schema;
    List<String> out = new ArrayList<>();
    for (String child : children(zk, parent)) out.add(join(parent, child));
    return out;
  }

  @Override
  protected Reply metaColumns(ZooKeeper zk, String schema, String table) {
    return w -> {
      w.beginObject();
      w.name("columns").beginArray();
      for (int i = 0; i < GET_COLUMNS.length; i++) {
        w.beginObject();
        w.name("name").value(GET_COLUMNS[i]);
        w.name("type").value(GET_TYPES[i]);
        w.name("nullable").value(i == 1);
        if (i == 0) w.name("key").value("PRI");
        w.endObject();
      }
      w.endArray();
      w.endObject();
    };
  }

  /** A statement cut into its command word, its path and the rest. */
  static final class Command {
    final String verb;
    final String path;
    final String data;

    Command(String verb, String path, String data) {
      this.verb = verb;
      this.path = path;
      this.data = data;
    }

    static Command parse(String sql) throws AgentException {
      String s = sql.strip();
      if (s.endsWith(";")) s = s.substring(0, s.length() - 1).strip();
      String[] parts = s.split("\\s+", 3);
      String verb = parts[0].toLowerCase();
      String path = parts.length > 1 ? parts[1] : "";
      String data = parts.length > 2 ? unquote(parts[2].strip()) : "";
      if (!path.isEmpty() && !path.startsWith("/")) throw new AgentException("ZooKeeper 路径必须以 / 开头: " + path);
      return new Command(verb, path, data);
    }

    private static String unquote(String d) {
      if (d.length() >= 2) {
        char a = d.charAt(0), b = d.charAt(d.length() - 1);
        if ((a == '"' && b == '"') || (a == '\'' && b == '\'')) return d.substring(1, d.length() - 1);
      }
      return d;
    }
  }

  private static String unsupported(String verb) {
    return "不支持的 ZooKeeper 命令: " + verb + "（支持 ls、get、create、set、delete）";
  }

  private static String requirePath(Command c) throws AgentException {
    if (c.path.isEmpty()) throw new AgentException(c.verb + " 需要节点路径");
    return c.path;
  }

  @Override
  protected Reply query(ZooKeeper zk, String sql, int maxRows, int timeoutSec, String db) throws Exception {
    Command c = Command.parse(sql);
    switch (c.verb) {
      case "ls": {
        String parent = c.path.isEmpty() ? "/" : c.path;
        List<String> kids = children(zk, parent);
        boolean truncated = kids.size() > maxRows;
        List<String> page = truncated ? kids.subList(0, maxRows) : kids;
        return w -> {
          w.beginObject();
          w.name("columns").beginArray().value("name").value("path").endArray();
          w.name("rows").beginArray();
          for (String k : page) {
            w.beginObject();
            w.name("name").value(k);
            w.name("path").value(join(parent, k));
            w.endObject();
          }
          w.endArray();
          w.name("truncated").value(truncated);
          w.endObject();
        };
      }
      case "get": {
        String path = requirePath(c);
        Stat stat = new Stat();
        byte[] data = zk.getData(path, false, stat);
        return w -> {
          w.beginObject();
          w.name("columns").beginArray();
          for (String col : GET_COLUMNS) w.value(col);
          w.endArray();
          w.name("rows").beginArray();
          if (maxRows > 0) {
            w.beginObject();
            w.name("path").value(path);
            w.name("data");
            Cells.write(w, data);
            w.name("version").value(stat.getVersion());
            w.name("ctime").value(Cells.instantText(Instant.ofEpochMilli(stat.getCtime())));
            w.name("mtime").value(Cells.instantText(Instant.ofEpochMilli(stat.getMtime())));
            w.name("dataLength").value(stat.getDataLength());
            w.name("numChildren").value(stat.getNumChildren());
            w.name("ephemeralOwner");
            Cells.write(w, stat.getEphemeralOwner());
            w.endObject();
          }
          w.endArray();
          w.name("truncated").value(maxRows <= 0);
          w.endObject();
        };
      }
      default:
        throw new AgentException(unsupported(c.verb));
    }
  }

  @Override
  protected long exec(ZooKeeper zk, String sql, int timeoutSec, String db) throws Exception {
    Command c = Command.parse(sql);
    byte[] data = c.data.getBytes(StandardCharsets.UTF_8);
    switch (c.verb) {
      case "create":
        zk.create(requirePath(c), data, ZooDefs.Ids.OPEN_ACL_UNSAFE, CreateMode.PERSISTENT);
        return 1;
      case "set":
        zk.setData(requirePath(c), data, -1);
        return 1;
      case "delete":
        zk.delete(requirePath(c), -1);
        return 1;
      default:
        throw new AgentException(unsupported(c.verb));
    }
  }

  private static List<String> children(ZooKeeper zk, String path) throws KeeperException, InterruptedException {
    List<String> kids = new ArrayList<>(zk.getChildren(path, false));
    Collections.sort(kids);
    return kids;
  }

  private static String join(String parent, String child) {
    return parent.endsWith("/") ? parent + child : parent + "/" + child;
  }
}

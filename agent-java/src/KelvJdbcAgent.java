import com.google.gson.stream.JsonWriter;

import java.io.IOException;
import java.sql.Blob;
import java.sql.Clob;
import java.sql.Connection;
import java.sql.DatabaseMetaData;
import java.sql.Driver;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.SQLException;
import java.sql.Statement;
import java.sql.Types;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.List;
import java.util.Properties;
import java.util.ServiceConfigurationError;
import java.util.ServiceLoader;
import java.util.Set;

import kelv.agent.Agent;
import kelv.agent.AgentException;
import kelv.agent.Cells;
import kelv.agent.Jars;
import kelv.agent.JsonBytes;
import kelv.agent.LineServer;
import kelv.agent.Reply;
import kelv.agent.TextBuf;

/**
 * The generic JDBC agent. The database's JDBC driver is loaded at run time
 * from the jars of the directory named by --jars (the driver's own
 * META-INF/services entry, or a known driver class); the connection URL comes
 * from the back end.
 *
 * The request's "db" names the schema on drivers that have schemas and the
 * catalog on the others; the catalog operations list the same kind.
 */
public final class KelvJdbcAgent extends Agent<KelvJdbcAgent.Conn> {
  /** Driver classes of stores whose jars may lack a service entry. */
  private static final String[] KNOWN_DRIVERS = {"dm.jdbc.driver.DmDriver"};
  private static final String[] TABLE_TYPES = {"TABLE", "VIEW"};

  static final class Conn {
    final Connection c;
    final boolean schemas;   // "db" is a schema, else a catalog
    String applied = "";     // the "db" last applied
    volatile Statement running;  // the statement executing now, if any

    Conn(Connection c, boolean schemas) {
      this.c = c;
      this.schemas = schemas;
    }
  }

  private final List<Driver> drivers;

  KelvJdbcAgent(ClassLoader loader) {
    super("jdbc-");
    drivers = loadDrivers(loader);
    // Connection attempts end before the back end's own 30-second limit.
    DriverManager.setLoginTimeout(25);
  }

  public static void main(String[] args) {
    LineServer.main(new KelvJdbcAgent(Jars.loader(Jars.dir(args))));
  }

  private static List<Driver> loadDrivers(ClassLoader loader) {
    List<Driver> out = new ArrayList<>();
    Set<String> seen = new HashSet<>();
    try {
      for (Driver d : ServiceLoader.load(Driver.class, loader)) {
        if (seen.add(d.getClass().getName())) out.add(d);
      }
    } catch (ServiceConfigurationError e) {
      System.err.println("kelv-agent: " + e.getMessage());
    }
    for (String name : KNOWN_DRIVERS) {
      if (seen.contains(name)) continue;
      try {
        out.add((Driver) Class.forName(name, true, loader).getDeclaredConstructor().newInstance());
        seen.add(name);
      } catch (ReflectiveOperationException | LinkageError e) {
        // Not among the jars.
      }
    }
    for (Enumeration<Driver> e = DriverManager.getDrivers(); e.hasMoreElements();) {
      Driver d = e.nextElement();
      if (seen.add(d.getClass().getName())) out.add(d);
    }
    return out;
  }

  @Override
  protected Conn open(String url, String user, String password, boolean readOnly, String db) throws Exception {
    Driver driver = null;
    for (Driver d : drivers) {
      if (d.acceptsURL(url)) {
        driver = d;
        break;
      }
    }
    if (driver == null) throw new AgentException("没有可用的 JDBC 驱动接受该连接地址，请检查驱动 jar 目录");
    Properties props = new Properties();
    if (!user.isEmpty()) props.setProperty("user", user);
    if (!password.isEmpty()) props.setProperty("password", password);
    Connection c = driver.connect(url, props);
    if (c == null) throw new AgentException("JDBC 驱动拒绝了该连接地址");
    try {
      if (readOnly) c.setReadOnly(true);
      DatabaseMetaData md = c.getMetaData();
      Conn conn = new Conn(c, md.supportsSchemasInDataManipulation());
      applyDb(conn, db);
      return conn;
    } catch (Exception e) {
      c.close();
      throw e;
    }
  }

  private static void applyDb(Conn conn, String db) throws SQLException {
    if (db.isEmpty() || db.equals(conn.applied)) return;
    if (conn.schemas) {
      conn.c.setSchema(db);
    } else {
      conn.c.setCatalog(db);
    }
    conn.applied = db;
  }

  /** Closing cancels a statement still running (its caller has given up), then closes. */
  @Override
  protected void close(Conn conn) throws Exception {
    Statement st = conn.running;
    if (st != null) {
      try {
        st.cancel();
      } catch (SQLException e) {
        // The statement may have just ended.
      }
    }
    conn.c.close();
  }

  @Override
  protected void ping(Conn conn) throws Exception {
    synchronized (conn) {
      if (!conn.c.isValid(5)) throw new AgentException("连接不可用");
    }
  }

  @Override
  protected List<String> metaDatabases(Conn conn) throws Exception {
    synchronized (conn) {
      DatabaseMetaData md = conn.c.getMetaData();
      List<String> names = new ArrayList<>();
      try (ResultSet rs = conn.schemas ? md.getSchemas() : md.getCatalogs()) {
        int col = conn.schemas ? rs.findColumn("TABLE_SCHEM") : rs.findColumn("TABLE_CAT");
        while (rs.next()) names.add(rs.getString(col));
      }
      return names;
    }
  }

  private static String escapePattern(DatabaseMetaData md, String s) throws SQLException {
    String esc = md.getSearchStringEscape();
    if (esc == null || esc.isEmpty()) return s;
    return s.replace(esc, esc + esc).replace("_", esc + "_").replace("%", esc + "%");
  }

  /** The catalog and schema pattern of a lookup in `schema` (the connection's own when empty). */
  private static String[] scope(Conn conn, DatabaseMetaData md, String schema) throws SQLException {
    if (conn.schemas) {
      String s = schema.isEmpty() ? conn.c.getSchema() : schema;
      return new String[] {null, s == null ? null : escapePattern(md, s), s};
    }
    String cat = schema.isEmpty() ? null : schema;
    return new String[] {cat, null, null};
  }

  @Override
  protected List<String> metaTables(Conn conn, String schema) throws Exception {
    synchronized (conn) {
      DatabaseMetaData md = conn.c.getMetaData();
      String[] s = scope(conn, md, schema);
      List<String> names = new ArrayList<>();
      try (ResultSet rs = md.getTables(s[0], s[1], "%", TABLE_TYPES)) {
        while (rs.next()) names.add(rs.getString("TABLE_NAME"));
      }
      return names;
    }
  }

  @Override
  protected Reply metaColumns(Conn conn, String schema, String table) throws Exception {
    synchronized (conn) {
      DatabaseMetaData md = conn.c.getMetaData();
      String[] s = scope(conn, md, schema);
      Set<String> keys = new HashSet<>();
      try (ResultSet rs = md.getPrimaryKeys(s[0], s[2], table)) {
        while (rs.next()) keys.add(rs.getString("COLUMN_NAME"));
      } catch (SQLException e) {
        // Drivers without key metadata report no keys.
      }
      TextBuf buf = new TextBuf(1024);
      JsonWriter w = new JsonWriter(buf);
      w.setSerializeNulls(true);
      w.beginObject();
      w.name("columns").beginArray();
      try (ResultSet rs = md.getColumns(s[0], s[1], escapePattern(md, table), "%")) {
        while (rs.next()) {
          String name = rs.getString("COLUMN_NAME");
          w.beginObject();
          w.name("name").value(name);
          w.name("type").value(rs.getString("TYPE_NAME"));
          w.name("nullable").value(rs.getInt("NULLABLE") != DatabaseMetaData.columnNoNulls);
          if (keys.contains(name)) w.name("key").value("PRI");
          String dflt = rs.getString("COLUMN_DEF");
          if (dflt != null) w.name("default").value(dflt);
          String remarks = rs.getString("REMARKS");
          if (remarks != null && !remarks.isEmpty()) w.name("comment").value(remarks);
          String auto = optString(rs, "IS_AUTOINCREMENT");
          if ("YES".equalsIgnoreCase(auto)) w.name("extra").value("auto_increment");
          w.endObject();
        }
      }
      w.endArray();
      w.endObject();
      w.flush();
      return Reply.raw(buf.toString());
    }
  }

  private static String optString(ResultSet rs, String col) {
    try {
      return rs.getString(col);
    } catch (SQLException e) {
      return null;
    }
  }

  @Override
  protected Reply query(Conn conn, String sql, int maxRows, int timeoutSec, String db) throws Exception {
    synchronized (conn) {
      applyDb(conn, db);
      try (Statement st = conn.c.createStatement()) {
        conn.running = st;
        if (timeoutSec > 0) st.setQueryTimeout(timeoutSec);
        if (maxRows > 0 && maxRows < Integer.MAX_VALUE) st.setMaxRows(maxRows + 1);
        boolean has = st.execute(sql);
        for (int i = 0; !has && st.getUpdateCount() != -1 && i < 1000; i++) has = st.getMoreResults();
        JsonBytes out = JsonBytes.forReply();
        boolean truncated = false;
        if (!has) {
          out.ascii("{\"columns\":[],\"rows\":[]");
        } else {
          try (ResultSet rs = st.getResultSet()) {
            truncated = writeRows(out, rs, maxRows);
          }
        }
        out.ascii(",\"truncated\":").value(truncated).raw('}');
        return Reply.raw(out);
      } finally {
        conn.running = null;
      }
    }
  }

  /** Writes {"columns": [...], "rows": [...] (at most maxRows); true when more rows followed. */
  private static boolean writeRows(JsonBytes sb, ResultSet rs, int maxRows) throws SQLException {
    ResultSetMetaData md = rs.getMetaData();
    int n = md.getColumnCount();
    byte[][] keys = new byte[n][];
    int[] kinds = new int[n];
    sb.ascii("{\"columns\":[");
    for (int i = 0; i < n; i++) {
      String name = md.getColumnLabel(i + 1);
      kinds[i] = kindOf(md.getColumnType(i + 1));
      JsonBytes k = new JsonBytes(name.length() + 4);
      if (i > 0) {
        sb.raw(',');
        k.raw(',');
      }
      sb.string(name);
      keys[i] = k.string(name).raw(':').toBytes();
    }
    sb.ascii("],\"rows\":[");
    int count = 0;
    boolean truncated = false;
    while (rs.next()) {
      if (count >= maxRows) {
        truncated = true;
        break;
      }
      if (count > 0) sb.raw(',');
      sb.raw('{');
      for (int i = 0; i < n; i++) {
        sb.raw(keys[i]);
        appendCell(sb, rs, i + 1, kinds[i]);
      }
      sb.raw('}');
      count++;
    }
    sb.raw(']');
    return truncated;
  }

  private static final int K_OTHER = 0, K_INT = 1, K_FLOAT = 2, K_BOOL = 3, K_TEXT = 4, K_DECIMAL = 5;

  /** How a column's cells are read: a typed getter where the JDBC type says which, else getObject. */
  private static int kindOf(int jdbcType) {
    switch (jdbcType) {
      case Types.TINYINT:
      case Types.SMALLINT:
      case Types.INTEGER:
      case Types.BIGINT:
        return K_INT;
      case Types.REAL:
      case Types.FLOAT:
      case Types.DOUBLE:
        return K_FLOAT;
      case Types.BOOLEAN:
        return K_BOOL;
      case Types.CHAR:
      case Types.VARCHAR:
      case Types.LONGVARCHAR:
      case Types.NCHAR:
      case Types.NVARCHAR:
      case Types.LONGNVARCHAR:
        return K_TEXT;
      case Types.NUMERIC:
      case Types.DECIMAL:
        return K_DECIMAL;
      default:
        return K_OTHER;
    }
  }

  private static void appendCell(JsonBytes sb, ResultSet rs, int i, int kind) throws SQLException {
    switch (kind) {
      case K_INT: {
        long v = rs.getLong(i);
        if (rs.wasNull()) sb.nullValue(); else sb.safeLong(v);
        return;
      }
      case K_FLOAT: {
        double v = rs.getDouble(i);
        if (rs.wasNull() || Double.isNaN(v) || Double.isInfinite(v)) sb.nullValue(); else sb.value(v);
        return;
      }
      case K_BOOL: {
        boolean v = rs.getBoolean(i);
        if (rs.wasNull()) sb.nullValue(); else sb.value(v);
        return;
      }
      case K_TEXT: {
        String v = rs.getString(i);
        if (v == null) sb.nullValue(); else sb.string(v);
        return;
      }
      case K_DECIMAL: {
        java.math.BigDecimal v = rs.getBigDecimal(i);
        if (v == null) sb.nullValue(); else sb.string(v.toPlainString());
        return;
      }
      default:
        Cells.appendCell(sb, cell(rs, i));
    }
  }

  private static Object cell(ResultSet rs, int i) throws SQLException {
    Object v = rs.getObject(i);
    if (v instanceof Clob) {
      Clob c = (Clob) v;
      return c.getSubString(1, (int) Math.min(c.length(), Integer.MAX_VALUE));
    }
    if (v instanceof Blob) {
      Blob b = (Blob) v;
      return b.getBytes(1, (int) Math.min(b.length(), Integer.MAX_VALUE));
    }
    return v;
  }

  @Override
  protected long exec(Conn conn, String sql, int timeoutSec, String db) throws Exception {
    synchronized (conn) {
      applyDb(conn, db);
      try (Statement st = conn.c.createStatement()) {
        conn.running = st;
        if (timeoutSec > 0) st.setQueryTimeout(timeoutSec);
        boolean has = st.execute(sql);
        long total = 0;
        for (int i = 0; i < 1000; i++) {
          if (!has) {
            long n = updateCount(st);
            if (n == -1) break;
            total += n;
          }
          has = st.getMoreResults();
        }
        return total;
      } finally {
        conn.running = null;
      }
    }
  }

  private static long updateCount(Statement st) throws SQLException {
    try {
      return st.getLargeUpdateCount();
    } catch (UnsupportedOperationException | SQLException e) {
      return st.getUpdateCount();
    }
  }
}

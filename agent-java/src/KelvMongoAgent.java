import com.google.gson.JsonElement;
import com.google.gson.JsonObject;
import com.google.gson.JsonParser;
import com.google.gson.JsonPrimitive;
import com.google.gson.stream.JsonWriter;

import java.io.IOException;
import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

import kelv.agent.Agent;
import kelv.agent.AgentException;
import kelv.agent.Cells;
import kelv.agent.Jars;
import kelv.agent.LineServer;
import kelv.agent.MongoBackend;
import kelv.agent.MongoCommand;
import kelv.agent.ReflectMongoBackend;
import kelv.agent.Reply;

/**
 * The MongoDB agent. Statements are shell calls on a collection
 * (see MongoCommand):
 *   queries  find(filter, projection) with .limit(n) .skip(n) .sort(spec)
 *            .projection(spec); count(filter)
 *   exec     insertOne, insertMany, updateOne, updateMany, replaceOne,
 *            deleteOne, deleteMany, countDocuments, estimatedDocumentCount,
 *            drop
 * The database is the request's "db" (or the one opened with). Documents
 * become rows keyed by their top-level fields; extended JSON wrappers
 * ($oid, $date, $numberLong, $numberDecimal, ...) become plain values.
 */
public final class KelvMongoAgent extends Agent<KelvMongoAgent.Conn> {
  private static final int SAMPLE_DOCS = 100;
  private static final String OPTIONS = "serverSelectionTimeoutMS=20000&connectTimeoutMS=10000";

  static final class Conn {
    final MongoBackend backend;
    final String db;

    Conn(MongoBackend backend, String db) {
      this.backend = backend;
      this.db = db;
    }
  }

  private final MongoBackend.Factory factory;

  KelvMongoAgent(MongoBackend.Factory factory) {
    super("mongo-");
    this.factory = factory;
  }

  public static void main(String[] args) {
    LineServer.main(new KelvMongoAgent(ReflectMongoBackend.factory(Jars.loader(Jars.dir(args)))));
  }

  /** The connection string: credentials percent-encoded into the address, time limits appended. */
  static String connectionString(String url, String user, String password) {
    String scheme = "mongodb://";
    String rest = url.startsWith(scheme) ? url.substring(scheme.length()) : url;
    StringBuilder sb = new StringBuilder(scheme);
    if (!user.isEmpty()) {
      sb.append(URLEncoder.encode(user, StandardCharsets.UTF_8)).append(':')
          .append(URLEncoder.encode(password, StandardCharsets.UTF_8)).append('@');
    }
    sb.append(rest);
    if (rest.contains("?")) {
      sb.append('&');
    } else {
      if (!rest.contains("/")) sb.append('/');
      sb.append('?');
    }
    return sb.append(OPTIONS).toString();
  }

  @Override
  protected Conn open(String url, String user, String password, boolean readOnly, String db) throws Exception {
    MongoBackend b = factory.connect(connectionString(url, user, password));
    try {
      b.ping();
    } catch (Exception e) {
      b.close();
      throw e;
    }
    return new Conn(b, db);
  }

  @Override
  protected void close(Conn c) {
    c.backend.close();
  }

  @Override
  protected void ping(Conn c) throws Exception {
    c.backend.ping();
  }

  @Override
  protected List<String> metaDatabases(Conn c) throws Exception {
    return c.backend.databaseNames();
  }

  @Override
  protected List<String> metaTables(Conn c, String schema) throws Exception {
    List<String> names = new ArrayList<>(c.backend.collectionNames(schema.isEmpty() ? c.db : schema));
    Collections.sort(names);
    return names;
  }

  @Override
  protected Reply metaColumns(Conn c, String schema, String table) throws Exception {
    List<String> docs = c.backend.find(schema.isEmpty() ? c.db : schema, table, "", "", "", 0, SAMPLE_DOCS, 0);
    Map<String, String> types = new LinkedHashMap<>();
    for (String d : docs) {
      for (Map.Entry<String, JsonElement> e : JsonParser.parseString(d).getAsJsonObject().entrySet()) {
        String t = typeName(e.getValue());
        String had = types.get(e.getKey());
        if (had == null || ("null".equals(had) && !"null".equals(t))) types.put(e.getKey(), t);
      }
    }
    return w -> {
      w.beginObject();
      w.name("columns").beginArray();
      for (Map.Entry<String, String> e : types.entrySet()) {
        w.beginObject();
        w.name("name").value(e.getKey());
        w.name("type").value(e.getValue());
        w.name("nullable").value(!"_id".equals(e.getKey()));
        if ("_id".equals(e.getKey())) w.name("key").value("PRI");
        w.endObject();
      }
      w.endArray();
      w.endObject();
    };
  }

  static String typeName(JsonElement v) {
    if (v.isJsonNull()) return "null";
    if (v.isJsonArray()) return "array";
    if (v.isJsonObject()) {
      JsonObject o = v.getAsJsonObject();
      if (o.size() == 1) {
        String k = o.keySet().iterator().next();
        switch (k) {
          case "$oid": return "objectId";
          case "$date": return "date";
          case "$numberLong": return "long";
          case "$numberDecimal": return "decimal";
          case "$binary": return "binData";
          default: break;
        }
      }
      return "object";
    }
    JsonPrimitive p = v.getAsJsonPrimitive();
    if (p.isBoolean()) return "bool";
    if (p.isNumber()) return "number";
    return "string";
  }

  private static String dbOf(Conn c, String db) {
    return db.isEmpty() ? c.db : db;
  }

  @Override
  protected Reply query(Conn c, String sql, int maxRows, int timeoutSec, String db) throws Exception {
    MongoCommand cmd = MongoCommand.parse(sql);
    String database = dbOf(c, db);
    switch (cmd.method.name) {
      case "find": {
        String projection = cmd.method.arg(1);
        String sort = "";
        int skip = 0;
        int limit = 0;
        for (MongoCommand.Call call : cmd.chain) {
          switch (call.name) {
            case "limit": limit = Math.abs(MongoCommand.intArg(call)); break;
            case "skip": skip = MongoCommand.intArg(call); break;
            case "sort": sort = call.arg(0); break;
            case "projection": projection = call.arg(0); break;
            default: throw new AgentException("find 不支持 ." + call.name + "()");
          }
        }
        // One document beyond the cap tells that there were more.
        int want = limit > 0 && limit <= maxRows ? limit : maxRows + 1;
        List<String> docs = c.backend.find(database, cmd.collection, cmd.method.arg(0), projection, sort, skip, want,
                                           timeoutSec);
        boolean truncated = docs.size() > maxRows;
        List<String> page = truncated ? docs.subList(0, maxRows) : docs;
        return documentRows(page, truncated);
      }
      case "count": {
        long n = c.backend.count(database, cmd.collection, cmd.method.arg(0));
        return w -> {
          w.beginObject();
          w.name("columns").beginArray().value("count").endArray();
          w.name("rows").beginArray().beginObject().name("count").value(n).endObject().endArray();
          w.name("truncated").value(false);
          w.endObject();
        };
      }
      default:
        throw new AgentException(cmd.method.name + " 不是查询命令（查询支持 find、count）");
    }
  }

  @Override
  protected long exec(Conn c, String sql, int timeoutSec, String db) throws Exception {
    MongoCommand cmd = MongoCommand.parse(sql);
    String database = dbOf(c, db);
    MongoCommand.Call m = cmd.method;
    switch (m.name) {
      case "insertOne":
        return c.backend.insert(database, cmd.collection, List.of(m.arg(0)));
      case "insertMany":
        return c.backend.insert(database, cmd.collection, MongoCommand.arrayElements(m.arg(0)));
      case "updateOne":
      case "updateMany":
        return c.backend.update(database, cmd.collection, m.arg(0), m.arg(1), m.name.equals("updateMany"));
      case "replaceOne":
        return c.backend.replace(database, cmd.collection, m.arg(0), m.arg(1));
      case "deleteOne":
      case "deleteMany":
        return c.backend.delete(database, cmd.collection, m.arg(0), m.name.equals("deleteMany"));
      case "countDocuments":
        return c.backend.count(database, cmd.collection, m.arg(0));
      case "estimatedDocumentCount":
        return c.backend.estimatedCount(database, cmd.collection);
      case "drop":
        c.backend.drop(database, cmd.collection);
        return 0;
      default:
        throw new AgentException(m.name + " 不是可执行的写命令（支持 insertOne、insertMany、updateOne、updateMany、"
                                 + "replaceOne、deleteOne、deleteMany、countDocuments、estimatedDocumentCount、drop）");
    }
  }

  /** {"columns", "rows", "truncated"} of documents: columns in order of first appearance. */
  static Reply documentRows(List<String> docs, boolean truncated) {
    List<JsonObject> parsed = new ArrayList<>(docs.size());
    Map<String, Boolean> columns = new LinkedHashMap<>();
    for (String d : docs) {
      JsonObject o = JsonParser.parseString(d).getAsJsonObject();
      parsed.add(o);
      for (String k : o.keySet()) columns.putIfAbsent(k, Boolean.TRUE);
    }
    return w -> {
      w.beginObject();
      w.name("columns").beginArray();
      for (String k : columns.keySet()) w.value(k);
      w.endArray();
      w.name("rows").beginArray();
      for (JsonObject o : parsed) {
        w.beginObject();
        for (Map.Entry<String, JsonElement> e : o.entrySet()) {
          w.name(e.getKey());
          writePlain(w, e.getValue());
        }
        w.endObject();
      }
      w.endArray();
      w.name("truncated").value(truncated);
      w.endObject();
    };
  }

  /** Writes an extended-JSON value with its type wrappers replaced by plain values. */
  static void writePlain(JsonWriter w, JsonElement v) throws IOException {
    if (v.isJsonNull()) {
      w.nullValue();
    } else if (v.isJsonArray()) {
      w.beginArray();
      for (JsonElement e : v.getAsJsonArray()) writePlain(w, e);
      w.endArray();
    } else if (v.isJsonObject()) {
      JsonObject o = v.getAsJsonObject();
      if (o.size() == 1 && writeWrapper(w, o)) return;
      w.beginObject();
      for (Map.Entry<String, JsonElement> e : o.entrySet()) {
        w.name(e.getKey());
        writePlain(w, e.getValue());
      }
      w.endObject();
    } else {
      JsonPrimitive p = v.getAsJsonPrimitive();
      if (p.isBoolean()) {
        w.value(p.getAsBoolean());
      } else if (p.isNumber()) {
        Number n = p.getAsNumber();
        String text = n.toString();
        if (text.indexOf('.') < 0 && text.indexOf('e') < 0 && text.indexOf('E') < 0) {
          Cells.write(w, new java.math.BigInteger(text));
        } else {
          w.value(n);
        }
      } else {
        w.value(p.getAsString());
      }
    }
  }

  /** The plain value of a one-key type wrapper; false when `o` is an ordinary object. */
  private static boolean writeWrapper(JsonWriter w, JsonObject o) throws IOException {
    Map.Entry<String, JsonElement> e = o.entrySet().iterator().next();
    JsonElement v = e.getValue();
    switch (e.getKey()) {
      case "$oid":
      case "$numberDecimal":
      case "$symbol":
        if (!v.isJsonPrimitive()) return false;
        w.value(v.getAsString());
        return true;
      case "$numberLong":
      case "$numberInt":
        if (!v.isJsonPrimitive()) return false;
        Cells.write(w, new java.math.BigInteger(v.getAsString()));
        return true;
      case "$numberDouble": {
        if (!v.isJsonPrimitive()) return false;
        Cells.write(w, Double.valueOf(v.getAsString()));
        return true;
      }
      case "$date":
        if (v.isJsonPrimitive() && v.getAsJsonPrimitive().isString()) {
          w.value(v.getAsString());
          return true;
        }
        if (v.isJsonObject() && v.getAsJsonObject().has("$numberLong")) {
          long ms = Long.parseLong(v.getAsJsonObject().get("$numberLong").getAsString());
          w.value(Cells.instantText(Instant.ofEpochMilli(ms)));
          return true;
        }
        return false;
      default:
        return false;
    }
  }
}

import com.google.gson.JsonObject;
import com.google.gson.JsonParser;

import java.util.ArrayList;
import java.util.List;

import kelv.agent.Args;
import kelv.agent.LineServer;
import kelv.agent.MongoBackend;
import kelv.agent.Reply;

/**
 * The MongoDB agent's mapping of statements onto driver calls, checked
 * against a backend that records each call (no MongoDB server can be had
 * here), through the agent's own request handling and response encoding.
 * Exits with status 1 when a case fails.
 */
public final class KelvMongoAgentTest {
  /** Records every call as one line of text; answers from scripted documents. */
  static final class RecordingBackend implements MongoBackend {
    final List<String> calls = new ArrayList<>();
    List<String> docs = new ArrayList<>();
    String uri = "";

    @Override public void ping() { calls.add("ping"); }
    @Override public List<String> databaseNames() { calls.add("databaseNames"); return List.of("shop", "admin"); }
    @Override public List<String> collectionNames(String db) {
      calls.add("collectionNames " + db);
      return List.of("users", "orders");
    }
    @Override public List<String> find(String db, String coll, String filter, String projection, String sort,
                                       int skip, int limit, int timeoutSec) {
      calls.add("find " + db + " " + coll + " filter=" + filter + " projection=" + projection + " sort=" + sort
                + " skip=" + skip + " limit=" + limit + " timeout=" + timeoutSec);
      return docs.size() > limit && limit > 0 ? docs.subList(0, limit) : docs;
    }
    @Override public long count(String db, String coll, String filter) {
      calls.add("count " + db + " " + coll + " filter=" + filter);
      return 42;
    }
    @Override public long estimatedCount(String db, String coll) {
      calls.add("estimatedCount " + db + " " + coll);
      return 7;
    }
    @Override public long insert(String db, String coll, List<String> d) {
      calls.add("insert " + db + " " + coll + " " + d);
      return d.size();
    }
    @Override public long update(String db, String coll, String filter, String update, boolean many) {
      calls.add("update " + db + " " + coll + " filter=" + filter + " update=" + update + " many=" + many);
      return 3;
    }
    @Override public long replace(String db, String coll, String filter, String doc) {
      calls.add("replace " + db + " " + coll + " filter=" + filter + " doc=" + doc);
      return 1;
    }
    @Override public long delete(String db, String coll, String filter, boolean many) {
      calls.add("delete " + db + " " + coll + " filter=" + filter + " many=" + many);
      return 5;
    }
    @Override public void drop(String db, String coll) { calls.add("drop " + db + " " + coll); }
    @Override public void close() { calls.add("close"); }
  }

  private static int failures = 0;

  private static void check(String name, Object got, Object want) {
    if (!String.valueOf(got).equals(String.valueOf(want))) {
      failures++;
      System.err.println("FAIL " + name + "\n  got:  " + got + "\n  want: " + want);
    }
  }

  private static Args args(String json) {
    return new Args(JsonParser.parseString(json).getAsJsonObject());
  }

  /** The response line's "result" (or "error: ...") for one request. */
  private static String run(KelvMongoAgent agent, String op, String argsJson) {
    try {
      Reply r = agent.handle(op, args(argsJson));
      JsonObject resp = JsonParser.parseString(LineServer.encode(1, r, null)).getAsJsonObject();
      return resp.get("result").toString();
    } catch (Exception e) {
      return "error: " + LineServer.message(e);
    }
  }

  private static String quote(String s) {
    return new com.google.gson.JsonPrimitive(s).toString();
  }

  public static void main(String[] argv) {
    RecordingBackend backend = new RecordingBackend();
    KelvMongoAgent agent = new KelvMongoAgent(uri -> {
      backend.uri = uri;
      return backend;
    });

    String open = run(agent, "open", "{\"url\":\"mongodb://127.0.0.1:27017\",\"user\":\"ann\",\"password\":\"p@ss:w\","
                                     + "\"readOnly\":false,\"db\":\"shop\"}");
    check("open answers a handle", open, "{\"handle\":\"mongo-1\"}");
    check("credentials are percent-encoded into the address", backend.uri,
          "mongodb://ann:p%40ss%3Aw@127.0.0.1:27017/?serverSelectionTimeoutMS=20000&connectTimeoutMS=10000");
    check("open pings the server", backend.calls, "[ping]");

    // Statements and the one driver call each must make (the database is the
    // request's "db", else the one opened with).
    String[][] queries = {
        {"db.users.find({\"a\": 1})", "", "find shop users filter={\"a\": 1} projection= sort= skip=0 limit=11 timeout=30"},
        {"db.users.find({a: 1}, {name: 1}).sort({age: -1}).skip(2).limit(5);", "crm",
         "find crm users filter={a: 1} projection={name: 1} sort={age: -1} skip=2 limit=5 timeout=30"},
        {"db.users.find().limit(50)", "", "find shop users filter= projection= sort= skip=0 limit=11 timeout=30"},
        {"db.getCollection(\"my.coll\").find({})", "", "find shop my.coll filter={} projection= sort= skip=0 limit=11 timeout=30"},
        {"db.a.b.find({x: \"(,)\"})", "", "find shop a.b filter={x: \"(,)\"} projection= sort= skip=0 limit=11 timeout=30"},
        {"db.users.count({age: {$gt: 18}})", "", "count shop users filter={age: {$gt: 18}}"},
    };
    for (String[] q : queries) {
      backend.calls.clear();
      String r = run(agent, "query", "{\"handle\":\"mongo-1\",\"sql\":" + quote(q[0]) + ",\"maxRows\":10,"
                                     + "\"timeoutSec\":30,\"db\":" + quote(q[1]) + "}");
      check("query " + q[0] + " (" + r + ")", backend.calls, "[" + q[2] + "]");
    }

    String[][] execs = {
        {"db.users.insertOne({name: 'x'})", "[insert shop users [{name: 'x'}]]", "{\"affectedRows\":1}"},
        {"db.users.insertMany([{a: 1}, {a: [2, 3]}])", "[insert shop users [{a: 1}, {a: [2, 3]}]]", "{\"affectedRows\":2}"},
        {"db.users.updateOne({a: 1}, {$set: {b: 2}})", "[update shop users filter={a: 1} update={$set: {b: 2}} many=false]",
         "{\"affectedRows\":3}"},
        {"db.users.updateMany({}, {$inc: {n: 1}})", "[update shop users filter={} update={$inc: {n: 1}} many=true]",
         "{\"affectedRows\":3}"},
        {"db.users.replaceOne({a: 1}, {a: 9})", "[replace shop users filter={a: 1} doc={a: 9}]", "{\"affectedRows\":1}"},
        {"db.users.deleteOne({a: 1})", "[delete shop users filter={a: 1} many=false]", "{\"affectedRows\":5}"},
        {"db.users.deleteMany({})", "[delete shop users filter={} many=true]", "{\"affectedRows\":5}"},
        {"db.users.countDocuments({a: 1})", "[count shop users filter={a: 1}]", "{\"affectedRows\":42}"},
        {"db.users.estimatedDocumentCount()", "[estimatedCount shop users]", "{\"affectedRows\":7}"},
        {"db.users.drop()", "[drop shop users]", "{\"affectedRows\":0}"},
    };
    for (String[] e : execs) {
      backend.calls.clear();
      String r = run(agent, "exec", "{\"handle\":\"mongo-1\",\"sql\":" + quote(e[0]) + ",\"timeoutSec\":60,\"db\":\"\"}");
      check("exec calls " + e[0], backend.calls, e[1]);
      check("exec answers " + e[0], r, e[2]);
    }

    // Statements that must fail without touching the database.
    String[][] errors = {
        {"query", "users.find({})", "error: MongoDB 命令需写成 db.集合.方法(...)，例如 db.users.find({\"age\": 18})"},
        {"query", "db.users.deleteMany({})", "error: deleteMany 不是查询命令（查询支持 find、count）"},
        {"query", "db.users.find().hint({a: 1})", "error: find 不支持 .hint()"},
        {"query", "db.users.find({a: 1)", "error: MongoDB 命令的括号不匹配"},
        {"exec", "db.users.find({})", "error: find 不是可执行的写命令（支持 insertOne、insertMany、updateOne、updateMany、"
                                      + "replaceOne、deleteOne、deleteMany、countDocuments、estimatedDocumentCount、drop）"},
        {"exec", "db.users.insertMany({a: 1})", "error: 需要文档数组: {a: 1}"},
    };
    for (String[] e : errors) {
      backend.calls.clear();
      String r = run(agent, e[0], "{\"handle\":\"mongo-1\",\"sql\":" + quote(e[1]) + ",\"maxRows\":10}");
      check(e[0] + " " + e[1], r, e[2]);
      check(e[0] + " " + e[1] + " calls nothing", backend.calls, "[]");
    }

    // Documents become rows: columns in order of first appearance, extended
    // JSON wrappers as plain values, unsafe integers as text, one document
    // beyond maxRows marks the page truncated.
    backend.docs = List.of(
        "{\"_id\": {\"$oid\": \"65a1b2c3d4e5f60718293a4b\"}, \"n\": {\"$numberLong\": \"9007199254740993\"}, "
            + "\"d\": {\"$date\": \"2024-01-02T03:04:05Z\"}}",
        "{\"_id\": 2, \"x\": {\"y\": {\"$numberDecimal\": \"1.50\"}, \"z\": [1, {\"$numberLong\": \"5\"}]}, \"n\": 9007199254740991}",
        "{\"_id\": 3}");
    String rows = run(agent, "query", "{\"handle\":\"mongo-1\",\"sql\":\"db.t.find()\",\"maxRows\":2}");
    check("documents as rows", rows,
          "{\"columns\":[\"_id\",\"n\",\"d\",\"x\"],\"rows\":[{\"_id\":\"65a1b2c3d4e5f60718293a4b\",\"n\":\"9007199254740993\","
              + "\"d\":\"2024-01-02T03:04:05Z\"},{\"_id\":2,\"x\":{\"y\":\"1.50\",\"z\":[1,5]},\"n\":9007199254740991}],"
              + "\"truncated\":true}");

    check("collections are listed in name order", run(agent, "metaTables", "{\"handle\":\"mongo-1\",\"schema\":\"\"}"),
          "{\"names\":[\"orders\",\"users\"]}");
    String cols = run(agent, "metaColumns", "{\"handle\":\"mongo-1\",\"schema\":\"shop\",\"table\":\"t\"}");
    check("columns from sampled documents", cols,
          "{\"columns\":[{\"name\":\"_id\",\"type\":\"objectId\",\"nullable\":false,\"key\":\"PRI\"},"
              + "{\"name\":\"n\",\"type\":\"long\",\"nullable\":true},{\"name\":\"d\",\"type\":\"date\",\"nullable\":true},"
              + "{\"name\":\"x\",\"type\":\"object\",\"nullable\":true}]}");

    backend.calls.clear();
    check("close answers", run(agent, "close", "{\"handle\":\"mongo-1\"}"), "{}");
    check("close closes the client", backend.calls, "[close]");
    check("a closed handle is gone", run(agent, "ping", "{\"handle\":\"mongo-1\"}"), "error: 句柄不存在或已关闭: mongo-1");

    if (failures > 0) {
      System.err.println(failures + " case(s) failed");
      System.exit(1);
    }
    System.out.println("ok");
  }
}

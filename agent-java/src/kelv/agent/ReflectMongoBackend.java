package kelv.agent;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The MongoDB backend over the official synchronous Java driver, reached by
 * reflection: the driver's jars are supplied at run time (they are not part
 * of the agent), so the agent is built without them. Methods are looked up on
 * the driver's public interfaces (MongoClient, MongoDatabase,
 * MongoCollection, FindIterable, MongoIterable), never on their
 * implementation classes.
 */
public final class ReflectMongoBackend implements MongoBackend {
  private final ClassLoader loader;
  private final Object client;
  private final Class<?> bson;
  private final Class<?> document;
  private final Class<?> clientIface;
  private final Class<?> databaseIface;
  private final Class<?> collectionIface;
  private final Class<?> findIface;

  private ReflectMongoBackend(ClassLoader loader, String uri) throws Exception {
    this.loader = loader;
    bson = cls("org.bson.conversions.Bson");
    document = cls("org.bson.Document");
    clientIface = cls("com.mongodb.client.MongoClient");
    databaseIface = cls("com.mongodb.client.MongoDatabase");
    collectionIface = cls("com.mongodb.client.MongoCollection");
    findIface = cls("com.mongodb.client.FindIterable");
    client = cls("com.mongodb.client.MongoClients").getMethod("create", String.class).invoke(null, uri);
  }

  public static MongoBackend.Factory factory(ClassLoader loader) {
    return uri -> {
      try {
        return new ReflectMongoBackend(loader, uri);
      } catch (ClassNotFoundException e) {
        throw new AgentException("未找到 MongoDB 驱动类 " + e.getMessage() + "，请检查驱动 jar 目录");
      } catch (InvocationTargetException e) {
        throw unwrap(e);
      }
    };
  }

  private Class<?> cls(String name) throws ClassNotFoundException {
    return Class.forName(name, true, loader);
  }

  private static Exception unwrap(InvocationTargetException e) {
    Throwable c = e.getCause();
    if (c instanceof Exception) return (Exception) c;
    return new AgentException(LineServer.message(c == null ? e : c));
  }

  private static Object call(Class<?> iface, Object target, String name, Class<?>[] types, Object... args)
      throws Exception {
    Method m = iface.getMethod(name, types);
    try {
      return m.invoke(target, args);
    } catch (InvocationTargetException e) {
      throw unwrap(e);
    }
  }

  private Object parse(String json) throws Exception {
    String t = json == null || json.isBlank() ? "{}" : json;
    return call(document, null, "parse", new Class<?>[] {String.class}, t);
  }

  private Object database(String db) throws Exception {
    if (db.isEmpty()) throw new AgentException("请先选择数据库");
    return call(clientIface, client, "getDatabase", new Class<?>[] {String.class}, db);
  }

  private Object collection(String db, String coll) throws Exception {
    return call(databaseIface, database(db), "getCollection", new Class<?>[] {String.class}, coll);
  }

  private static List<String> strings(Object iterable) {
    List<String> out = new ArrayList<>();
    for (Object o : (Iterable<?>) iterable) out.add(String.valueOf(o));
    return out;
  }

  @Override
  public void ping() throws Exception {
    call(databaseIface, database("admin"), "runCommand", new Class<?>[] {bson}, parse("{\"ping\": 1}"));
  }

  @Override
  public List<String> databaseNames() throws Exception {
    return strings(call(clientIface, client, "listDatabaseNames", new Class<?>[0]));
  }

  @Override
  public List<String> collectionNames(String db) throws Exception {
    return strings(call(databaseIface, database(db), "listCollectionNames", new Class<?>[0]));
  }

  @Override
  public List<String> find(String db, String coll, String filter, String projection, String sort, int skip,
                           int limit, int timeoutSec) throws Exception {
    Object it = call(collectionIface, collection(db, coll), "find", new Class<?>[] {bson}, parse(filter));
    if (!projection.isBlank()) it = call(findIface, it, "projection", new Class<?>[] {bson}, parse(projection));
    if (!sort.isBlank()) it = call(findIface, it, "sort", new Class<?>[] {bson}, parse(sort));
    if (skip > 0) it = call(findIface, it, "skip", new Class<?>[] {int.class}, skip);
    if (limit > 0) it = call(findIface, it, "limit", new Class<?>[] {int.class}, limit);
    if (timeoutSec > 0) {
      it = call(findIface, it, "maxTime", new Class<?>[] {long.class, TimeUnit.class}, (long) timeoutSec,
                TimeUnit.SECONDS);
    }
    List<String> out = new ArrayList<>();
    for (Object doc : (Iterable<?>) it) {
      out.add((String) call(document, doc, "toJson", new Class<?>[0]));
    }
    return out;
  }

  @Override
  public long count(String db, String coll, String filter) throws Exception {
    return (Long) call(collectionIface, collection(db, coll), "countDocuments", new Class<?>[] {bson}, parse(filter));
  }

  @Override
  public long estimatedCount(String db, String coll) throws Exception {
    return (Long) call(collectionIface, collection(db, coll), "estimatedDocumentCount", new Class<?>[0]);
  }

  @Override
  public long insert(String db, String coll, List<String> docs) throws Exception {
    Object c = collection(db, coll);
    if (docs.size() == 1) {
      call(collectionIface, c, "insertOne", new Class<?>[] {Object.class}, parse(docs.get(0)));
      return 1;
    }
    List<Object> parsed = new ArrayList<>();
    for (String d : docs) parsed.add(parse(d));
    call(collectionIface, c, "insertMany", new Class<?>[] {List.class}, parsed);
    return parsed.size();
  }

  /** A count of an UpdateResult or DeleteResult, read through the public result class. */
  private long resultCount(Object result, String resultClass, String getter) throws Exception {
    return (Long) call(cls("com.mongodb.client.result." + resultClass), result, getter, new Class<?>[0]);
  }

  @Override
  public long update(String db, String coll, String filter, String update, boolean many) throws Exception {
    Object r = call(collectionIface, collection(db, coll), many ? "updateMany" : "updateOne",
                    new Class<?>[] {bson, bson}, parse(filter), parse(update));
    return resultCount(r, "UpdateResult", "getModifiedCount");
  }

  @Override
  public long replace(String db, String coll, String filter, String doc) throws Exception {
    Object r = call(collectionIface, collection(db, coll), "replaceOne", new Class<?>[] {bson, Object.class},
                    parse(filter), parse(doc));
    return resultCount(r, "UpdateResult", "getModifiedCount");
  }

  @Override
  public long delete(String db, String coll, String filter, boolean many) throws Exception {
    Object r = call(collectionIface, collection(db, coll), many ? "deleteMany" : "deleteOne",
                    new Class<?>[] {bson}, parse(filter));
    return resultCount(r, "DeleteResult", "getDeletedCount");
  }

  @Override
  public void drop(String db, String coll) throws Exception {
    call(collectionIface, collection(db, coll), "drop", new Class<?>[0]);
  }

  @Override
  public void close() {
    try {
      call(clientIface, client, "close", new Class<?>[0]);
    } catch (Exception e) {
      // Closing is best effort.
    }
  }
}

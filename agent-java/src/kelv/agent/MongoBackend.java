package kelv.agent;

import java.util.List;

/**
 * What the MongoDB agent asks of one client connection. Filters, updates,
 * documents, projections and sort orders are the statement's own
 * JSON texts; documents come back as extended JSON (relaxed) texts.
 */
public interface MongoBackend {
  /** Opens a client for a connection string. */
  interface Factory {
    MongoBackend connect(String uri) throws Exception;
  }

  void ping() throws Exception;
  List<String> databaseNames() throws Exception;
  List<String> collectionNames(String db) throws Exception;
  /** At most `limit` documents (0: no limit). Empty texts mean none given. */
  List<String> find(String db, String coll, String filter, String projection, String sort, int skip, int limit,
                    int timeoutSec) throws Exception;
  long count(String db, String coll, String filter) throws Exception;
  long estimatedCount(String db, String coll) throws Exception;
  long insert(String db, String coll, List<String> docs) throws Exception;
  /** The number of documents modified. */
  long update(String db, String coll, String filter, String update, boolean many) throws Exception;
  long replace(String db, String coll, String filter, String doc) throws Exception;
  long delete(String db, String coll, String filter, boolean many) throws Exception;
  void drop(String db, String coll) throws Exception;
  void close();
}

package kelv.agent;

import com.google.gson.JsonElement;
import com.google.gson.JsonObject;
import com.google.gson.JsonParser;
import com.google.gson.stream.JsonWriter;

import java.io.BufferedOutputStream;
import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

/**
 * The agent side of the line protocol: one JSON request per line on standard
 * input ({"id", "op", "args"}), one JSON response per line on standard output
 * ({"id", "ok", "result"} or {"id", "ok": false, "error"}).
 *
 * Requests run concurrently on worker threads and are answered in the order
 * they finish. Standard output carries nothing but responses: System.out is
 * pointed at standard error before any driver code runs, since some drivers
 * print there. The process ends when standard input closes.
 */
public final class LineServer {
  public static final String AGENT_NAME = "kelv-agent-jdbc";
  public static final String VERSION = "1.0.0";
  public static final int PROTOCOL = 1;

  private final Agent<?> agent;
  private final OutputStream out;
  private final ExecutorService workers = Executors.newCachedThreadPool(r -> {
    Thread t = new Thread(r, "kelv-agent-worker");
    t.setDaemon(true);
    return t;
  });

  public LineServer(Agent<?> agent, OutputStream out) {
    this.agent = agent;
    this.out = out;
  }

  /** Serves standard input until it closes, then exits the process. */
  public static void main(Agent<?> agent) {
    OutputStream protocolOut = new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16);
    System.setOut(System.err);
    LineServer server = new LineServer(agent, protocolOut);
    try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8), 1 << 16)) {
      String line;
      while ((line = in.readLine()) != null) server.submit(line);
    } catch (IOException e) {
      // Standard input failed: the back end is gone.
    }
    agent.closeAll();
    System.exit(0);
  }

  /** Parses one request line and runs it on a worker; malformed lines are dropped. */
  public void submit(String line) {
    if (line.isBlank()) return;
    final long id;
    final String op;
    final JsonObject args;
    try {
      JsonObject req = JsonParser.parseString(line).getAsJsonObject();
      id = req.get("id").getAsLong();
      op = req.get("op").getAsString();
      JsonElement a = req.get("args");
      args = a != null && a.isJsonObject() ? a.getAsJsonObject() : new JsonObject();
    } catch (RuntimeException e) {
      System.err.println("kelv-agent: ignored a malformed request line");
      return;
    }
    workers.execute(() -> answer(id, op, args));
  }

  /** Runs one request and writes its response line. */
  public void answer(long id, String op, JsonObject args) {
    byte[] head;
    JsonBytes body = null;
    try {
      Reply reply = "hello".equals(op) ? LineServer::hello : agent.handle(op, new Args(args));
      if (reply instanceof Reply.Raw) {
        // A large encoded result goes out as it is, without another copy.
        head = ("{\"id\":" + id + ",\"ok\":true,\"result\":").getBytes(StandardCharsets.UTF_8);
        body = ((Reply.Raw) reply).json;
      } else {
        head = encode(id, reply, null).getBytes(StandardCharsets.UTF_8);
      }
    } catch (Throwable e) {
      head = encode(id, null, message(e)).getBytes(StandardCharsets.UTF_8);
    }
    synchronized (out) {
      try {
        out.write(head);
        if (body != null) {
          body.writeTo(out);
          out.write('}');
        }
        out.write('\n');
        out.flush();
      } catch (IOException e) {
        System.exit(0);
      }
    }
    if (body != null) body.done();
  }

  private static void hello(JsonWriter w) throws IOException {
    w.beginObject();
    w.name("agent").value(AGENT_NAME);
    w.name("version").value(VERSION);
    w.name("protocol").value(PROTOCOL);
    w.endObject();
  }

  /** The response line for a result (error null) or a failure. */
  public static String encode(long id, Reply reply, String error) {
    TextBuf buf = new TextBuf(256);
    try {
      JsonWriter w = new JsonWriter(buf);
      w.setSerializeNulls(true);
      w.beginObject();
      w.name("id").value(id);
      if (error == null) {
        w.name("ok").value(true);
        w.name("result");
        if (reply == null) w.nullValue(); else reply.write(w);
      } else {
        w.name("ok").value(false);
        w.name("error").value(error);
      }
      w.endObject();
      w.flush();
    } catch (Throwable e) {
      return encode(id, null, message(e));
    }
    return buf.toString();
  }

  /** The readable text of a failure, including the causes a driver wraps. */
  public static String message(Throwable e) {
    if (e instanceof java.lang.reflect.InvocationTargetException && e.getCause() != null) e = e.getCause();
    String m = e.getMessage();
    if (m == null || m.isBlank()) m = e.getClass().getSimpleName();
    return m;
  }
}

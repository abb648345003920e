package kelv.agent;

import com.google.gson.JsonElement;
import com.google.gson.JsonObject;

/** The "args" object of a request, read leniently: a missing key is empty. */
public final class Args {
  private final JsonObject obj;

  public Args(JsonObject obj) {
    this.obj = obj;
  }

  public String str(String key) {
    JsonElement e = obj.get(key);
    if (e == null || e.isJsonNull()) return "";
    return e.isJsonPrimitive() ? e.getAsString() : e.toString();
  }

  public long num(String key, long dflt) {
    JsonElement e = obj.get(key);
    if (e == null || e.isJsonNull()) return dflt;
    try {
      return e.getAsLong();
    } catch (RuntimeException ex) {
      return dflt;
    }
  }

  public boolean bool(String key) {
    JsonElement e = obj.get(key);
    return e != null && e.isJsonPrimitive() && e.getAsJsonPrimitive().isBoolean() && e.getAsBoolean();
  }

  /** The required "handle" argument. */
  public String handle() throws AgentException {
    String h = str("handle");
    if (h.isEmpty()) throw new AgentException("缺少 handle");
    return h;
  }
}

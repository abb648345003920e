package kelv.agent;

import com.google.gson.stream.JsonWriter;

import java.io.IOException;

/** An operation's result, written as one JSON value. */
@FunctionalInterface
public interface Reply {
  void write(JsonWriter w) throws IOException;

  /** A result already encoded as JSON, sent as its bytes are. */
  final class Raw implements Reply {
    public final JsonBytes json;

    Raw(JsonBytes json) {
      this.json = json;
    }

    @Override
    public void write(JsonWriter w) throws IOException {
      w.jsonValue(json.toString());
    }
  }

  static Reply raw(JsonBytes json) {
    return new Raw(json);
  }

  static Reply raw(String json) {
    return new Raw(JsonBytes.of(json));
  }

  /** {"names": [...]} */
  static Reply names(Iterable<String> names) {
    return w -> {
      w.beginObject();
      w.name("names").beginArray();
      for (String n : names) w.value(n);
      w.endArray();
      w.endObject();
    };
  }

  /** {"affectedRows": n} */
  static Reply affected(long n) {
    return w -> {
      w.beginObject();
      w.name("affectedRows").value(n);
      w.endObject();
    };
  }

  /** {"handle": h} */
  static Reply handle(String h) {
    return w -> {
      w.beginObject();
      w.name("handle").value(h);
      w.endObject();
    };
  }

  /** An empty object. */
  static Reply empty() {
    return w -> {
      w.beginObject();
      w.endObject();
    };
  }
}

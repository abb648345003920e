package kelv.agent;

import com.google.gson.stream.JsonWriter;

import java.io.IOException;
import java.math.BigDecimal;
import java.math.BigInteger;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.time.OffsetDateTime;
import java.time.ZoneId;

/**
 * How a store's value is written into a result row: integers beyond
 * ±(2^53−1) as their decimal text, decimals as their digits, non-finite
 * floats as null, bytes as their UTF-8 text or "\x" and lower-case hex,
 * instants as RFC 3339 text in the local zone, anything else as its text.
 */
public final class Cells {
  private static final long MAX_SAFE = 9007199254740991L;
  private static final char[] HEX = "0123456789abcdef".toCharArray();

  private Cells() {}

  private static final ZoneId LOCAL = ZoneId.systemDefault();

  public static void write(JsonWriter w, Object v) throws IOException {
    Object p = plain(v);
    if (p == null) {
      w.nullValue();
    } else if (p instanceof Long) {
      w.value((long) (Long) p);
    } else if (p instanceof Double) {
      w.value((double) (Double) p);
    } else if (p instanceof Boolean) {
      w.value((boolean) (Boolean) p);
    } else {
      w.value((String) p);
    }
  }

  /** The value as null, a safe Long, a finite Double, a Boolean or a String. */
  public static Object plain(Object v) {
    if (v == null) return null;
    if (v instanceof Long || v instanceof Integer || v instanceof Short || v instanceof Byte) {
      long n = ((Number) v).longValue();
      return n > MAX_SAFE || n < -MAX_SAFE ? Long.toString(n) : Long.valueOf(n);
    }
    if (v instanceof BigInteger) {
      BigInteger b = (BigInteger) v;
      return b.abs().compareTo(BigInteger.valueOf(MAX_SAFE)) <= 0 ? Long.valueOf(b.longValue()) : b.toString();
    }
    if (v instanceof BigDecimal) return ((BigDecimal) v).toPlainString();
    if (v instanceof Double || v instanceof Float) {
      double d = ((Number) v).doubleValue();
      return Double.isNaN(d) || Double.isInfinite(d) ? null : Double.valueOf(d);
    }
    if (v instanceof Boolean) return v;
    if (v instanceof byte[]) return bytesText((byte[]) v);
    if (v instanceof java.sql.Timestamp) return instantText(((java.sql.Timestamp) v).toInstant());
    if (v instanceof java.util.Date && !(v instanceof java.sql.Date) && !(v instanceof java.sql.Time)) {
      return instantText(((java.util.Date) v).toInstant());
    }
    if (v instanceof Instant) return instantText((Instant) v);
    if (v instanceof OffsetDateTime) return offsetText((OffsetDateTime) v);
    return v.toString();
  }

  /** Writes a plain value (see plain) as JSON. */
  public static void append(JsonBytes out, Object p) {
    if (p == null) {
      out.nullValue();
    } else if (p instanceof Long) {
      out.value((long) (Long) p);
    } else if (p instanceof Double) {
      out.value((double) (Double) p);
    } else if (p instanceof Boolean) {
      out.value((boolean) (Boolean) p);
    } else {
      out.string((String) p);
    }
  }

  /** Writes a store's value as a result cell: as plain gives it, instants without an interim text. */
  public static void appendCell(JsonBytes out, Object v) {
    OffsetDateTime t = null;
    if (v instanceof java.sql.Timestamp) {
      t = OffsetDateTime.ofInstant(((java.sql.Timestamp) v).toInstant(), LOCAL);
    } else if (v instanceof Instant) {
      t = OffsetDateTime.ofInstant((Instant) v, LOCAL);
    } else if (v instanceof OffsetDateTime) {
      t = (OffsetDateTime) v;
    }
    if (t == null) {
      append(out, plain(v));
      return;
    }
    out.raw('"');
    writeOffset(out, t);
    out.raw('"');
  }

  /** The bytes as text when they are valid UTF-8, else "\x" and hex. */
  public static String bytesText(byte[] b) {
    try {
      return StandardCharsets.UTF_8.newDecoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .decode(ByteBuffer.wrap(b))
          .toString();
    } catch (CharacterCodingException e) {
      StringBuilder sb = new StringBuilder(2 + 2 * b.length).append("\\x");
      for (byte x : b) sb.append(HEX[(x >> 4) & 15]).append(HEX[x & 15]);
      return sb.toString();
    }
  }

  public static String instantText(Instant t) {
    return offsetText(OffsetDateTime.ofInstant(t, LOCAL));
  }

  /** date "T" time, up to nine fraction digits without trailing zeros, "Z" or ±hh:mm. */
  public static String offsetText(OffsetDateTime t) {
    JsonBytes b = new JsonBytes(48);
    writeOffset(b, t);
    return b.toString();
  }

  /** The text of offsetText, written out. */
  public static void writeOffset(JsonBytes out, OffsetDateTime t) {
    int year = t.getYear();
    if (year >= 0 && year < 10000) out.padded(year, 4); else out.value(year);
    out.raw('-').twoDigits(t.getMonthValue()).raw('-').twoDigits(t.getDayOfMonth());
    out.raw('T').twoDigits(t.getHour()).raw(':').twoDigits(t.getMinute()).raw(':').twoDigits(t.getSecond());
    int nano = t.getNano();
    if (nano != 0) {
      int digits = 9;
      while (nano % 10 == 0) {
        nano /= 10;
        digits--;
      }
      out.raw('.').padded(nano, digits);
    }
    int secs = t.getOffset().getTotalSeconds();
    if (secs == 0) {
      out.raw('Z');
    } else {
      int a = Math.abs(secs);
      out.raw(secs < 0 ? '-' : '+').twoDigits(a / 3600).raw(':').twoDigits((a / 60) % 60);
    }
  }
}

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
import java.time.ZoneOffset;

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

  /** Appends a plain value (see plain) as JSON. */
  public static void append(StringBuilder sb, Object p) {
    if (p == null) {
      sb.append("null");
    } else if (p instanceof Long) {
      sb.append((long) (Long) p);
    } else if (p instanceof Double) {
      sb.append((double) (Double) p);
    } else if (p instanceof Boolean) {
      sb.append((boolean) (Boolean) p);
    } else {
      appendString(sb, (String) p);
    }
  }

  /** Appends a whole number, as text beyond ±(2^53−1). */
  public static void appendLong(StringBuilder sb, long n) {
    if (n > MAX_SAFE || n < -MAX_SAFE) sb.append('"').append(n).append('"'); else sb.append(n);
  }

  /** Appends a JSON string literal: quotes, backslashes, control characters, U+2028/U+2029 escaped. */
  public static void appendString(StringBuilder sb, String s) {
    sb.append('"');
    int n = s.length();
    int run = 0;
    for (int i = 0; i < n; i++) {
      char c = s.charAt(i);
      if (c >= 0x20 && c != '"' && c != '\\' && c != '\u2028' && c != '\u2029') continue;
      sb.append(s, run, i);
      switch (c) {
        case '"': sb.append("\\\""); break;
        case '\\': sb.append("\\\\"); break;
        case '\n': sb.append("\\n"); break;
        case '\r': sb.append("\\r"); break;
        case '\t': sb.append("\\t"); break;
        default:
          sb.append("\\u");
          sb.append(HEX[(c >> 12) & 15]).append(HEX[(c >> 8) & 15]).append(HEX[(c >> 4) & 15]).append(HEX[c & 15]);
      }
      run = i + 1;
    }
    sb.append(s, run, n).append('"');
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
    StringBuilder sb = new StringBuilder(40);
    int year = t.getYear();
    if (year >= 0 && year < 10000) pad(sb, year, 4); else sb.append(year);
    sb.append('-');
    pad(sb, t.getMonthValue(), 2);
    sb.append('-');
    pad(sb, t.getDayOfMonth(), 2);
    sb.append('T');
    pad(sb, t.getHour(), 2);
    sb.append(':');
    pad(sb, t.getMinute(), 2);
    sb.append(':');
    pad(sb, t.getSecond(), 2);
    int nano = t.getNano();
    if (nano != 0) {
      StringBuilder f = new StringBuilder();
      pad(f, nano, 9);
      int end = f.length();
      while (end > 0 && f.charAt(end - 1) == '0') end--;
      sb.append('.').append(f, 0, end);
    }
    ZoneOffset off = t.getOffset();
    int secs = off.getTotalSeconds();
    if (secs == 0) {
      sb.append('Z');
    } else {
      sb.append(secs < 0 ? '-' : '+');
      int a = Math.abs(secs);
      pad(sb, a / 3600, 2);
      sb.append(':');
      pad(sb, (a / 60) % 60, 2);
    }
    return sb.toString();
  }

  private static void pad(StringBuilder sb, int v, int width) {
    String s = Integer.toString(v);
    for (int i = s.length(); i < width; i++) sb.append('0');
    sb.append(s);
  }
}

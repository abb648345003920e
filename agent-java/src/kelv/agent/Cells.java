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

  public static void write(JsonWriter w, Object v) throws IOException {
    if (v == null) {
      w.nullValue();
    } else if (v instanceof Long || v instanceof Integer || v instanceof Short || v instanceof Byte) {
      long n = ((Number) v).longValue();
      if (n > MAX_SAFE || n < -MAX_SAFE) w.value(Long.toString(n)); else w.value(n);
    } else if (v instanceof BigInteger) {
      BigInteger b = (BigInteger) v;
      if (b.abs().compareTo(BigInteger.valueOf(MAX_SAFE)) <= 0) w.value(b.longValue()); else w.value(b.toString());
    } else if (v instanceof BigDecimal) {
      w.value(((BigDecimal) v).toPlainString());
    } else if (v instanceof Double || v instanceof Float) {
      double d = ((Number) v).doubleValue();
      if (Double.isNaN(d) || Double.isInfinite(d)) w.nullValue(); else w.value(d);
    } else if (v instanceof Boolean) {
      w.value((Boolean) v);
    } else if (v instanceof byte[]) {
      w.value(bytesText((byte[]) v));
    } else if (v instanceof java.sql.Timestamp) {
      w.value(instantText(((java.sql.Timestamp) v).toInstant()));
    } else if (v instanceof java.util.Date && !(v instanceof java.sql.Date) && !(v instanceof java.sql.Time)) {
      w.value(instantText(((java.util.Date) v).toInstant()));
    } else if (v instanceof Instant) {
      w.value(instantText((Instant) v));
    } else if (v instanceof OffsetDateTime) {
      w.value(offsetText((OffsetDateTime) v));
    } else {
      w.value(v.toString());
    }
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
    return offsetText(OffsetDateTime.ofInstant(t, ZoneId.systemDefault()));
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

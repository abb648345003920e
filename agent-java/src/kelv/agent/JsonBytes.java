package kelv.agent;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * JSON text written straight into UTF-8 bytes: a growing byte array that
 * large results are written into value by value and sent from as they are.
 *
 * Strings are escaped as every reply escapes them: quotes, backslashes and
 * control characters, and U+2028/U+2029; a lone surrogate becomes "?", as
 * the UTF-8 encoder writes it.
 */
public final class JsonBytes {
  private static final long MAX_SAFE = 9007199254740991L;
  private static final byte[] HEX = "0123456789abcdef".getBytes(StandardCharsets.US_ASCII);
  private static final byte[] NULL = {'n', 'u', 'l', 'l'};
  /** A buffer this large is not kept for the next reply of its thread. */
  private static final int KEEP_LIMIT = 16 << 20;
  private static final ThreadLocal<JsonBytes> KEPT = new ThreadLocal<>();
  /** Chars of a string escaped at a time: a long text needs no buffer of its whole size. */
  public static final int SLICE = 8192;

  private byte[] buf;
  private int len;
  private char[] chars = new char[64];  // a slice of the string being written, after a held char

  public JsonBytes(int capacity) {
    buf = new byte[Math.max(capacity, 16)];
  }

  /** The UTF-8 bytes of JSON text already written. */
  public static JsonBytes of(String json) {
    JsonBytes b = new JsonBytes(0);
    b.buf = json.getBytes(StandardCharsets.UTF_8);
    b.len = b.buf.length;
    return b;
  }

  /**
   * An empty buffer for one reply of the calling thread, the one its last
   * reply used when that was not too large. A worker writes a reply before it
   * takes the next request, so the buffer is free again by then.
   */
  public static JsonBytes forReply() {
    JsonBytes b = KEPT.get();
    if (b == null) {
      b = new JsonBytes(1 << 16);
      KEPT.set(b);
    }
    b.len = 0;
    return b;
  }

  /** Gives up the thread's buffer when it grew too large to keep. */
  public void done() {
    if (buf.length > KEEP_LIMIT && KEPT.get() == this) KEPT.remove();
  }

  public void writeTo(OutputStream out) throws IOException {
    out.write(buf, 0, len);
  }

  /** A copy of the bytes written. */
  public byte[] toBytes() {
    return Arrays.copyOf(buf, len);
  }

  @Override
  public String toString() {
    return new String(buf, 0, len, StandardCharsets.UTF_8);
  }

  private void room(int n) {
    if (buf.length - len < n) buf = Arrays.copyOf(buf, Math.max(buf.length * 2, len + n));
  }

  /** One ASCII character, as it is. */
  public JsonBytes raw(char c) {
    room(1);
    buf[len++] = (byte) c;
    return this;
  }

  /** Text of ASCII characters only (numbers, literals, prepared JSON), as it is. */
  public JsonBytes ascii(String s) {
    int n = s.length();
    room(n);
    for (int i = 0; i < n; i++) buf[len + i] = (byte) s.charAt(i);
    len += n;
    return this;
  }

  /** Bytes already encoded, as they are. */
  public JsonBytes raw(byte[] b) {
    room(b.length);
    System.arraycopy(b, 0, buf, len, b.length);
    len += b.length;
    return this;
  }

  public JsonBytes nullValue() {
    return raw(NULL);
  }

  public JsonBytes value(boolean b) {
    return ascii(b ? "true" : "false");
  }

  /** A double as Java writes it; callers write non-finite ones as null. */
  public JsonBytes value(double d) {
    return ascii(Double.toString(d));
  }

  /** A whole number as its digits. */
  public JsonBytes value(long v) {
    if (v == Long.MIN_VALUE) return ascii("-9223372036854775808");
    room(20);
    if (v < 0) {
      buf[len++] = '-';
      v = -v;
    }
    int digits = 1;
    for (long x = v; x >= 10; x /= 10) digits++;
    int p = len + digits;
    while (v >= Integer.MAX_VALUE) {
      long q = v / 10;
      buf[--p] = (byte) ('0' + (int) (v - q * 10));
      v = q;
    }
    for (int i = (int) v; ; ) {
      int q = i / 10;
      buf[--p] = (byte) ('0' + (i - q * 10));
      if (q == 0) break;
      i = q;
    }
    len += digits;
    return this;
  }

  /** A whole number, as its quoted digits beyond ±(2^53−1). */
  public JsonBytes safeLong(long v) {
    if (v > MAX_SAFE || v < -MAX_SAFE) return raw('"').value(v).raw('"');
    return value(v);
  }

  /** A number from 0 to 99 in two digits. */
  public JsonBytes twoDigits(int v) {
    room(2);
    buf[len] = (byte) ('0' + v / 10);
    buf[len + 1] = (byte) ('0' + v % 10);
    len += 2;
    return this;
  }

  /** A non-negative number in at least `width` digits, zeros in front. */
  public JsonBytes padded(int v, int width) {
    int digits = 1;
    for (int x = v; x >= 10; x /= 10) digits++;
    room(Math.max(digits, width));
    for (int i = digits; i < width; i++) buf[len++] = '0';
    for (int i = len + digits - 1; i >= len; i--) {
      buf[i] = (byte) ('0' + v % 10);
      v /= 10;
    }
    len += digits;
    return this;
  }

  /** A JSON string literal. */
  public JsonBytes string(String s) {
    int n = s.length();
    room(2);
    buf[len++] = '"';
    int need = Math.min(n, SLICE) + 1;
    if (chars.length < need) chars = new char[Math.min(Math.max(need, chars.length * 2), SLICE + 1)];
    char[] cs = chars;
    int held = 0;  // 1 while cs[0] holds the high surrogate that ended the last slice
    for (int next = 0; next < n; ) {
      int take = Math.min(SLICE, n - next);
      s.getChars(next, next + take, cs, held);
      next += take;
      int m = held + take;
      // A high surrogate ending a slice waits for the next one, where its low half may be.
      held = next < n && Character.isHighSurrogate(cs[m - 1]) ? 1 : 0;
      escape(cs, m - held);
      if (held == 1) cs[0] = cs[m - 1];
    }
    room(1);
    buf[len++] = '"';
    return this;
  }

  /** The first n chars of cs, escaped; a high surrogate at n - 1 has no low half. */
  private void escape(char[] cs, int n) {
    // Every char takes at most six bytes (a \\u escape); a pair takes four.
    room(n * 6);
    byte[] b = buf;
    int p = len;
    for (int i = 0; i < n; i++) {
      char c = cs[i];
      if (c < 0x80) {
        if (c >= 0x20 && c != '"' && c != '\\') {
          b[p++] = (byte) c;
          continue;
        }
        b[p++] = '\\';
        switch (c) {
          case '"': b[p++] = '"'; break;
          case '\\': b[p++] = '\\'; break;
          case '\n': b[p++] = 'n'; break;
          case '\r': b[p++] = 'r'; break;
          case '\t': b[p++] = 't'; break;
          default:
            b[p++] = 'u';
            b[p++] = '0';
            b[p++] = '0';
            b[p++] = HEX[c >> 4];
            b[p++] = HEX[c & 15];
        }
      } else if (c < 0x800) {
        b[p++] = (byte) (0xC0 | (c >> 6));
        b[p++] = (byte) (0x80 | (c & 0x3F));
      } else if (c == '\u2028' || c == '\u2029') {
        b[p++] = '\\';
        b[p++] = 'u';
        b[p++] = '2';
        b[p++] = '0';
        b[p++] = '2';
        b[p++] = c == '\u2028' ? (byte) '8' : (byte) '9';
      } else if (Character.isSurrogate(c)) {
        if (Character.isHighSurrogate(c) && i + 1 < n && Character.isLowSurrogate(cs[i + 1])) {
          int cp = Character.toCodePoint(c, cs[++i]);
          b[p++] = (byte) (0xF0 | (cp >> 18));
          b[p++] = (byte) (0x80 | ((cp >> 12) & 0x3F));
          b[p++] = (byte) (0x80 | ((cp >> 6) & 0x3F));
          b[p++] = (byte) (0x80 | (cp & 0x3F));
        } else {
          b[p++] = '?';
        }
      } else {
        b[p++] = (byte) (0xE0 | (c >> 12));
        b[p++] = (byte) (0x80 | ((c >> 6) & 0x3F));
        b[p++] = (byte) (0x80 | (c & 0x3F));
      }
    }
    len = p;
  }
}

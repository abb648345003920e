import java.nio.charset.StandardCharsets;
import java.time.OffsetDateTime;
import java.time.ZoneOffset;

import kelv.agent.Cells;
import kelv.agent.JsonBytes;

/**
 * Result cells written straight into UTF-8 bytes: string escapes and
 * characters outside ASCII, whole numbers at the safe-integer limit and at
 * the ends of long, and instants. Exits with status 1 when a case fails.
 */
public final class JsonBytesTest {
  private static int failures = 0;

  private static void check(String name, String got, String want) {
    if (!got.equals(want)) {
      failures++;
      System.err.println("FAIL " + name + "\n  got:  " + got + "\n  want: " + want);
    }
  }

  private static void checkBytes(String name, byte[] got, byte[] want) {
    int i = 0;
    while (i < got.length && i < want.length && got[i] == want[i]) i++;
    if (i < got.length || i < want.length) {
      failures++;
      System.err.println("FAIL " + name + ": " + got.length + " bytes, want " + want.length + ", first difference at " + i);
    }
  }

  /** The literal written char by char, its UTF-8 left to the standard encoder (a lone surrogate is "?"). */
  private static byte[] reference(String s) {
    StringBuilder sb = new StringBuilder("\"");
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c == '"' || c == '\\') sb.append('\\').append(c);
      else if (c == '\n') sb.append("\\n");
      else if (c == '\r') sb.append("\\r");
      else if (c == '\t') sb.append("\\t");
      else if (c < 0x20 || c == '\u2028' || c == '\u2029') sb.append(String.format("\\u%04x", (int) c));
      else sb.append(c);
    }
    return sb.append('"').toString().getBytes(StandardCharsets.UTF_8);
  }

  /** Strings longer than one slice, with what ends a slice chosen to break a careless cut. */
  private static void longStrings() {
    int slice = JsonBytes.SLICE;
    String[][] pieces = {
        {"a surrogate pair", "\ud83d\ude00"},
        {"a lone high surrogate", "\ud83dx"},
        {"a lone high surrogate before a pair", "\ud83d\ud83d\ude00"},
        {"a lone low surrogate", "\ude00"},
        {"a newline", "\n"},
        {"a control as \\u", "\u0001"},
        {"a line separator", "\u2028"},
        {"a quote", "\""},
    };
    for (String[] piece : pieces) {
      for (int boundary : new int[] {slice, 2 * slice}) {
        for (int at = boundary - 2; at <= boundary + 1; at++) {
          StringBuilder sb = new StringBuilder();
          while (sb.length() < at) sb.append(sb.length() % 3 == 0 ? 'é' : 'a');
          sb.append(piece[1]);
          while (sb.length() < 2 * slice + 10) sb.append('b');
          String s = sb.toString();
          checkBytes("long string: " + piece[0] + " at " + at, new JsonBytes(1).string(s).toBytes(), reference(s));
        }
      }
    }

    String[][] whole = {
        {"high surrogates only", "\ud83d".repeat(3 * slice + 1)},
        {"pairs cut at every slice end", "x" + "\ud83d\ude00".repeat(2 * slice)},
        {"pairs ending every slice", "\ud83d\ude00".repeat(2 * slice) + "x"},
        {"controls only (six bytes each)", "\u0001".repeat(3 * slice + 3)},
        {"three-byte characters only", "上".repeat(3 * slice + 3)},
        {"exactly one slice ending in a high surrogate", "a".repeat(slice - 1) + "\ud83d"},
    };
    for (String[] w : whole) checkBytes("long string: " + w[0], new JsonBytes(1).string(w[1]).toBytes(), reference(w[1]));

    // Written after other text, into a buffer that already holds bytes, and reused for a second string.
    String s = "\u2029".repeat(slice) + "\ud83d\ude00" + "y".repeat(slice);
    byte[] lit = reference(s);
    byte[] want = new byte[2 * lit.length + 3];
    want[0] = '[';
    System.arraycopy(lit, 0, want, 1, lit.length);
    want[1 + lit.length] = ',';
    System.arraycopy(lit, 0, want, 2 + lit.length, lit.length);
    want[want.length - 1] = ']';
    checkBytes("long strings after other text", new JsonBytes(1).raw('[').string(s).raw(',').string(s).raw(']').toBytes(), want);
  }

  private static String utf8(JsonBytes b) {
    return new String(b.toBytes(), StandardCharsets.UTF_8);
  }

  public static void main(String[] argv) {
    String[][] strings = {
        {"plain", "name-1", "\"name-1\""},
        {"quote, backslash, slash", "a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"named controls", "l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
        {"other controls as \\u", "\u0000\u0008\u000c\u001f\u007f", "\"\\u0000\\u0008\\u000c\\u001f\u007f\""},
        {"two- and three-byte characters", "é上海", "\"é上海\""},
        {"line and paragraph separators", "a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
        {"a surrogate pair", "x\ud83d\ude00y", "\"x\ud83d\ude00y\""},
        {"lone surrogates", "\ud83dx\ude00", "\"?x?\""},
        {"a high surrogate at the end", "x\ud83d", "\"x?\""},
        {"empty", "", "\"\""},
    };
    for (String[] c : strings) {
      check("string: " + c[0], utf8(new JsonBytes(1).string(c[1])), c[2]);
      checkBytes("reference encoder: " + c[0], reference(c[1]), c[2].getBytes(StandardCharsets.UTF_8));
    }
    check("string: bytes of a four-byte character",
          java.util.Arrays.toString(new JsonBytes(1).string("\ud83d\ude00").toBytes()), "[34, -16, -97, -104, -128, 34]");

    long[][] longs = {{0}, {-7}, {9007199254740991L}, {-9007199254740991L}, {9007199254740992L}, {-9007199254740992L},
                      {Long.MAX_VALUE}, {Long.MIN_VALUE}};
    String[] want = {"0", "-7", "9007199254740991", "-9007199254740991", "\"9007199254740992\"", "\"-9007199254740992\"",
                     "\"9223372036854775807\"", "\"-9223372036854775808\""};
    for (int i = 0; i < longs.length; i++) check("safeLong " + longs[i][0], utf8(new JsonBytes(1).safeLong(longs[i][0])), want[i]);

    Object[][] times = {
        {OffsetDateTime.of(2024, 1, 2, 3, 4, 5, 0, ZoneOffset.UTC), "2024-01-02T03:04:05Z"},
        {OffsetDateTime.of(2024, 12, 31, 23, 59, 59, 120000000, ZoneOffset.ofHoursMinutes(5, 30)), "2024-12-31T23:59:59.12+05:30"},
        {OffsetDateTime.of(7, 3, 9, 0, 0, 0, 1, ZoneOffset.ofHours(-8)), "0007-03-09T00:00:00.000000001-08:00"},
        {OffsetDateTime.of(12345, 6, 7, 8, 9, 10, 999999999, ZoneOffset.UTC), "12345-06-07T08:09:10.999999999Z"},
        {OffsetDateTime.of(-44, 3, 15, 12, 0, 0, 0, ZoneOffset.UTC), "-44-03-15T12:00:00Z"},
    };
    for (Object[] t : times) {
      OffsetDateTime odt = (OffsetDateTime) t[0];
      check("offsetText " + t[1], Cells.offsetText(odt), (String) t[1]);
      JsonBytes cell = new JsonBytes(1);
      Cells.appendCell(cell, odt);
      check("appendCell " + t[1], utf8(cell), "\"" + t[1] + "\"");
    }

    longStrings();

    JsonBytes reused = JsonBytes.forReply();
    reused.ascii("left over");
    check("a thread's reply buffer starts empty", utf8(JsonBytes.forReply()), "");

    if (failures > 0) {
      System.err.println(failures + " case(s) failed");
      System.exit(1);
    }
    System.out.println("JsonBytesTest: all cases passed");
  }
}

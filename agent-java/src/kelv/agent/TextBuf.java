package kelv.agent;

import java.io.Writer;

/** A Writer over a StringBuilder without the locking of StringWriter (one thread writes a reply). */
public final class TextBuf extends Writer {
  private final StringBuilder sb;

  public TextBuf(int capacity) {
    sb = new StringBuilder(capacity);
  }

  @Override
  public void write(int c) {
    sb.append((char) c);
  }

  @Override
  public void write(char[] cbuf, int off, int len) {
    sb.append(cbuf, off, len);
  }

  @Override
  public void write(String str, int off, int len) {
    sb.append(str, off, off + len);
  }

  @Override
  public Writer append(CharSequence csq) {
    sb.append(csq);
    return this;
  }

  @Override
  public void flush() {}

  @Override
  public void close() {}

  @Override
  public String toString() {
    return sb.toString();
  }
}

package kelv.agent;

import java.io.File;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** The driver jar directory named on the command line ("--jars DIR"). */
public final class Jars {
  private Jars() {}

  /** The directory after "--jars", or "" when none is given. */
  public static String dir(String[] args) {
    for (int i = 0; i + 1 < args.length; i++) {
      if ("--jars".equals(args[i])) return args[i + 1];
    }
    return "";
  }

  /** The *.jar files of the directory in name order (none when it is missing). */
  public static List<File> list(String dir) {
    List<File> out = new ArrayList<>();
    if (dir.isEmpty()) return out;
    File[] files = new File(dir).listFiles((d, name) -> name.toLowerCase().endsWith(".jar"));
    if (files == null) return out;
    Arrays.sort(files, (a, b) -> a.getName().compareTo(b.getName()));
    for (File f : files) {
      if (f.isFile()) out.add(f);
    }
    return out;
  }

  /** A class loader over the directory's jars, delegating to the agent's own. */
  public static ClassLoader loader(String dir) {
    List<File> jars = list(dir);
    if (jars.isEmpty()) return Jars.class.getClassLoader();
    List<URL> urls = new ArrayList<>();
    for (File f : jars) {
      try {
        urls.add(f.toURI().toURL());
      } catch (MalformedURLException e) {
        System.err.println("kelv-agent: skipped jar " + f + ": " + e.getMessage());
      }
    }
    return new URLClassLoader(urls.toArray(new URL[0]), Jars.class.getClassLoader());
  }
}

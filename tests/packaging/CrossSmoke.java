// SPDX-License-Identifier: Apache-2.0
import com.quendo.jni.JniFilePathImpl;
import com.quendo.jni.NativeLoader;
import java.nio.charset.StandardCharsets;

/**
 * The same program on every CPU the jar carries: run as a single source file with only the jar
 * of several platforms on the class path. Arguments: PLAIN-PORT TLS-PORT FILE. It fetches FILE
 * from a plain HTTP peer (busybox httpd) and from openssl s_server over TLS, compares both with
 * the file read through the natives, and prints the file's CRC-64 as the natives compute it
 * ("crc64 HEX"), which the caller compares across CPUs. Exit status 0 only when all agree.
 */
public class CrossSmoke {
  public static void main(String[] args) throws Exception {
    int plainPort = Integer.parseInt(args[0]);
    int tlsPort = Integer.parseInt(args[1]);
    String file = args[2];
    byte[] local = TlsFileProbe.readFile(file);
    String name = file.substring(file.lastIndexOf('/') + 1);
    check(TlsFileProbe.fetch(plainPort, name, false), local, "plain");
    check(TlsFileProbe.fetch(tlsPort, name, true), local, "TLS");
    byte[] path = file.getBytes(StandardCharsets.UTF_8);
    long crc = new JniFilePathImpl().nativeCrc64(path, path.length);
    for (String origin : NativeLoader.loadedFrom()) {
      System.out.println("loaded " + origin);
    }
    System.out.println("os.arch " + System.getProperty("os.arch"));
    System.out.printf("crc64 %016x%n", crc);
  }

  private static void check(byte[] body, byte[] local, String how) {
    if (!java.util.Arrays.equals(body, local)) {
      System.out.println("FAIL the file over " + how + " differs from the file on disk");
      System.exit(1);
    }
    System.out.println("match " + how + " " + body.length + " bytes");
  }
}

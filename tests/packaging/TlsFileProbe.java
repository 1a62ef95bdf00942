// SPDX-License-Identifier: Apache-2.0
import com.quendo.jni.JniFileStream;
import com.quendo.jni.JniSocketImpl;
import com.quendo.jni.NativeLoader;
import com.quendo.vfs.OpenSSLClientFactory;
import com.quendo.vfs.OpenSSLFactory;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * A Java program as a user of the shipped jar writes it, run as a single source file with only
 * that jar on the class path. Arguments: PORT FILE. It reads FILE through the file natives, then
 * asks `openssl s_server -WWW` on 127.0.0.1:PORT for the same file over TLS (the server's
 * certificate must be trusted through SSL_CERT_FILE) and compares. It prints where each library
 * came from ("loaded ...") and "match" when both copies agree; the exit status is 0 only then.
 */
public class TlsFileProbe {
  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    byte[] local = readFile(args[1]);

    String name = args[1].substring(args[1].lastIndexOf('/') + 1);
    byte[] body = fetch(port, name, true);

    for (String origin : NativeLoader.loadedFrom()) {
      System.out.println("loaded " + origin);
    }
    System.out.println("received " + body.length + " bytes over TLS for a file of " + local.length + " bytes");
    if (!Arrays.equals(local, body)) {
      fail("the file over TLS differs from the file on disk");
    }
    System.out.println("match");
  }

  /**
   * The body of GET /name from the HTTP peer on 127.0.0.1:port, over TLS when tls is set,
   * through the socket natives.
   */
  static byte[] fetch(int port, String name, boolean tls) {
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    if (tls) {
      OpenSSLFactory.initSystemNative();
    }
    if (!s.nativeConnect(c, "127.0.0.1", port)) {
      fail("no connection to 127.0.0.1:" + port);
    }
    if (tls && OpenSSLClientFactory.openClient(c, "localhost", null) != c) {
      fail("TLS handshake failed");
    }
    byte[] get = ("GET /" + name + " HTTP/1.0\r\n\r\n").getBytes(StandardCharsets.US_ASCII);
    if (s.writeNative(c, get, 0, get.length) != get.length) {
      fail("request not sent");
    }
    ByteArrayOutputStream wire = new ByteArrayOutputStream();
    byte[] buf = new byte[16384];
    for (int i = 0; i < 10000; i++) {
      int n = s.readNative(c, buf, 0, buf.length, 10000);
      if (n <= 0) {
        break;
      }
      wire.write(buf, 0, n);
    }
    s.nativeClose(c);
    s.nativeFree(c);
    byte[] all = wire.toByteArray();
    int body = indexOf(all, "\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
    if (body < 0) {
      fail("no HTTP reply from 127.0.0.1:" + port + " (" + all.length + " bytes)");
    }
    return Arrays.copyOfRange(all, body + 4, all.length);
  }

  static byte[] readFile(String path) {
    JniFileStream f = new JniFileStream();
    byte[] name = path.getBytes(StandardCharsets.UTF_8);
    int fd = f.nativeOpenRead(name, name.length);
    if (fd < 0) {
      fail("cannot open " + path);
    }
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buf = new byte[65536];
    for (int n; (n = f.nativeRead(fd, buf, 0, buf.length)) > 0; ) {
      out.write(buf, 0, n);
    }
    f.nativeClose(fd);
    return out.toByteArray();
  }

  private static int indexOf(byte[] hay, byte[] needle) {
    for (int i = 0; i + needle.length <= hay.length; i++) {
      if (Arrays.equals(hay, i, i + needle.length, needle, 0, needle.length)) {
        return i;
      }
    }
    return -1;
  }

  static void fail(String why) {
    System.out.println("FAIL " + why);
    System.exit(1);
  }
}

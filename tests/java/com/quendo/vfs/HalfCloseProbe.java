// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.jni.JniSocketImpl;
import java.nio.charset.StandardCharsets;

/**
 * Runs in a JVM of its own whose trust store (SSL_CERT_FILE) is the test root: connects to
 * 127.0.0.1:port, opens TLS, sends "ping\n", closes its sending side and reads until the stream
 * ends, printing "data=..." for what came and "end=<code>" for the read that ended it.
 * Argument: port.
 */
public final class HalfCloseProbe {
  private HalfCloseProbe() {}

  public static void main(String[] args) {
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    OpenSSLFactory.initSystemNative();
    if (!s.nativeConnect(c, "127.0.0.1", Integer.parseInt(args[0]))
        || OpenSSLClientFactory.openClient(c, "localhost", null) != c) {
      System.out.println("open=false");
      return;
    }
    byte[] ping = "ping\n".getBytes(StandardCharsets.US_ASCII);
    System.out.println("wrote=" + s.writeNative(c, ping, 0, ping.length));
    s.nativeCloseWrite(c);
    byte[] buf = new byte[256];
    StringBuilder data = new StringBuilder();
    int n;
    for (int i = 0; (n = s.readNative(c, buf, 0, buf.length, 5000)) > 0 && i < 1000; i++) {
      data.append(new String(buf, 0, n, StandardCharsets.US_ASCII));
    }
    System.out.println("data=" + data.toString().trim());
    System.out.println("end=" + n);
    s.nativeClose(c);
    s.nativeFree(c);
  }
}

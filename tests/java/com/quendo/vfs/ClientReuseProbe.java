// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.jni.JniSocketImpl;
import java.nio.charset.StandardCharsets;

/**
 * Runs in a JVM of its own whose trust store (SSL_CERT_FILE) is the test root: connects one record
 * to an `s_server -rev` at 127.0.0.1:port again and again, opening TLS each time, and prints one
 * line per round: "round=N reply=... end=...". The round's connection ends by our close, or by the
 * server's close-notify after "CLOSE" (argument "ours" or "peer"). Arguments: port, rounds, how.
 */
public final class ClientReuseProbe {
  private ClientReuseProbe() {}

  public static void main(String[] args) {
    int port = Integer.parseInt(args[0]);
    int rounds = Integer.parseInt(args[1]);
    boolean peerCloses = args[2].equals("peer");
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    OpenSSLFactory.initSystemNative();
    byte[] buf = new byte[256];
    for (int round = 0; round < rounds; round++) {
      if (!s.nativeConnect(c, "127.0.0.1", port)) {
        System.out.println("round=" + round + " connect=false");
        break;
      }
      if (OpenSSLClientFactory.openClient(c, "localhost", null) != c) {
        System.out.println("round=" + round + " open=false");
        break;
      }
      byte[] ping = ("ping" + round + "\n").getBytes(StandardCharsets.US_ASCII);
      s.writeNative(c, ping, 0, ping.length);
      int n = s.readNative(c, buf, 0, buf.length, 10000);
      String reply = n > 0 ? new String(buf, 0, n, StandardCharsets.US_ASCII).trim() : String.valueOf(n);
      String end = "closed";
      if (peerCloses) {
        byte[] close = "CLOSE\n".getBytes(StandardCharsets.US_ASCII);
        s.writeNative(c, close, 0, close.length);
        // The reply to CLOSE, if any, then the server's close-notify.
        int r;
        int reads = 0;
        while ((r = s.readNative(c, buf, 0, buf.length, 10000)) > 0 && reads++ < 10) {
          // the server's last words
        }
        end = "read" + r;
      }
      s.nativeClose(c);
      System.out.println("round=" + round + " reply=" + reply + " end=" + end);
      System.out.flush();
    }
    s.nativeFree(c);
  }
}

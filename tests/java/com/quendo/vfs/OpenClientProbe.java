// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.jni.JniSocketImpl;
import java.nio.charset.StandardCharsets;

/**
 * Runs in a JVM of its own whose trust store (SSL_CERT_FILE) is the test root: connects to
 * 127.0.0.1:port, opens TLS with a server name and protocol list, sends "ping\n" and prints what
 * it learned, one "key=value" per line. Arguments: port, server name, protocols (comma list or "-").
 */
public final class OpenClientProbe {
  private OpenClientProbe() {}

  public static void main(String[] args) {
    JniSocketImpl s = new JniSocketImpl();
    long c = s.nativeAllocate();
    String protos = args[2].equals("-") ? null : OpenSSLFactory.wireProtocols(args[2].split(","));
    OpenSSLFactory.initSystemNative();
    if (!s.nativeConnect(c, "127.0.0.1", Integer.parseInt(args[0]))) {
      System.out.println("connect=false");
      return;
    }
    boolean open = OpenSSLClientFactory.openClient(c, args[1], protos) == c;
    System.out.println("open=" + open);
    System.out.println("secure=" + s.isSecure(c));
    if (open) {
      System.out.println("cipher=" + s.getCipher(c));
      System.out.println("protocol=" + s.getInfoString(c, "negotiated-protocol"));
      byte[] ping = "ping\n".getBytes(StandardCharsets.US_ASCII);
      System.out.println("wrote=" + s.writeNative(c, ping, 0, ping.length));
      System.out.flush();
      byte[] buf = new byte[64];
      int n = s.readNative(c, buf, 0, buf.length, 10000);
      System.out.println("read=" + (n > 0 ? new String(buf, 0, n, StandardCharsets.US_ASCII).trim() : n));
    }
    s.nativeClose(c);
    s.nativeFree(c);
  }
}

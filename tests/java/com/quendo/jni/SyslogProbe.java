// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import java.io.ByteArrayOutputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;

/**
 * Run by SyslogTest in a JVM of its own whose /dev is private: listens at
 * /dev/log as a stream-socket log daemon (the C library falls back to a
 * stream when the log socket is one), logs the messages named by the
 * arguments (priority:hex-text, or "null"), and prints each record received,
 * NUL-terminated on the wire, as one hex line.
 */
public final class SyslogProbe {
  public static void main(String[] args) throws Exception {
    ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
    server.bind(UnixDomainSocketAddress.of("/dev/log"));
    Syslog.nativeOpenSyslog();
    int expected = 0;
    for (String a : args) {
      if (a.equals("null")) {
        Syslog.nativeSyslog(6, null);
        continue;
      }
      int colon = a.indexOf(':');
      String text = new String(HexFormat.of().parseHex(a.substring(colon + 1)), StandardCharsets.UTF_8);
      Syslog.nativeSyslog(Integer.parseInt(a.substring(0, colon)), text);
      expected++;
    }
    server.configureBlocking(false);
    Selector selector = Selector.open();
    server.register(selector, SelectionKey.OP_ACCEPT);
    ByteArrayOutputStream wire = new ByteArrayOutputStream();
    List<SocketChannel> clients = new ArrayList<>();
    long deadline = System.nanoTime() + 10_000_000_000L;
    ByteBuffer buf = ByteBuffer.allocate(65536);
    while (count(wire.toByteArray()) < expected && System.nanoTime() < deadline) {
      selector.select(200);
      for (SelectionKey k : selector.selectedKeys()) {
        if (k.isAcceptable()) {
          SocketChannel c = server.accept();
          if (c != null) {
            c.configureBlocking(false);
            c.register(selector, SelectionKey.OP_READ);
            clients.add(c);
          }
        } else if (k.isReadable()) {
          buf.clear();
          if (((SocketChannel) k.channel()).read(buf) < 0) k.cancel();
          wire.write(buf.array(), 0, buf.position());
        }
      }
      selector.selectedKeys().clear();
    }
    byte[] all = wire.toByteArray();
    int start = 0;
    for (int i = 0; i < all.length; i++) {
      if (all[i] == 0) {
        System.out.println(HexFormat.of().formatHex(all, start, i));
        start = i + 1;
      }
    }
    System.out.flush();
  }

  private static int count(byte[] b) {
    int n = 0;
    for (byte x : b) if (x == 0) n++;
    return n;
  }
}

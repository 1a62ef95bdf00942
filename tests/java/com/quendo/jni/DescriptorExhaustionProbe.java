// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import java.io.FileInputStream;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Run in a JVM of its own under a small descriptor limit: uses up every
 * descriptor, checks that each native that needs one fails cleanly (a result
 * code, or a Java exception, never a crash or a hang), then frees them and
 * checks that the same calls work again. Prints one line per failed check and
 * exits with their count.
 */
public final class DescriptorExhaustionProbe {
  private static int failures;
  private static final JniServerSocketImpl SERVER = new JniServerSocketImpl();

  private static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.out.println("FAILED: " + what);
    }
  }

  /** Runs `call`; a Java exception counts as a clean failure. */
  private interface Call {
    boolean run() throws Exception;
  }

  private static boolean worked(Call call) {
    try {
      return call.run();
    } catch (Exception e) {
      return false;
    }
  }

  /** A new manager's first select times out normally (0), then it is released. */
  private static boolean managerSelects(SelectManagerJni sm) {
    long m = sm.createNative();
    if (m == 0) return false;
    sm.initNative(m);
    int r = sm.selectNative(m, 10, new long[4]);
    sm.closeNative(m);
    sm.freeNative(m);
    return r == 0;
  }

  public static void main(String[] args) throws Exception {
    Path file = Files.createTempFile("exhaust", ".txt");
    Files.write(file, "some bytes".getBytes(StandardCharsets.UTF_8));
    byte[] name = file.toString().getBytes(StandardCharsets.UTF_8);
    JniSocketImpl sock = new JniSocketImpl();
    JniFileStream stream = new JniFileStream();
    JniFilePathImpl paths = new JniFilePathImpl();
    SelectManagerJni sm = new SelectManagerJni();
    long listener = SERVER.bindPort("127.0.0.1", 0);
    SERVER.nativeListen(listener, 16);
    int port = SERVER.getLocalPort(listener);
    long conn = sock.nativeAllocate();
    long crc = paths.nativeCrc64(name, name.length);
    // Connections waiting in the backlog while no descriptor is left.
    List<SocketChannel> peers = new ArrayList<>();
    for (int i = 0; i < 2; i++) peers.add(SocketChannel.open(new InetSocketAddress("127.0.0.1", port)));
    // A listener accepted from without waiting, with one connection queued.
    long quick = SERVER.bindPort("127.0.0.1", 0);
    SERVER.nativeListen(quick, 16);
    peers.add(SocketChannel.open(new InetSocketAddress("127.0.0.1", SERVER.getLocalPort(quick))));
    long quickConn = sock.nativeAllocate();

    List<FileInputStream> filler = new ArrayList<>();
    try {
      for (int i = 0; i < 100000; i++) filler.add(new FileInputStream("/dev/null"));
    } catch (IOException expected) {
      // the limit is reached
    }
    check(filler.size() > 0 && filler.size() < 100000, "the limit was reached (" + filler.size() + " opened)");

    check(!worked(() -> sock.nativeAccept(listener, conn, new byte[16], new byte[16])), "accept fails");
    check(!worked(() -> SERVER.bindPort("127.0.0.1", 0) != 0), "bind fails");
    check(sock.acceptNow(quick, quickConn, new byte[16], new byte[16]) == -2,
        "an accept that never waits reports the exhaustion, not a closed listener");
    long other = sock.nativeAllocate();
    check(!worked(() -> sock.nativeConnect(other, "127.0.0.1", port)), "connect fails");
    check(!worked(() -> stream.nativeOpenRead(name, name.length) >= 0), "file open fails");
    check(!worked(() -> paths.nativeCrc64(name, name.length) == crc), "checksum of a file fails");
    check(!worked(() -> managerSelects(sm)), "a select manager is unusable");

    for (FileInputStream f : filler) f.close();
    filler.clear();

    check(worked(() -> sock.nativeAccept(listener, conn, new byte[16], new byte[16])), "accept works again");
    check(sock.acceptNow(quick, quickConn, new byte[16], new byte[16]) == 1, "the queued connection is accepted after the pause");
    sock.nativeFree(quickConn);
    SERVER.closeNative(quick);
    sock.nativeClose(conn);
    check(worked(() -> {
      long ss = SERVER.bindPort("127.0.0.1", 0);
      if (ss == 0) return false;
      SERVER.closeNative(ss);
      return true;
    }), "bind works again");
    check(worked(() -> sock.nativeConnect(other, "127.0.0.1", port)), "connect works again");
    sock.nativeClose(other);
    check(worked(() -> {
      int fd = stream.nativeOpenRead(name, name.length);
      if (fd < 0) return false;
      stream.nativeClose(fd);
      return true;
    }), "file open works again");
    check(worked(() -> paths.nativeCrc64(name, name.length) == crc), "checksum works again");
    check(worked(() -> managerSelects(sm)), "a select manager works again");

    sock.nativeFree(conn);
    sock.nativeFree(other);
    for (SocketChannel p : peers) p.close();
    SERVER.closeNative(listener);
    Files.delete(file);
    System.out.println(failures == 0 ? "all checks passed" : failures + " checks failed");
    System.exit(failures);
  }
}

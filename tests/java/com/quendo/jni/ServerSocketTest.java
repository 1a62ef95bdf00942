// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.SERVER;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.SocketException;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Creation, options and the neutral results of listening sockets. */
@Timeout(60)
class ServerSocketTest {
  @Test
  void wildcardListenerIsDualStackOnTheAssignedPort() throws Exception {
    try (Listener l = Listener.tcp(null)) {
      assertTrue(l.port() > 0, "port 0 reports the port the system chose");
      for (String host : new String[] {"127.0.0.1", "::1"}) {
        try (SocketChannel peer =
                SocketChannel.open(new InetSocketAddress(InetAddress.getByName(host), l.port()));
            Conn c = l.accept()) {
          assertEquals(((InetSocketAddress) peer.getLocalAddress()).getPort(), c.sock.remotePort(), host);
        }
      }
    }
  }

  @Test
  void addressMustBeANumericLiteral() {
    for (String name : new String[] {"localhost", "no such host", "1.2.3.4.5"}) {
      SocketException e = assertThrows(SocketException.class, () -> SERVER.bindPort(name, 0));
      assertEquals("can't find address " + name, e.getMessage());
    }
  }

  @Test
  void heldPortIsRetriedForAboutFiveSecondsThenRefusedQuietly() throws Exception {
    try (ServerSocket holder = new ServerSocket(0, 10, InetAddress.getByName("127.0.0.1"))) {
      long start = System.nanoTime();
      assertEquals(0, SERVER.bindPort("127.0.0.1", holder.getLocalPort()));
      double seconds = (System.nanoTime() - start) / 1e9;
      assertTrue(seconds > 4 && seconds < 30, "took " + seconds + " s");
    }
  }

  @Test
  void unixListenerReportsPortOneAndRefusesPathsThatDoNotFit() throws Exception {
    try (Listener l = Listener.unix()) {
      assertEquals(1, l.port());
    }
    NullPointerException npe = assertThrows(NullPointerException.class, () -> SERVER.bindUnix(null));
    assertEquals("missing path", npe.getMessage());

    Path dir = Files.createTempDirectory("halverin-long");
    try {
      // 108 bytes: fits sun_path only without its terminator, so another path would be bound.
      String path = dir + "/" + "x".repeat(107 - dir.toString().length());
      assertEquals(108, path.length());
      SocketException e = assertThrows(SocketException.class, () -> SERVER.bindUnix(path));
      assertTrue(e.getMessage().contains("limit of 107 bytes"), e.getMessage());
      try (Conn c = new Conn()) {
        e = assertThrows(SocketException.class, () -> c.sock.nativeConnectUnix(c.h, path));
        assertTrue(e.getMessage().contains("limit of 107 bytes"), e.getMessage());
        assertEquals(-1, c.fd());
      }
      assertEquals(0, countFiles(dir), "nothing was created under a cut name");
      String fits = dir + "/" + "y".repeat(106 - dir.toString().length());
      assertEquals(107, fits.length());
      long ss = SERVER.bindUnix(fits);
      assertNotEquals(0, ss);
      assertTrue(Files.exists(Path.of(fits)));
      SERVER.closeNative(ss);
      Files.delete(Path.of(fits));
    } finally {
      Files.delete(dir);
    }
  }

  private static long countFiles(Path dir) throws Exception {
    try (var s = Files.list(dir)) {
      return s.count();
    }
  }

  @Test
  void optionsAreStoredAndReadBack() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1")) {
      SERVER.nativeSetTcpNoDelay(l.ss, true);
      SERVER.nativeSetTcpKeepalive(l.ss, true);
      assertTrue(SERVER.nativeIsTcpNoDelay(l.ss));
      assertTrue(SERVER.nativeIsTcpKeepalive(l.ss));
      SERVER.nativeSetTcpNoDelay(l.ss, false);
      assertFalse(SERVER.nativeIsTcpNoDelay(l.ss));
      boolean portable = Boolean.getBoolean("halverin.portable");
      SERVER.nativeSetTcpCork(l.ss, true);
      assertEquals(!portable, SERVER.nativeIsTcpCork(l.ss));
      assertEquals(!portable, SERVER.nativeIsCorkEnabled());
      assertEquals(!portable, SERVER.nativeIsSendfileEnabled());
      assertTrue(SERVER.nativeGetSystemFD(l.ss) >= 0);
      assertTrue(SERVER.nativeSetSaveOnExec(l.ss));
    }
  }

  @Test
  void adoptedDescriptorAcceptsWithTheGivenPort() throws Exception {
    assertEquals(0, SERVER.nativeOpenPort(-1, 80));
    // The adopted record shares the first listener's descriptor; only the
    // adopted one is closed, so the descriptor is closed once.
    Listener first = Listener.tcp("127.0.0.1");
    long adopted = SERVER.nativeOpenPort(SERVER.nativeGetSystemFD(first.ss), 4242);
    assertNotEquals(0, adopted);
    assertEquals(4242, SERVER.getLocalPort(adopted));
    assertEquals(SERVER.nativeGetSystemFD(first.ss), SERVER.nativeGetSystemFD(adopted));
    try (SocketChannel peer = first.connectPeer(); Conn c = new Conn()) {
      assertTrue(c.sock.nativeAccept(adopted, c.h, c.local, c.remote));
      assertEquals(first.port(), c.sock.localPort());
    }
    SERVER.closeNative(adopted);
  }

  @Test
  void everyCallWithHandleZeroReturnsItsNeutralValue() {
    Map<String, Supplier<Object>> calls =
        Map.ofEntries(
            Map.entry("nativeIsTcpNoDelay", () -> SERVER.nativeIsTcpNoDelay(0)),
            Map.entry("nativeIsTcpKeepalive", () -> SERVER.nativeIsTcpKeepalive(0)),
            Map.entry("nativeIsTcpCork", () -> SERVER.nativeIsTcpCork(0)),
            Map.entry("getLocalPort", () -> SERVER.getLocalPort(0)),
            Map.entry("nativeGetSystemFD", () -> SERVER.nativeGetSystemFD(0)),
            Map.entry("nativeSetSaveOnExec", () -> SERVER.nativeSetSaveOnExec(0)),
            Map.entry("closeNative", () -> SERVER.closeNative(0)));
    Map<String, Object> expected =
        Map.of(
            "nativeIsTcpNoDelay", false,
            "nativeIsTcpKeepalive", false,
            "nativeIsTcpCork", false,
            "getLocalPort", 0,
            "nativeGetSystemFD", -1,
            "nativeSetSaveOnExec", false,
            "closeNative", 0);
    for (var e : calls.entrySet()) assertEquals(expected.get(e.getKey()), e.getValue().get(), e.getKey());
    for (Runnable r :
        List.<Runnable>of(
            () -> SERVER.nativeListen(0, 10),
            () -> SERVER.nativeSetConnectionSocketTimeout(0, 1000),
            () -> SERVER.nativeSetTcpNoDelay(0, true),
            () -> SERVER.nativeSetTcpKeepalive(0, true),
            () -> SERVER.nativeSetTcpCork(0, true))) r.run();
  }

  @Test
  void connectionCallsWithHandleZeroOrNoSocketReturnTheirNeutralValue() {
    JniSocketImpl s = new JniSocketImpl();
    JniStream st = new JniStream();
    byte[] b = new byte[16];
    try (Conn unconnected = new Conn()) {
      for (long h : new long[] {0, unconnected.h}) {
        String which = h == 0 ? "handle 0" : "no socket";
        assertEquals(-1, s.readNative(h, b, 0, 16, 10), which);
        assertEquals(-1, st.readNonBlockNative(h, b, 0, 16), which);
        assertEquals(-1, s.writeNative(h, b, 0, 16), which);
        assertEquals(-1, s.writeNative2(h, b, 0, 1, b, 0, 1), which);
        assertEquals(-1, s.writeNativeNio(h, s.createByteBuffer(16), 0, 16), which);
        assertEquals(-1, s.writeMmapNative(h, 4096, new long[] {0}, 0, 10), which);
        assertEquals(-1, s.writeSendfileNative(h, b, 0, 1, b, 1, 1), which);
        assertEquals(-1, s.writeCloseNative(h, b, 0, 16), which);
        assertEquals(-1, s.flushNative(h), which);
        assertEquals(-1, s.getClientCertificate(h, b, 0, 16), which);
        assertEquals(-1, s.getNativeFd(h), which);
        assertEquals(0, s.getCipherBits(h), which);
        assertNull(s.getCipher(h), which);
        assertNull(s.getInfoString(h, "negotiated-protocol"), which);
        assertFalse(s.isSecure(h), which);
        assertTrue(s.nativeIsEof(h), which);
        assertFalse(s.nativeAccept(0, h, b, b), which);
        s.nativeClose(h);
        s.nativeCloseFd(h);
        s.nativeCloseWrite(h);
      }
      assertFalse(s.nativeConnect(0, "127.0.0.1", 1));
      assertFalse(s.nativeConnectUnix(0, "/tmp/x"));
      assertEquals(-1, s.nativeAcceptInit(0, b, b, b, 0, 1));
      s.nativeFree(0);
    }
  }
}

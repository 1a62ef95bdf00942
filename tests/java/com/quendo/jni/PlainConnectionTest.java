// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.mapped;
import static com.quendo.jni.NativeNet.pattern;
import static com.quendo.jni.NativeNet.peerRead;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.InetSocketAddress;
import java.nio.channels.SocketChannel;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Accept, read, write, close and accept again on plain connections over loopback. */
@Timeout(60)
class PlainConnectionTest {
  @ParameterizedTest
  @ValueSource(strings = {"v4", "v6", "unix"})
  void roundTripsAndAcceptsIntoTheSameRecordAgain(String family) throws Exception {
    try (Listener l = Listener.of(family); Conn c = new Conn()) {
      for (int round = 0; round < 2; round++) {
        try (SocketChannel peer = l.connectPeer()) {
          assertTrue(c.accept(l), "round " + round);
          assertFalse(c.sock.secure());
          byte[] request = pattern(3000 + round, round);
          peerWrite(peer, request);
          assertArrayEquals(request, c.readExactly(request.length));
          assertFalse(c.sock.nativeIsEof(c.h), "nothing waiting is not an end of stream");

          byte[] response = pattern(50000, round + 10);
          c.writeAll(response);
          assertArrayEquals(response, peerRead(peer, response.length));

          peerWrite(peer, new byte[] {42});
          peer.shutdownOutput();
          assertTrue(waitEof(c) , "end of stream after the peer's close");
          c.sock.nativeClose(c.h);
          assertEquals(-1, c.fd());
        }
      }
    }
  }

  private static boolean waitEof(Conn c) throws InterruptedException {
    // The byte sent before the close is still waiting: not an end of stream yet.
    for (int i = 0; i < 100 && !c.sock.nativeIsEof(c.h); i++) {
      byte[] one = new byte[1];
      if (c.sock.readNative(c.h, one, 0, 1, 100) == 1) assertEquals(42, one[0]);
      Thread.sleep(10);
    }
    return c.sock.nativeIsEof(c.h) && c.sock.readNative(c.h, new byte[1], 0, 1, 1000) == -1;
  }

  @Test
  void reportsIpv4ClientOfDualStackListenerAsMappedAddressWithPorts() throws Exception {
    try (Listener l = Listener.tcp(null); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      int peerPort = ((InetSocketAddress) peer.getLocalAddress()).getPort();
      assertArrayEquals(mapped(127, 0, 0, 1), c.remote);
      assertArrayEquals(mapped(127, 0, 0, 1), c.local);
      assertEquals(peerPort, c.sock.remotePort());
      assertEquals(l.port(), c.sock.localPort());
    }
  }

  @Test
  void reportsIpv6PeerAndItsOwnPort() throws Exception {
    try (Listener l = Listener.tcp("::1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      byte[] loopback = new byte[16];
      loopback[15] = 1;
      assertArrayEquals(loopback, c.remote);
      assertEquals(((InetSocketAddress) peer.getLocalAddress()).getPort(), c.sock.remotePort());
      assertEquals(l.port(), c.sock.localPort());
    }
  }

  @ParameterizedTest
  @ValueSource(strings = {"v4", "v6", "unix"})
  void connectsNativelyToNativeListener(String family) throws Exception {
    try (Listener l = Listener.of(family); Conn client = new Conn()) {
      boolean ok =
          l.unixPath != null
              ? client.sock.nativeConnectUnix(client.h, l.unixPath.toString())
              : client.sock.nativeConnect(client.h, l.host, l.port());
      assertTrue(ok);
      try (Conn server = l.accept()) {
        byte[] data = pattern(20000, 3);
        client.writeAll(data);
        assertArrayEquals(data, server.readExactly(data.length));
        server.writeAll(data);
        assertArrayEquals(data, client.readExactly(data.length));
      }
    }
  }
}

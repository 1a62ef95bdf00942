// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.mapped;
import static com.quendo.jni.NativeNet.pattern;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.nio.channels.SocketChannel;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Accept into records, accept-init, and outgoing connections. */
@Timeout(60)
class AcceptConnectTest {
  @Test
  void acceptIntoAnUnclosedRecordIsRefusedAndAcceptsNothing() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1");
        SocketChannel first = l.connectPeer();
        SocketChannel second = l.connectPeer();
        Conn c = l.accept()) {
      int fd = c.fd();
      IllegalStateException e = assertThrows(IllegalStateException.class, () -> c.accept(l));
      assertEquals("unclosed socket in accept", e.getMessage());
      assertEquals(fd, c.fd(), "the open connection is kept");
      c.sock.nativeClose(c.h);
      // the second peer is still waiting in the backlog
      assertTrue(c.accept(l));
      assertEquals(((InetSocketAddress) second.getLocalAddress()).getPort(), c.sock.remotePort());
    }
  }

  @Test
  void acceptWithoutAddressArraysInitialisesButReportsNothing() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = new Conn()) {
      assertTrue(c.sock.nativeAccept(l.ss, c.h, c.local, null));
      assertEquals(0, c.sock.remotePort());
      assertEquals(0, c.sock.localPort());
      assertArrayEquals(new byte[16], c.local);
      // The init ran: a read with the default timeout waits for data instead of timing out at once.
      Thread writer = new Thread(() -> writeLater(peer, new byte[] {7}, 300));
      writer.start();
      byte[] one = new byte[1];
      assertEquals(1, c.sock.readNative(c.h, one, 0, 1, -1));
      assertEquals(7, one[0]);
      writer.join();
    }
  }

  private static void writeLater(SocketChannel peer, byte[] data, long ms) {
    try {
      Thread.sleep(ms);
      peerWrite(peer, data);
    } catch (Exception e) {
      throw new RuntimeException(e);
    }
  }

  @Test
  void acceptInitReportsAddressesAndReadsTheFirstBytes() throws Exception {
    try (Listener l = Listener.tcp(null); Conn c = new Conn()) {
      for (int length : new int[] {0, 100}) {
        try (SocketChannel peer = l.connectPeer()) {
          assertTrue(c.sock.nativeAccept(l.ss, c.h, null, null));
          byte[] request = pattern(40, length);
          peerWrite(peer, request);
          byte[] buf = new byte[120];
          int r = c.sock.nativeAcceptInit(c.h, c.local, c.remote, buf, 20, length);
          assertArrayEquals(mapped(127, 0, 0, 1), c.remote);
          assertEquals(((InetSocketAddress) peer.getLocalAddress()).getPort(), c.sock.remotePort());
          assertEquals(l.port(), c.sock.localPort());
          if (length == 0) {
            assertEquals(0, r);
          } else {
            assertEquals(40, r);
            assertArrayEquals(request, Arrays.copyOfRange(buf, 20, 60));
          }
          c.sock.nativeClose(c.h);
        }
      }
    }
    try (Conn fresh = new Conn()) {
      IOException e =
          assertThrows(
              IOException.class,
              () -> fresh.sock.nativeAcceptInit(fresh.h, fresh.local, fresh.remote, new byte[4], 0, 4));
      assertTrue(
          e.getMessage().matches("jni_socket:\\d+ server socket is not available in nativeAccept\n"),
          e.getMessage());
    }
  }

  @Test
  void connectFailuresLeaveTheRecordWithoutSocket() throws Exception {
    // A port held by a bound socket that does not listen: refused, and neither another test's
    // listener nor the connect's own ephemeral port (a connect to itself) can take it meanwhile.
    try (Socket holder = new Socket(); Conn c = new Conn()) {
      holder.bind(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), 0));
      int closedPort = holder.getLocalPort();
      assertFalse(c.sock.nativeConnect(c.h, "127.0.0.1", closedPort), "closed port: false, no exception");
      assertEquals(-1, c.fd());
      SocketException e = assertThrows(SocketException.class, () -> c.sock.nativeConnect(c.h, "localhost", 80));
      assertEquals("can't find address localhost", e.getMessage());
      assertFalse(c.sock.nativeConnectUnix(c.h, "/nonexistent/halverin.sock"));
      assertEquals(-1, c.fd());
    }
  }

  @Test
  void connectIntoAnUnclosedRecordIsRefused() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); Conn c = new Conn()) {
      assertTrue(c.sock.nativeConnect(c.h, "127.0.0.1", l.port()));
      int fd = c.fd();
      for (Runnable call :
          new Runnable[] {
            () -> c.sock.nativeConnect(c.h, "127.0.0.1", l.port()),
            () -> c.sock.nativeConnectUnix(c.h, "/tmp/none")
          }) {
        IllegalStateException e = assertThrows(IllegalStateException.class, call::run);
        assertEquals("unclosed socket in connect", e.getMessage());
      }
      assertEquals(fd, c.fd());
      try (Conn server = l.accept()) {
        assertTrue(server.fd() >= 0);
      }
    }
  }
}

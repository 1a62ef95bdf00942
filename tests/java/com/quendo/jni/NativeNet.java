// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import com.quendo.testing.NativeConn;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/** Listeners and connections made by the natives, with loopback peers for tests. */
final class NativeNet {
  private NativeNet() {}

  static final JniServerSocketImpl SERVER = new JniServerSocketImpl();

  /** A listening socket made by bindPort or bindUnix and closed once. */
  static final class Listener implements AutoCloseable {
    final long ss;
    final Path unixPath;
    final String host;
    private boolean closed;

    private Listener(long ss, Path unixPath, String host) {
      assertNotEquals(0, ss, "listener not created");
      this.ss = ss;
      this.unixPath = unixPath;
      this.host = host;
      SERVER.nativeListen(ss, 128);
    }

    /** A TCP listener on addr (null: the dual-stack wildcard, reached as 127.0.0.1). */
    static Listener tcp(String addr) {
      return new Listener(SERVER.bindPort(addr, 0), null, addr == null ? "127.0.0.1" : addr);
    }

    static Listener unix() throws IOException {
      Path dir = Files.createTempDirectory("halverin-sock");
      Path p = dir.resolve("s");
      return new Listener(SERVER.bindUnix(p.toString()), p, null);
    }

    /** "v4", "v6" or "unix". */
    static Listener of(String family) throws IOException {
      switch (family) {
        case "v4":
          return tcp("127.0.0.1");
        case "v6":
          return tcp("::1");
        default:
          return unix();
      }
    }

    int port() {
      return SERVER.getLocalPort(ss);
    }

    /** A JDK client connected to this listener. */
    SocketChannel connectPeer() throws IOException {
      if (unixPath != null) {
        SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
        ch.connect(UnixDomainSocketAddress.of(unixPath));
        return ch;
      }
      return SocketChannel.open(new InetSocketAddress(InetAddress.getByName(host), port()));
    }

    /**
     * Accepts a JDK client into a new connection record, and the client resets the connection
     * (a close with a zero linger); the reset may still be on its way.
     */
    Conn acceptReset() throws IOException {
      Conn c = new Conn();
      SocketChannel peer = connectPeer();
      assertTrue(c.accept(this), "accept");
      peer.socket().setSoLinger(true, 0);
      peer.close();
      return c;
    }

    /** Accepts into a new connection record. */
    Conn accept() {
      Conn c = new Conn();
      assertTrue(c.accept(this), "accept");
      return c;
    }

    @Override
    public void close() throws IOException {
      if (!closed) {
        closed = true;
        assertEquals(0, SERVER.closeNative(ss));
      }
      if (unixPath != null) {
        Files.deleteIfExists(unixPath);
        Files.deleteIfExists(unixPath.getParent());
      }
    }
  }

  /** One connection record, freed at close. */
  static final class Conn extends NativeConn {
    boolean accept(Listener l) {
      return sock.nativeAccept(l.ss, h, local, remote);
    }

    int fd() {
      return sock.getNativeFd(h);
    }

    void writeAll(byte[] data) {
      assertEquals(data.length, sock.writeNative(h, data, 0, data.length));
    }

    /** Reads exactly n bytes with readNative (bounded: each read waits at most 5 s). */
    byte[] readExactly(int n) {
      byte[] out = new byte[n];
      int got = 0;
      while (got < n) {
        int r = sock.readNative(h, out, got, n - got, 5000);
        assertTrue(r > 0, "read returned " + r + " after " + got + " bytes");
        got += r;
      }
      return out;
    }
  }

  static byte[] pattern(int n, int seed) {
    byte[] b = new byte[n];
    int x = seed * 7919 + 13;
    for (int i = 0; i < n; i++) {
      x = x * 1103515245 + 12345;
      b[i] = (byte) (x >>> 16);
    }
    return b;
  }

  static void peerWrite(SocketChannel ch, byte[] data) throws IOException {
    ByteBuffer b = ByteBuffer.wrap(data);
    while (b.hasRemaining()) ch.write(b);
  }

  static byte[] peerRead(SocketChannel ch, int n) throws IOException {
    ByteBuffer b = ByteBuffer.allocate(n);
    while (b.hasRemaining()) {
      if (ch.read(b) < 0) break;
    }
    return Arrays.copyOf(b.array(), b.position());
  }

  static byte[] mapped(int a, int b, int c, int d) {
    byte[] f = new byte[16];
    f[10] = (byte) 0xff;
    f[11] = (byte) 0xff;
    f[12] = (byte) a;
    f[13] = (byte) b;
    f[14] = (byte) c;
    f[15] = (byte) d;
    return f;
  }
}

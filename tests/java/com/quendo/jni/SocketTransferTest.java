// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static com.quendo.jni.NativeNet.pattern;
import static com.quendo.jni.NativeNet.peerRead;
import static com.quendo.jni.NativeNet.peerWrite;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Transfers against real loopback peers. */
@Timeout(60)
class SocketTransferTest {
  static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");

  @Test
  void readReportsTimeoutEndOfStreamAndAtMostOneChunk() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      byte[] buf = new byte[100000];
      assertEquals(JniSocketImpl.RESULT_TIMEOUT, c.sock.readNative(c.h, buf, 0, buf.length, 50), "nothing sent: timeout");
      peerWrite(peer, pattern(60000, 1));
      int n = c.sock.readNative(c.h, buf, 0, buf.length, 2000);
      assertTrue(n > 0 && n <= 16384, "read " + n);
      assertArrayEquals(Arrays.copyOf(pattern(60000, 1), n), Arrays.copyOf(buf, n));
      assertEquals(0, c.sock.readNative(c.h, buf, 0, 0, 10), "an empty read is not an end of stream");
      c.readExactly(60000 - n);
      peer.close();
      assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.readNative(c.h, buf, 0, 10, 2000), "peer closed");
    }
  }

  @Test
  void nonBlockingReadReturnsWhatIsThere() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      JniStream stream = new JniStream();
      peerWrite(peer, "abc".getBytes(StandardCharsets.US_ASCII));
      byte[] buf = new byte[10];
      assertEquals(3, stream.readNonBlockNative(c.h, buf, 2, 8));
      assertEquals("abc", new String(buf, 2, 3, StandardCharsets.US_ASCII));
      peer.close();
      assertEquals(0, stream.readNonBlockNative(c.h, buf, 0, 10), "end of stream");
    }
  }

  @Test
  void gatheredDirectAndClosingWritesArriveInOrder() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      byte[] head = pattern(40000, 2);
      byte[] body = pattern(70000, 3);
      ByteBuffer direct = c.sock.createByteBuffer(50000);
      assertTrue(direct.isDirect());
      direct.put(pattern(50000, 4));
      byte[] last = pattern(1000, 5);
      CompletableFuture<byte[]> received = CompletableFuture.supplyAsync(() -> readToEnd(peer));
      assertEquals(
          head.length + body.length - 10,
          c.sock.writeNative2(c.h, head, 5, head.length - 5, body, 5, body.length - 5));
      assertEquals(49000, c.sock.writeNativeNio(c.h, direct, 1000, 49000));
      assertEquals(last.length, c.sock.writeCloseNative(c.h, last, 0, last.length));
      assertEquals(-1, c.fd(), "closed by the write");
      ByteArrayOutputStream expected = new ByteArrayOutputStream();
      expected.write(head, 5, head.length - 5);
      expected.write(body, 5, body.length - 5);
      expected.write(pattern(50000, 4), 1000, 49000);
      expected.write(last);
      assertArrayEquals(expected.toByteArray(), received.get(20, TimeUnit.SECONDS));
    }
  }

  private static byte[] readToEnd(SocketChannel peer) {
    try {
      return peer.socket().getInputStream().readAllBytes();
    } catch (Exception e) {
      throw new RuntimeException(e);
    }
  }

  @Test
  void closeVariants() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
      c.sock.nativeCloseWrite(c.h);
      assertEquals(-1, peer.read(ByteBuffer.allocate(1)), "the peer sees the end of stream");
      peerWrite(peer, new byte[] {3});
      assertArrayEquals(new byte[] {3}, c.readExactly(1), "still readable");
      c.sock.nativeCloseFd(c.h);
      assertEquals(-1, c.fd());
      assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.readNative(c.h, new byte[1], 0, 1, 10));
    }
  }

  @Test
  void writeToAResetPeerGivesMinusThreeWithClientDisconnect() throws Exception {
    try (Listener l = Listener.tcp("127.0.0.1"); Conn c = l.acceptReset()) {
      byte[] data = pattern(16384, 6);
      int r = 0;
      Exception thrown = null;
      // Writes are taken until the reset arrives.
      for (int i = 0; i < 2000 && r >= 0; i++) {
        try {
          r = c.sock.writeNative(c.h, data, 0, data.length);
        } catch (Exception e) {
          thrown = e;
          break;
        }
        Thread.sleep(1);
      }
      assertTrue(thrown instanceof com.quendo.vfs.ClientDisconnectException, String.valueOf(thrown));
      assertTrue(thrown.getMessage().startsWith("Client disconnect fd="), thrown.getMessage());
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void sendfileSendsTheHeadAndThenTheWholeFile(boolean cork, @TempDir Path dir) throws Exception {
    assumeFalse(PORTABLE, "no sendfile in the portable build");
    byte[] content = pattern(10 << 20, 7);
    Path file = dir.resolve("big.bin");
    Files.write(file, content);
    byte[] name = file.toString().getBytes(StandardCharsets.UTF_8);
    byte[] head = "HTTP/1.1 200 OK\r\n\r\n".getBytes(StandardCharsets.US_ASCII);
    try (Listener l = Listener.tcp("127.0.0.1")) {
      NativeNet.SERVER.nativeSetTcpCork(l.ss, cork);
      try (SocketChannel peer = l.connectPeer(); Conn c = l.accept()) {
        CompletableFuture<byte[]> received =
            CompletableFuture.supplyAsync(() -> readN(peer, head.length + content.length));
        assertEquals(
            content.length,
            c.sock.writeSendfileNative(c.h, head, 0, head.length, name, name.length, content.length));
        assertEquals(1, c.sock.flushNative(c.h));
        byte[] got = received.get(30, TimeUnit.SECONDS);
        assertArrayEquals(head, Arrays.copyOf(got, head.length));
        assertTrue(Arrays.equals(content, Arrays.copyOfRange(got, head.length, got.length)), "file bytes differ");

        // A missing file: -1 after the head went out.
        byte[] missing = dir.resolve("missing").toString().getBytes(StandardCharsets.UTF_8);
        assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.writeSendfileNative(c.h, head, 0, head.length, missing, missing.length, 10));
        assertArrayEquals(head, peerRead(peer, head.length));
        // Names of 0 or 8192 bytes are refused.
        assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.writeSendfileNative(c.h, head, 0, 0, name, 0, 10));
        assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.writeSendfileNative(c.h, head, 0, 0, new byte[8192], 8192, 10));
        assertEquals(JniSocketImpl.RESULT_FAIL, c.sock.writeSendfileNative(c.h, head, 0, 0, name, name.length + 1, 10));
        assertEquals(1, c.sock.flushNative(c.h));
      }
    }
  }

  private static byte[] readN(SocketChannel peer, int n) {
    try {
      return peerRead(peer, n);
    } catch (Exception e) {
      throw new RuntimeException(e);
    }
  }
}

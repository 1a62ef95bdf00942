// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniSocketImpl;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.security.MessageDigest;
import java.util.SplittableRandom;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A reader and a writer at once on one TLS connection, against a JDK peer that does the same: every
 * byte arrives in order each way (compared by hash), and neither direction waits for the other's
 * data. Half of the runs use the blocking transfers, half the ones that never wait. The subclass
 * {@link TlsFullDuplexKeyUpdateTest} makes the peer update its keys every few hundred kilobytes and
 * ask for ours to be updated, so that reads have to write while the other thread writes.
 */
class TlsFullDuplexTest extends TlsServerFixture {
  private static final int RUNS = Integer.getInteger("duplex.runs", 20);
  private static final int BYTES = Integer.getInteger("duplex.bytes", 32 << 20);
  private static final int PIECE = 40000;  // not a multiple of a record

  // Set by the subclass whose peer updates its keys.
  static boolean peerUpdatesKeys;

  @ParameterizedTest
  @CsvSource({"TLSv1.2", "TLSv1.3"})
  void aReaderAndAWriterAtOnceMoveEveryByte(String protocol) throws Exception {
    try (TlsPeers.Listener listener = new TlsPeers.Listener(config)) {
      // A writer waits for room while a peer that takes turns reads a piece at a time: the kernel
      // reports room only once half of a send buffer of megabytes has drained.
      TlsPeers.SERVER.nativeSetConnectionSocketTimeout(listener.ss, 60000);
      for (int run = 0; run < RUNS; run++) {
        duplexRun(listener, protocol, run, run % 2 == 1);
      }
    }
  }

  private static byte[] fill(SplittableRandom random, byte[] buf) {
    for (int i = 0; i < buf.length; i++) {
      buf[i] = (byte) random.nextInt(256);
    }
    return buf;
  }

  /** The hash of BYTES from a generator seeded with `seed`, in PIECE pieces. */
  private static byte[] expected(long seed) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    SplittableRandom random = new SplittableRandom(seed);
    byte[] buf = new byte[PIECE];
    for (int done = 0; done < BYTES; done += PIECE) {
      fill(random, buf);
      md.update(buf, 0, Math.min(PIECE, BYTES - done));
    }
    return md.digest();
  }

  private static void duplexRun(TlsPeers.Listener listener, String protocol, int run, boolean nonBlocking)
      throws Exception {
    String tag = protocol + " run " + run + (nonBlocking ? " (non-blocking)" : " (blocking)");
    long toServer = 1000L * run + 1;
    long toClient = 1000L * run + 2;
    try (TlsPeers.Conn c = new TlsPeers.Conn();
        Socket raw = new Socket(InetAddress.getLoopbackAddress(), listener.port())) {
      assertTrue(c.sock.nativeAccept(listener.ss, c.h, c.local, c.remote), tag);
      assertEquals(c.h, OpenSSLFactory.open(c.h, config), tag);
      SSLSocket tls = (SSLSocket) TlsPeers.jdkClient().getSocketFactory().createSocket(raw, "localhost",
          listener.port(), true);
      tls.setEnabledProtocols(new String[] {protocol});
      tls.setSoTimeout(60000);
      Future<?> hs = pool.submit(() -> {
        tls.startHandshake();
        return null;
      });
      handshake(c.h, tag);
      hs.get(30, TimeUnit.SECONDS);

      Future<byte[]> peerReads;
      Future<?> peerWrites;
      if (peerUpdatesKeys) {
        peerReads = pool.submit(() -> lockstep(tls, toServer));
        peerWrites = peerReads;
      } else {
        peerReads = pool.submit(() -> digestOf(tls.getInputStream()));
        peerWrites = pool.submit(() -> {
          sendFrom(tls.getOutputStream(), toServer);
          return null;
        });
      }
      Future<byte[]> weRead = pool.submit(() -> serverRead(c, nonBlocking, tag));
      Future<?> weWrite = pool.submit(() -> {
        serverWrite(c, toClient, nonBlocking, tag);
        return null;
      });
      byte[] serverGot = weRead.get(240, TimeUnit.SECONDS);
      weWrite.get(240, TimeUnit.SECONDS);
      byte[] clientGot = peerReads.get(240, TimeUnit.SECONDS);
      peerWrites.get(240, TimeUnit.SECONDS);
      assertArrayEquals(expected(toServer), serverGot, "client to server: " + tag);
      assertArrayEquals(expected(toClient), clientGot, "server to client: " + tag);
      // Our close-notify first: the JDK's close of a TLS 1.3 socket waits for the peer's.
      c.sock.nativeClose(c.h);
      tls.close();
    }
  }

  /** Steps the server handshake until it is done, parking briefly between the steps. */
  static void handshake(long h, String tag) {
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    int step;
    while ((step = OpenSSLFactory.handshakeStep(h)) != OpenSSLFactory.HANDSHAKE_DONE
        && step != OpenSSLFactory.HANDSHAKE_FAILED && System.nanoTime() < end) {
      LockSupport.parkNanos(50_000);
    }
    assertEquals(OpenSSLFactory.HANDSHAKE_DONE, step, tag);
  }

  /**
   * The peer of the key-update runs, on one thread: a piece out, a piece in. The JDK's own socket
   * is not safe for a reader and a writer while it updates its keys (its handshake hash is shared
   * between them), so the peer takes turns; the server still reads and writes at once.
   */
  private static byte[] lockstep(SSLSocket tls, long seed) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    SplittableRandom random = new SplittableRandom(seed);
    OutputStream out = tls.getOutputStream();
    InputStream in = tls.getInputStream();
    byte[] piece = new byte[PIECE];
    byte[] buf = new byte[PIECE];
    int sent = 0;
    for (int got = 0; got < BYTES; ) {
      if (sent < BYTES) {
        fill(random, piece);
        int len = Math.min(PIECE, BYTES - sent);
        out.write(piece, 0, len);
        out.flush();
        sent += len;
      }
      for (int want = Math.min(PIECE, BYTES - got); want > 0; ) {
        int n = in.read(buf, 0, want);
        if (n < 0) {
          throw new AssertionError("end of stream after " + got);
        }
        md.update(buf, 0, n);
        got += n;
        want -= n;
      }
    }
    return md.digest();
  }

  private static byte[] digestOf(InputStream in) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    byte[] buf = new byte[65536];
    for (int done = 0; done < BYTES; ) {
      int n = in.read(buf, 0, Math.min(buf.length, BYTES - done));
      if (n < 0) {
        throw new AssertionError("end of stream after " + done);
      }
      md.update(buf, 0, n);
      done += n;
    }
    return md.digest();
  }

  private static void sendFrom(OutputStream out, long seed) throws Exception {
    SplittableRandom random = new SplittableRandom(seed);
    byte[] buf = new byte[PIECE];
    for (int done = 0; done < BYTES; done += PIECE) {
      fill(random, buf);
      out.write(buf, 0, Math.min(PIECE, BYTES - done));
    }
    out.flush();
  }

  private static byte[] serverRead(TlsPeers.Conn c, boolean nonBlocking, String tag) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    byte[] buf = new byte[PIECE];
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(200);
    for (int done = 0; done < BYTES; ) {
      int want = Math.min(buf.length, BYTES - done);
      int n = nonBlocking ? OpenSSLFactory.readNow(c.h, buf, 0, want) : c.sock.readNative(c.h, buf, 0, want, 60000);
      if (n == JniSocketImpl.NB_WANT_READ || n == JniSocketImpl.NB_WANT_WRITE) {
        assertTrue(System.nanoTime() < end, "reader stalled after " + done + ": " + tag);
        LockSupport.parkNanos(20_000);
        continue;
      }
      assertTrue(n > 0, "read " + n + " after " + done + ": " + tag);
      md.update(buf, 0, n);
      done += n;
    }
    return md.digest();
  }

  private static void serverWrite(TlsPeers.Conn c, long seed, boolean nonBlocking, String tag) {
    SplittableRandom random = new SplittableRandom(seed);
    byte[] buf = new byte[PIECE];
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(200);
    for (int done = 0; done < BYTES; ) {
      int len = Math.min(PIECE, BYTES - done);
      fill(random, buf);
      for (int off = 0; off < len; ) {
        int n = nonBlocking ? OpenSSLFactory.writeNow(c.h, buf, off, len - off)
                            : c.sock.writeNative(c.h, buf, off, len - off);
        if (n == JniSocketImpl.NB_WANT_READ || n == JniSocketImpl.NB_WANT_WRITE) {
          assertTrue(System.nanoTime() < end, "writer stalled after " + (done + off) + ": " + tag);
          LockSupport.parkNanos(20_000);
          continue;
        }
        assertTrue(n > 0, "write " + n + " after " + (done + off) + ": " + tag);
        off += n;
      }
      done += len;
    }
  }
}

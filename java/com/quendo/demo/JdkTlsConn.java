// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.function.BooleanSupplier;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLEngineResult;
import javax.net.ssl.SSLException;

/** A TLS connection of the JDK transport: an SSLEngine between the HTTP layer and the channel. */
final class JdkTlsConn extends JdkConn {
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);
  private final SSLEngine engine;
  private final ByteBuffer netIn;
  private ByteBuffer appIn;
  // Encrypted output is flushed before each call returns, so one buffer per thread serves.
  private final ThreadLocal<ByteBuffer> netOut;

  JdkTlsConn(SocketChannel ch, SSLEngine engine, Host host, App app, BooleanSupplier busy, Options options) {
    super(ch, host, app, busy, options);
    this.engine = engine;
    int packet = engine.getSession().getPacketBufferSize();
    netIn = ByteBuffer.allocate(packet);
    appIn = ByteBuffer.allocate(engine.getSession().getApplicationBufferSize());
    netOut = NET_OUT;
  }

  @Override
  public boolean secure() {
    return true;
  }

  @Override
  public boolean buffered() {
    return appIn.position() > 0 || netIn.position() > 0;
  }

  @Override
  public String tlsSummary() {
    var s = engine.getSession();
    String alpn = engine.getApplicationProtocol();
    return s.getProtocol() + " " + s.getCipherSuite()
        + " alpn=" + (alpn == null || alpn.isEmpty() ? "none" : alpn);
  }

  @Override
  public int read(byte[] buf, int off, int len) throws IOException {
    while (true) {
      if (appIn.position() > 0) {
        appIn.flip();
        int n = Math.min(len, appIn.remaining());
        appIn.get(buf, off, n);
        appIn.compact();
        return n;
      }
      SSLEngineResult.HandshakeStatus hs = engine.getHandshakeStatus();
      if (hs == SSLEngineResult.HandshakeStatus.NEED_TASK) {
        runTasks();
        continue;
      }
      if (hs == SSLEngineResult.HandshakeStatus.NEED_WRAP) {
        wrap(EMPTY);
        if (engine.isOutboundDone()) {
          return -1;
        }
        continue;
      }
      netIn.flip();
      SSLEngineResult r;
      try {
        r = engine.unwrap(netIn, appIn);
      } finally {
        netIn.compact();
      }
      switch (r.getStatus()) {
        case BUFFER_UNDERFLOW:
          int got = readChannel(netIn);
          if (got <= 0) {
            return got;
          }
          break;
        case BUFFER_OVERFLOW:
          ByteBuffer bigger = ByteBuffer.allocate(appIn.capacity() * 2);
          appIn.flip();
          bigger.put(appIn);
          appIn = bigger;
          break;
        case CLOSED:
          return -1;
        default:
          if (r.bytesConsumed() == 0 && r.bytesProduced() == 0
              && engine.getHandshakeStatus() == SSLEngineResult.HandshakeStatus.NOT_HANDSHAKING) {
            int more = readChannel(netIn);
            if (more <= 0) {
              return more;
            }
          }
          break;
      }
    }
  }

  private void runTasks() {
    for (Runnable t; (t = engine.getDelegatedTask()) != null; ) {
      t.run();
    }
  }

  /** Encrypts all of {@code src} and sends it. */
  private void wrap(ByteBuffer... src) throws IOException {
    ByteBuffer out = netOut.get();
    do {
      out.clear();
      SSLEngineResult r = engine.wrap(src, out);
      if (r.getStatus() == SSLEngineResult.Status.CLOSED && r.bytesProduced() == 0) {
        throw new SSLException("TLS connection closed");
      }
      if (r.getStatus() == SSLEngineResult.Status.BUFFER_OVERFLOW) {
        throw new SSLException("TLS output buffer too small");
      }
      if (r.bytesConsumed() == 0 && r.bytesProduced() == 0) {
        // The engine wants input first (a renegotiation): this server does not offer it.
        throw new SSLException("TLS engine made no progress");
      }
      out.flip();
      writeChannel(out);
      if (engine.getHandshakeStatus() == SSLEngineResult.HandshakeStatus.NEED_TASK) {
        runTasks();
      }
    } while (remaining(src) > 0
        || engine.getHandshakeStatus() == SSLEngineResult.HandshakeStatus.NEED_WRAP);
  }

  @Override
  public void write(byte[] head, byte[] body, int off, int len) throws IOException {
    wrap(ByteBuffer.wrap(head), ByteBuffer.wrap(body, off, len));
  }

  @Override
  public void sendFile(byte[] head, Path file, long length) throws IOException {
    byte[] chunk = FILE_CHUNK.get();
    try (FileChannel fc = FileChannel.open(file, StandardOpenOption.READ)) {
      ByteBuffer h = ByteBuffer.wrap(head);
      long left = length;
      while (left > 0 || h.hasRemaining()) {
        ByteBuffer b = ByteBuffer.wrap(chunk, 0, (int) Math.min(chunk.length, left));
        while (b.hasRemaining()) {
          if (fc.read(b) < 0) {
            throw new IOException("file shrank while being sent");
          }
        }
        b.flip();
        left -= b.remaining();
        wrap(h, b);
      }
    }
  }

  @Override
  public void shutdownOutput() {
    sendCloseNotify();
    super.shutdownOutput();
  }

  private void sendCloseNotify() {
    if (!engine.isOutboundDone()) {
      engine.closeOutbound();
      try {
        wrap(EMPTY);
      } catch (IOException | RuntimeException ignored) {
        // the peer may be gone already
      }
    }
  }

  @Override
  public void close() {
    if (host.isOpen(this)) {
      sendCloseNotify();
    }
    super.close();
  }

  private static final ByteBuffer EMPTY = ByteBuffer.allocate(0);
  private static final ThreadLocal<ByteBuffer> NET_OUT =
      ThreadLocal.withInitial(() -> ByteBuffer.allocateDirect(64 * 1024));

  private static long remaining(ByteBuffer[] bufs) {
    long n = 0;
    for (ByteBuffer b : bufs) {
      n += b.remaining();
    }
    return n;
  }
}

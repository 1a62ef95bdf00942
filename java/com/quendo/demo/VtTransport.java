// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.vt.VirtualThreads;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.ThreadFactory;
import java.util.function.IntSupplier;

/**
 * What the transports with one virtual thread per connection share: each connection runs the
 * HTTP loop in straight-line code on its own virtual thread, its reads wait for the next request
 * (up to the idle timeout) instead of handing the connection back, and the JDK's scheduler keeps
 * the few carrier threads busy. These transports need JDK 21 or later.
 */
abstract class VtTransport implements Transport {
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);

  final App app;
  final Options options;
  final Certificates certificates;
  final Set<VtConn> open = ConcurrentHashMap.newKeySet();
  private final String name;
  private final ThreadFactory connThreads;
  private final ThreadFactory acceptThreads;
  private final List<Runnable> listenerClosers = new CopyOnWriteArrayList<>();
  private volatile IntSupplier plainPort = () -> -1;
  private volatile IntSupplier tlsPort = () -> -1;
  volatile boolean running = true;

  VtTransport(String name, App app, Certificates certificates, Options options) {
    if (!VirtualThreads.available()) {
      throw new IllegalArgumentException(
          "--transport " + name + " runs a virtual thread per connection: " + VirtualThreads.missing());
    }
    this.name = name;
    this.app = app;
    this.options = options;
    this.certificates = certificates;
    this.connThreads = VirtualThreads.factory(name + "-conn-");
    this.acceptThreads = VirtualThreads.factory(name + "-accept-");
  }

  @Override
  public final String name() {
    return name;
  }

  /** Takes note of a listener: how to read its port and how to close it when the transport stops. */
  final void listening(boolean tls, IntSupplier port, Runnable close) {
    if (tls) {
      tlsPort = port;
    } else {
      plainPort = port;
    }
    listenerClosers.add(close);
  }

  @Override
  public final int plainPort() {
    return plainPort.getAsInt();
  }

  @Override
  public final int tlsPort() {
    return tlsPort.getAsInt();
  }

  /** Starts a virtual thread that accepts connections until the transport stops. */
  final void startAccepting(Runnable loop) {
    acceptThreads.newThread(loop).start();
  }

  /** Runs an accepted connection on a virtual thread of its own. */
  final void serve(VtConn c) {
    open.add(c);
    if (!running) {
      c.close();
      return;
    }
    connThreads.newThread(c::serve).start();
  }

  @Override
  public int openConnections() {
    return open.size();
  }

  @Override
  public int parkedConnections() {
    int n = 0;
    for (VtConn c : open) {
      if (c.waiting) {
        n++;
      }
    }
    return n;
  }

  /** Stops the listeners and closes every connection. */
  @Override
  public void stop() {
    running = false;
    for (Runnable close : listenerClosers) {
      close.run();
    }
    for (VtConn c : open) {
      c.close();
    }
  }

  /** One connection on its virtual thread. */
  abstract class VtConn implements Conn {
    final HttpConnection http = new HttpConnection(this, app, () -> false);
    /** Waiting for the next request (shown as parked on the status page). */
    volatile boolean waiting;

    /** Completes the TLS handshake (true for plain connections); false closes the connection. */
    abstract boolean handshake();

    abstract boolean closed();

    /** Reads what the connection gives: a count, or -1 at its end, timeout or failure. */
    abstract int receive(byte[] buf, int off, int len);

    @Override
    public final int read(byte[] buf, int off, int len) {
      waiting = true;
      try {
        return receive(buf, off, len);
      } finally {
        waiting = false;
      }
    }

    /** Writes one range completely, or throws. */
    abstract void writeFully(byte[] b, int off, int len) throws IOException;

    final void serve() {
      try {
        if (!handshake()) {
          return;
        }
        while (!closed() && running) {
          http.run();
        }
      } finally {
        close();
        open.remove(this);
      }
    }

    @Override
    public void write(byte[] head, byte[] body, int off, int len) throws IOException {
      // One write for a small answer, so it leaves in one segment.
      if (len > 0 && head.length + len <= 32768) {
        byte[] all = new byte[head.length + len];
        System.arraycopy(head, 0, all, 0, head.length);
        System.arraycopy(body, off, all, head.length, len);
        writeFully(all, 0, all.length);
        return;
      }
      writeFully(head, 0, head.length);
      if (len > 0) {
        writeFully(body, off, len);
      }
    }

    @Override
    public void sendFile(byte[] head, Path file, long length) throws IOException {
      byte[] chunk = FILE_CHUNK.get();
      writeFully(head, 0, head.length);
      try (RandomAccessFile f = new RandomAccessFile(file.toFile(), "r")) {
        long left = length;
        while (left > 0) {
          int want = (int) Math.min(chunk.length, left);
          f.readFully(chunk, 0, want);
          writeFully(chunk, 0, want);
          left -= want;
        }
      }
    }

    @Override
    public boolean buffered() {
      return false;
    }

    /** Nothing to hand back: the loop of {@link #serve} runs the connection again, and its read waits. */
    @Override
    public void park() {}
  }
}

package com.quendo.demo;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.FileChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.GeneralSecurityException;
import java.util.Iterator;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLEngineResult;
import javax.net.ssl.SSLException;
import javax.net.ssl.SSLParameters;

/**
 * The same server on the JDK's own networking: one selector thread accepts and
 * parks idle connections, request threads read and write non-blocking channels
 * (waiting on a selector of their own when a channel is not ready), files go out
 * with {@link FileChannel#transferTo}, and TLS runs through {@link SSLEngine}.
 */
final class JdkTransport implements Transport {
  private static final ThreadLocal<Selector> WAIT = ThreadLocal.withInitial(() -> {
    try {
      return Selector.open();
    } catch (IOException e) {
      throw new IllegalStateException(e);
    }
  });
  private static final ThreadLocal<byte[]> FILE_CHUNK = ThreadLocal.withInitial(() -> new byte[65536]);

  private final App app;
  private final ThreadPoolExecutor workers;
  /** Whether tasks wait for a request thread. */
  private final java.util.function.BooleanSupplier busy;
  private final Certificates certificates;
  private final int timeoutMs;
  private final int idleWaitMs;
  private final ConcurrentLinkedQueue<JdkConn> parking = new ConcurrentLinkedQueue<>();
  private final Set<JdkConn> open = ConcurrentHashMap.newKeySet();
  private Selector selector;
  private ServerSocketChannel plain;
  private ServerSocketChannel tls;
  private SSLContext sslContext;
  private Thread loop;
  private volatile boolean running = true;

  JdkTransport(App app, Certificates certificates, Options options) {
    this.app = app;
    this.workers =
        (ThreadPoolExecutor) Executors.newFixedThreadPool(options.threads, Threads.daemons("request"));
    BlockingQueue<Runnable> waiting = workers.getQueue();
    this.busy = () -> !waiting.isEmpty();
    this.certificates = certificates;
    this.timeoutMs = options.timeoutMs;
    this.idleWaitMs = options.idleWaitMs;
  }

  @Override
  public String name() {
    return "jdk";
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    selector = Selector.open();
    if (port >= 0) {
      plain = listen(host, port, "--port");
    }
    if (tlsPort >= 0) {
      try {
        sslContext = certificates.jdkContext();
      } catch (GeneralSecurityException e) {
        throw new IOException("TLS set-up: " + e.getMessage(), e);
      }
      tls = listen(host, tlsPort, "--tls-port");
    }
    loop = Threads.daemons("jdk-selector").newThread(this::select);
    loop.start();
  }

  private ServerSocketChannel listen(String host, int port, String option) throws IOException {
    ServerSocketChannel ch = ServerSocketChannel.open();
    ch.setOption(StandardSocketOptions.SO_REUSEADDR, true);
    try {
      ch.bind(new InetSocketAddress(host, port), 1024);
    } catch (IOException e) {
      ch.close();
      throw ListenFailure.of(host, port, option, e);
    }
    ch.configureBlocking(false);
    ch.register(selector, SelectionKey.OP_ACCEPT);
    return ch;
  }

  @Override
  public int plainPort() {
    return plain == null ? -1 : plain.socket().getLocalPort();
  }

  @Override
  public int tlsPort() {
    return tls == null ? -1 : tls.socket().getLocalPort();
  }

  @Override
  public int parkedConnections() {
    int n = 0;
    for (JdkConn c : open) {
      if (c.parkedAt != 0) {
        n++;
      }
    }
    return n;
  }

  @Override
  public int openConnections() {
    return open.size();
  }

  @Override
  public void stop() {
    running = false;
    selector.wakeup();
    try {
      loop.join(2000);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    for (JdkConn c : open) {
      c.close();
    }
    closeQuietly(plain);
    closeQuietly(tls);
    try {
      selector.close();
    } catch (IOException ignored) {
      // nothing left to release
    }
    workers.shutdown();
    try {
      workers.awaitTermination(2, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private static void closeQuietly(java.io.Closeable c) {
    if (c != null) {
      try {
        c.close();
      } catch (IOException ignored) {
        // already closed
      }
    }
  }

  private void select() {
    long swept = System.currentTimeMillis();
    try {
      while (running) {
        selector.select(1000);
        for (JdkConn c; (c = parking.poll()) != null; ) {
          c.arm();
        }
        long now = System.currentTimeMillis();
        if (now - swept >= 1000) {
          swept = now;
          for (JdkConn c : open) {
            long at = c.parkedAt;
            if (at != 0 && now - at > timeoutMs) {
              c.parkedAt = 0;
              c.close();
            }
          }
        }
        Iterator<SelectionKey> it = selector.selectedKeys().iterator();
        while (it.hasNext()) {
          SelectionKey k = it.next();
          it.remove();
          if (!k.isValid()) {
            continue;
          }
          if (k.isAcceptable()) {
            try {
              accept((ServerSocketChannel) k.channel());
            } catch (IOException e) {
              // Out of descriptors, or a peer gone before its accept: the listener stays.
              System.err.println("jdk accept: " + e.getMessage());
            }
          } else if (k.isReadable()) {
            JdkConn c = (JdkConn) k.attachment();
            k.interestOps(0);
            c.parkedAt = 0;
            dispatch(c);
          }
        }
      }
    } catch (IOException | ClosedSelectorException e) {
      if (running) {
        System.err.println("jdk selector: " + e);
      }
    }
  }

  /** The forward-secret AEAD suites of the JDK, as the native transport offers them. */
  private static String[] aeadSuites(SSLEngine eng) {
    return java.util.Arrays.stream(eng.getSupportedCipherSuites())
        .filter(s -> s.startsWith("TLS_AES_") || s.startsWith("TLS_CHACHA20_")
            || (s.startsWith("TLS_ECDHE_") && (s.contains("_GCM_") || s.contains("_CHACHA20_"))))
        .toArray(String[]::new);
  }

  private void accept(ServerSocketChannel server) throws IOException {
    for (SocketChannel ch; (ch = server.accept()) != null; ) {
      ch.configureBlocking(false);
      ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
      JdkConn c;
      if (server == tls) {
        SSLEngine eng = sslContext.createSSLEngine();
        eng.setUseClientMode(false);
        SSLParameters p = eng.getSSLParameters();
        p.setApplicationProtocols(new String[] {"http/1.1"});
        p.setProtocols(new String[] {"TLSv1.3", "TLSv1.2"});
        p.setCipherSuites(aeadSuites(eng));
        eng.setSSLParameters(p);
        c = new TlsConn(ch, eng);
      } else {
        c = new JdkConn(ch);
      }
      app.connections.incrementAndGet();
      open.add(c);
      c.key = ch.register(selector, SelectionKey.OP_READ, c);
    }
  }

  private void dispatch(JdkConn c) {
    try {
      workers.execute(c.http);
    } catch (RejectedExecutionException e) {
      c.close();
    }
  }

  /** A plain connection over a non-blocking channel. */
  private class JdkConn implements Conn {
    final SocketChannel ch;
    final HttpConnection http;
    SelectionKey key;
    /** When the connection was parked; 0 while a request thread has it. */
    volatile long parkedAt;

    JdkConn(SocketChannel ch) {
      this.ch = ch;
      this.http = new HttpConnection(this, app, busy);
    }

    /** Runs on the selector thread: waits for the next request. */
    void arm() {
      if (key.isValid()) {
        key.interestOps(SelectionKey.OP_READ);
      }
    }

    @Override
    public void park() {
      parkedAt = System.currentTimeMillis();
      parking.add(this);
      selector.wakeup();
    }

    @Override
    public void close() {
      if (open.remove(this)) {
        closeQuietly(ch);
      }
    }

    @Override
    public void shutdownOutput() {
      try {
        ch.shutdownOutput();
      } catch (IOException ignored) {
        // the peer is gone; the close follows
      }
    }

    @Override
    public boolean secure() {
      return false;
    }

    @Override
    public boolean buffered() {
      return false;
    }

    @Override
    public String tlsSummary() {
      return null;
    }

    /** Waits until the channel is ready for {@code op}; false after {@code ms}. */
    boolean await(int op, int ms) throws IOException {
      Selector s = WAIT.get();
      SelectionKey k = ch.register(s, op);
      try {
        return s.select(ms) > 0;
      } finally {
        k.cancel();
        s.selectNow();
      }
    }

    /** A count above 0, {@link Conn#IDLE} when nothing came within the short wait, or -1. */
    int readChannel(ByteBuffer b) throws IOException {
      int n = ch.read(b);
      if (n == 0 && await(SelectionKey.OP_READ, idleWaitMs)) {
        n = ch.read(b);
      }
      return n;
    }

    void writeChannel(ByteBuffer... bufs) throws IOException {
      long left = 0;
      for (ByteBuffer b : bufs) {
        left += b.remaining();
      }
      while (left > 0) {
        long n = ch.write(bufs);
        left -= n;
        if (n == 0 && !await(SelectionKey.OP_WRITE, timeoutMs)) {
          throw new IOException("write timed out");
        }
      }
    }

    @Override
    public int read(byte[] buf, int off, int len) throws IOException {
      return readChannel(ByteBuffer.wrap(buf, off, len));
    }

    @Override
    public void write(byte[] head, byte[] body, int off, int len) throws IOException {
      writeChannel(ByteBuffer.wrap(head), ByteBuffer.wrap(body, off, len));
    }

    @Override
    public void sendFile(byte[] head, Path file, long length) throws IOException {
      writeChannel(ByteBuffer.wrap(head));
      try (FileChannel fc = FileChannel.open(file, StandardOpenOption.READ)) {
        long pos = 0;
        while (pos < length) {
          long n = fc.transferTo(pos, length - pos, ch);
          if (n > 0) {
            pos += n;
          } else if (pos >= fc.size()) {
            throw new IOException("file shrank while being sent");
          } else if (!await(SelectionKey.OP_WRITE, timeoutMs)) {
            throw new IOException("write timed out");
          }
        }
      }
    }
  }

  /** A TLS connection: an SSLEngine between the HTTP layer and the channel. */
  private final class TlsConn extends JdkConn {
    private final SSLEngine engine;
    private final ByteBuffer netIn;
    private ByteBuffer appIn;
    // Encrypted output is flushed before each call returns, so one buffer per thread serves.
    private final ThreadLocal<ByteBuffer> netOut;

    TlsConn(SocketChannel ch, SSLEngine engine) {
      super(ch);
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
      if (open.contains(this)) {
        sendCloseNotify();
      }
      super.close();
    }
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
